#include "transport/handoff_watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "base/print.h"
#include "base/trace.h"
#include "platform/system.h"
#include "platform/utf8_path.h"

namespace yav::transport {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A positive count of milliseconds from the environment, else `fallback`.
milliseconds watch_env_ms(const char* name, milliseconds fallback) {
  auto text = platform::get_env_nonempty(name);
  if (!text) return fallback;
  long long ms = 0;
  const auto [rest, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
  if (ec != std::errc() || rest != text->data() + text->size() || ms <= 0) return fallback;
  return milliseconds(ms);
}

}  // namespace

// What the asking thread and the watch share; the thread writes `answer` before `done`.
struct HandoffWatch::Asked {
  HandoffCandidate candidate;
  platform::FileIdentity identity;
  std::atomic<bool> give_up{false};
  std::atomic<bool> done{false};
  VersionAnswer answer;
};

milliseconds silence_pause(milliseconds recheck, int silences) {
  const milliseconds longest = kLongestSilencePause;
  milliseconds pause = std::min(recheck, longest) * 4;
  for (int i = 1; i < silences && pause < longest; ++i) pause *= 4;
  return std::min(pause, longest);
}

HandoffWatch::HandoffWatch(std::function<void(std::string_view)> say)
    : say_(std::move(say)),
      recheck_(watch_env_ms(kHandoffRecheckEnv, kHandoffRecheck)),
      limit_(watch_env_ms(kVersionAnswerLimitEnv, kVersionAnswerLimit)) {
  if (!say_) say_ = [](std::string_view line) { base::print(stderr, "{}\n", line); };
}

HandoffWatch::~HandoffWatch() {
  give_up();
}

void HandoffWatch::give_up() {
  if (!asked_) return;
  asked_->give_up.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
  asked_.reset();
}

void HandoffWatch::ask(HandoffCandidate candidate) {
  auto asked = std::make_shared<Asked>();
  asked->identity = platform::file_identity(candidate.program);
  asked->candidate = std::move(candidate);
  try {
    thread_ = std::thread([asked, limit = limit_] {
      VersionAnswer answer;
      try {
        answer = ask_version(asked->candidate.program, asked->candidate.version, limit,
                             &asked->give_up);
      } catch (const std::exception& e) {
        answer.unusable = fmt::format("asking its version failed: {}", e.what());
      }
      asked->answer = std::move(answer);
      asked->done.store(true, std::memory_order_release);
    });
  } catch (const std::system_error& e) {
    // No thread to ask on: looked at again at the next recheck.
    base::trace_line(fmt::format("yav: hand-off check not started: {}", e.what()));
    return;
  }
  asked_ = std::move(asked);
}

void HandoffWatch::take_answer() {
  thread_.join();
  const std::shared_ptr<Asked> asked = std::move(asked_);
  // The next recheck counts from the answer, not from the question.
  last_ = Clock::now();
  const fs::path& program = asked->candidate.program;
  const VersionAnswer& answer = asked->answer;
  if (!answer.unusable) {
    silence_.reset();
    target_ = program;
    return;
  }
  if (!answer.silent) {
    base::trace_line(
        fmt::format("yav: no hand-off to {}: {}", platform::utf8_of(program), *answer.unusable));
    return;
  }
  const bool same = silence_ && silence_->program == program && silence_->identity == asked->identity;
  if (!same) silence_ = Silence{program, asked->identity, 0, {}};
  ++silence_->count;
  silence_->next_ask = last_ + silence_pause(recheck_, silence_->count);
  if (silence_->count == 1) {
    say_(fmt::format(
        "WARNING: no hand-off to {}: {}; it is asked again when it changes, and seldom until then",
        platform::utf8_of(program), *answer.unusable));
  }
}

std::optional<fs::path> HandoffWatch::check() {
  if (asked_) {
    if (!asked_->done.load(std::memory_order_acquire)) return std::nullopt;
    take_answer();
    if (target_) return target_;
  }
  const fs::path manifest = installed_plugins_manifest();
  const platform::FileIdentity now_stamp = platform::file_identity(manifest);
  const auto now = Clock::now();
  if (checked_ && now_stamp == stamp_ && now - last_ < recheck_) return target_;
  if (!(now_stamp == stamp_)) failed_.reset();
  checked_ = true;
  stamp_ = now_stamp;
  last_ = now;
  target_.reset();
  auto candidate = now_stamp.exists ? handoff_candidate_now() : std::nullopt;
  if (!candidate) return std::nullopt;
  if (failed_ && is_same_file(candidate->program, *failed_)) return std::nullopt;
  if (silence_) {
    const bool unchanged = silence_->program == candidate->program &&
                           silence_->identity == platform::file_identity(candidate->program);
    if (unchanged && now < silence_->next_ask) return std::nullopt;
    // A program that changed is asked at once, and named again should it stay silent.
    if (!unchanged) silence_.reset();
  }
  ask(std::move(*candidate));
  return std::nullopt;
}

void HandoffWatch::mark_failed(const fs::path& target) {
  failed_ = target;
  target_.reset();
}

}  // namespace yav::transport
