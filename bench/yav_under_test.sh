# Sourced from the repository's root by the benchmark scripts: sets `yav` to the executable to
# measure, $YAV when given (to compare builds), else this tree's, built into $YAV_BUILD_DIR.
build=${YAV_BUILD_DIR:-build}
if [ -n "${YAV:-}" ]; then
  yav=$(realpath "$YAV")
else
  cmake -S . -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target yav >/dev/null
  yav="$(cd "$build" && pwd)/yav"
fi
