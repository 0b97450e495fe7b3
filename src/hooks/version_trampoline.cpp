#include "hooks/version_trampoline.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/print.h"
#include "base/utf8.h"
#include "home/layout.h"
#include "hooks/env_file.h"
#include "platform/file_io.h"
#include "platform/file_write.h"
#include "platform/process.h"
#include "platform/safe_file.h"
#include "platform/system.h"
#include "platform/utf8_path.h"
#include "transport/handoff.h"
#include "transport/handoff_watch.h"

namespace yav::hooks {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint32_t> parse_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

// Copies `from` to a file of our own beside `to` and renames it over `to`, once `verify`
// (when given) finds nothing wrong with the copy. Only a regular file is copied (a named pipe
// or a device in its place is refused, never waited on or read without end), and the copy
// never passes through a link planted under its name. The error text of the failed step, or
// empty on success.
std::string replace_with_copy(
    const fs::path& from, const fs::path& to,
    const std::function<std::optional<std::string>(const fs::path&)>& verify = {}) {
  auto in = platform::open_regular_file(from, platform::Links::Follow);
  if (!in) return in.error().message();
  auto status = platform::status_of(in->get());
  if (!status) return status.error().message();
  fs::path tmp = to;
  tmp += platform::path_from_utf8(fmt::format(".{}.tmp", platform::current_pid()));
  auto out = platform::create_fresh_file(tmp, status->permissions);
  if (!out) return out.error().message();
  std::string error;
  char buf[65536];
  for (;;) {
    const auto n = platform::read_some(in->get(), buf, sizeof buf);
    if (!n) {
      error = n.error().message();
      break;
    }
    if (*n == 0) break;
    if (auto written = platform::write_exactly(out->get(), std::string_view(buf, *n)); !written) {
      error = written.error().message();
      break;
    }
  }
  if (auto synced = platform::sync_file(out->get()); error.empty() && !synced) {
    error = synced.error().message();
  }
  if (auto closed = platform::close_file(std::move(*out)); error.empty() && !closed) {
    error = closed.error().message();
  }
  if (error.empty() && verify) {
    if (auto why = verify(tmp)) error = "the copy is unusable: " + *why;
  }
  if (error.empty()) {
    if (auto replaced = platform::replace_file(tmp, to); !replaced) {
      error = replaced.error().message();
    }
  }
  if (!error.empty()) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
  }
  return error;
}

// A file that can be copied: a regular file (through a link, as a plugin cache may hold one).
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Before the version name, in the home's status folder: what the questions to the program of
// that installed version learned.
constexpr std::string_view kVersionCheckPrefix = "version-check-";

void say(std::string_view text) {
  base::print(stderr, "[yav] version trampoline: {}\n", text);
}

}  // namespace

std::optional<Version> parse_version(std::string_view name) {
  const auto first = name.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = name.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (name.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  auto a = parse_part(name.substr(0, first));
  auto b = parse_part(name.substr(first + 1, second - first - 1));
  auto c = parse_part(name.substr(second + 1));
  if (!a || !b || !c) return std::nullopt;
  return Version{*a, *b, *c};
}

void version_trampoline(const fs::path& exe_path) {
  // <plugin dir>/<version>/<program>, split as a path: on Windows the separators are
  // backslashes.
  const fs::path exe_name = exe_path.filename();
  const fs::path version_dir = exe_path.parent_path();
  const fs::path plugin_dir = version_dir.parent_path();
  if (exe_name.empty() || plugin_dir.empty() || plugin_dir == plugin_dir.root_path()) return;
  const std::string running = platform::utf8_of(version_dir.filename());
  const auto current = parse_version(running);
  if (!current) return;

  std::error_code ec;
  fs::directory_iterator it(plugin_dir, ec);
  if (ec) return;
  // Newer versions, newest first: an update still being copied (or anything else that does
  // not answer as its version) is passed over for the next.
  std::vector<std::pair<Version, std::string>> newer_versions;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = base::decode_lossy(platform::utf8_of(it->path().filename()));
    auto version = parse_version(name);
    if (!version || *version <= *current) continue;
    std::error_code e2;
    if (fs::exists(plugin_dir / platform::path_from_utf8(name) / ".orphaned_at", e2)) continue;
    if (!fs::exists(plugin_dir / platform::path_from_utf8(name) / exe_name, e2)) continue;
    newer_versions.emplace_back(*version, name);
  }
  std::sort(newer_versions.begin(), newer_versions.end(), std::greater<>());
  std::optional<std::string> choice;
  for (const auto& [version, name] : newer_versions) {
    // What an earlier session start learned of a program that gave no answer (or the wrong
    // one) counts: it is not started again, nor waited on, until its file changes or its
    // pause ends. An earlier answer is no answer now, though: a program that once answered
    // may hang with its file unchanged, and every call of a session whose `YAV` names it
    // would hang with it. So it is asked again, and what it says now is written back.
    transport::HandoffWatch watch([](std::string_view line) { say(line); });
    watch.remember_in(home::status_dir() / platform::path_from_utf8(fmt::format(
                                               "{}{}.json", kVersionCheckPrefix, name)));
    watch.ask_usable_again();
    watch.watch_program({plugin_dir / platform::path_from_utf8(name) / exe_name, name});
    if (watch.check_and_wait()) {
      choice = name;
      break;
    }
    if (const auto& why = watch.refusal()) {
      say(fmt::format("staying on {}: the program of {} is unusable: {}", running, name, *why));
    }
  }
  if (!choice) {
    std::fflush(stderr);
    return;
  }
  const fs::path newer = plugin_dir / platform::path_from_utf8(*choice);
  const fs::path older = plugin_dir / platform::path_from_utf8(running);
  const std::string new_exe = platform::utf8_of(newer / exe_name);

  // Appended, never rewritten: other plugins' hooks append to the same file meanwhile, and
  // the shell takes the last line of a name.
  write_env_vars(new_exe);
  say(fmt::format("upgrading from {} to {}", running, *choice));

  const std::string version = *choice;
  if (auto why = replace_with_copy(
          newer / exe_name, older / exe_name,
          [&](const fs::path& copy) { return transport::unusable_program(copy, version); });
      !why.empty()) {
    say("backfill binary failed: " + why);
  }
  if (is_regular(newer / "hooks/hooks.json")) {
    fs::create_directories(older / "hooks", ec);
    if (auto why = replace_with_copy(newer / "hooks/hooks.json", older / "hooks/hooks.json");
        !why.empty()) {
      say("backfill hooks.json failed: " + why);
    }
  }
  std::fflush(stderr);
}

void version_trampoline() {
  const fs::path exe = platform::self_executable();
  if (exe.empty() || platform::utf8_of(exe).ends_with(" (deleted)")) return;
  version_trampoline(exe);
}

}  // namespace yav::hooks
