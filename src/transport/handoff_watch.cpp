#include "transport/handoff_watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "base/atomic_write.h"
#include "base/json.h"
#include "base/print.h"
#include "base/program_limit.h"
#include "base/trace.h"
#include "home/file_lock.h"
#include "platform/clock.h"
#include "platform/process.h"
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

// How long past its answer limit a question another process asks counts as under way: a
// loaded machine may start the program late.
constexpr milliseconds kAskingSlack{5000};

// How long a check, on its caller's loop, waits for the memory's lock; and how long the
// asking thread waits to settle its answer. A holder only reads and replaces one small file.
constexpr milliseconds kMemoryCheckLockWait{250};
constexpr milliseconds kMemorySettleLockWait{2000};

std::int64_t machine_ms() {
  return platform::machine_clock_ms();
}

}  // namespace

namespace {

// The memory file's record, or none when it is missing or not one.
std::optional<HandoffMemory> read_memory(const fs::path& file) {
  auto text = base::read_file(file);
  if (!text) return std::nullopt;
  auto json = base::parse_json(*text);
  if (!json || !json->is_object()) return std::nullopt;
  try {
    HandoffMemory m;
    m.program = platform::path_from_utf8(json->at("program").get<std::string>());
    m.version = json->at("version").get<std::string>();
    m.identity.exists = true;
    m.identity.regular = true;
    m.identity.device = json->at("device").get<std::uint64_t>();
    m.identity.file = json->at("file").get<std::uint64_t>();
    m.identity.size = json->at("size").get<std::uint64_t>();
    m.identity.mtime_ns = json->at("mtime_ns").get<std::int64_t>();
    m.state = json->at("state").get<std::string>();
    m.pid = json->at("pid").get<std::uint32_t>();
    m.since_ms = json->at("since_ms").get<std::int64_t>();
    m.silences = json->at("silences").get<int>();
    m.next_ask_ms = json->at("next_ask_ms").get<std::int64_t>();
    m.ran_out = json->at("ran_out").get<bool>();
    m.named = json->at("named").get<bool>();
    return m;
  } catch (const base::Json::exception&) {
    return std::nullopt;
  }
}

void remove_memory(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

void write_memory(const fs::path& file, const HandoffMemory& m) {
  const base::Json json = {{"program", platform::utf8_of(m.program)},
                           {"version", m.version},
                           {"device", m.identity.device},
                           {"file", m.identity.file},
                           {"size", m.identity.size},
                           {"mtime_ns", m.identity.mtime_ns},
                           {"state", m.state},
                           {"pid", m.pid},
                           {"since_ms", m.since_ms},
                           {"silences", m.silences},
                           {"next_ask_ms", m.next_ask_ms},
                           {"ran_out", m.ran_out},
                           {"named", m.named}};
  if (auto r = base::atomic_write_string(file, json.dump() + "\n"); !r) {
    base::trace_line(fmt::format("yav: hand-off memory {} not written: {}", platform::utf8_of(file),
                                 r.error().message()));
  }
}

// A time on the machine's clock that is still to come, and not further off than any pause
// (a record from before the machine restarted, whose clock started again, is no pause).
bool still_ahead(std::int64_t at_ms, std::int64_t now_ms) {
  return at_ms > now_ms &&
         at_ms - now_ms <= milliseconds(kLongestSilencePause).count() + kAskingSlack.count();
}

}  // namespace

// What the asking thread and the watch share; the thread writes `answer` (and the memory
// file) before `done`.
struct HandoffWatch::Asked {
  HandoffCandidate candidate;
  platform::FileIdentity identity;
  std::optional<fs::path> memory;
  // The record of this question: its program, its asker and when it began.
  HandoffMemory prior;
  // The memory's record as it was before this question; none when there was none.
  std::optional<HandoffMemory> before;
  milliseconds recheck{};
  std::atomic<bool> give_up{false};
  // Set with `give_up` when another process's answer settled it: nothing to write.
  std::atomic<bool> forget{false};
  std::atomic<bool> done{false};
  VersionAnswer answer;
};

namespace {

// What a question that ran its course leaves in the memory file.
HandoffMemory learned(const HandoffMemory& prior, const VersionAnswer& answer,
                      milliseconds recheck) {
  HandoffMemory m = prior;
  const std::int64_t now = machine_ms();
  m.pid = 0;
  if (!answer.unusable) {
    m.state = "usable";
    m.silences = 0;
    m.next_ask_ms = now;
  } else if (!answer.silent) {
    m.state = "unusable";
    m.silences = 0;
    m.next_ask_ms = now + recheck.count();
  } else {
    m.state = "silent";
    ++m.silences;
    m.next_ask_ms = now + silence_pause(recheck, m.silences).count();
    m.ran_out = true;
  }
  return m;
}

// The asking thread's last step: what its question learned goes into the shared memory,
// under the memory's lock (without it, nothing is rewritten). `prior` is the question's own
// record, `before` the record it found.
void settle_in_memory(const fs::path& file, const HandoffMemory& prior,
                      const std::optional<HandoffMemory>& before, milliseconds recheck,
                      const VersionAnswer& answer, bool gave_up) {
  auto lock = home::lock_record(file, kMemorySettleLockWait);
  if (!lock) {
    base::trace_line(fmt::format("yav: hand-off memory {} not settled: {}", platform::utf8_of(file),
                                 lock.error().message()));
    return;
  }
  const auto now = read_memory(file);
  const bool own =
      now && now->state == "asking" && now->pid == prior.pid && now->since_ms == prior.since_ms;
  if (answer.silent && gave_up) {
    // Given up before its limit ran out (its process ends): the program was not shown to be
    // silent, so no silence is counted, and nobody is held back by a pause it did not earn.
    if (!own) return;
    if (before) {
      write_memory(file, *before);
    } else {
      remove_memory(file);
    }
    return;
  }
  // Two processes may each have asked: an answer never replaces what a check that began
  // after its own question wrote.
  if (!own && now && now->since_ms > prior.since_ms) return;
  write_memory(file, learned(prior, answer, recheck));
}

}  // namespace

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

void HandoffWatch::ask(HandoffCandidate candidate, std::optional<HandoffMemory> prior,
                       std::optional<HandoffMemory> before, bool told) {
  auto asked = std::make_shared<Asked>();
  asked->identity = platform::file_identity(candidate.program);
  asked->memory = memory_;
  asked->recheck = recheck_;
  asked->before = std::move(before);
  if (memory_) {
    HandoffMemory& m = asked->prior;
    if (prior) m = *prior;
    m.program = candidate.program;
    m.version = candidate.version;
    m.identity = asked->identity;
    m.state = "asking";
    m.pid = platform::current_pid();
    m.since_ms = machine_ms();
    // Told to the others before the program starts, so that they do not start it too (only
    // under the memory's lock, which the caller holds when `told`).
    if (told) write_memory(*memory_, m);
  }
  asked->candidate = std::move(candidate);
  try {
    thread_ = std::thread([asked, limit = limit_] {
      VersionAnswer answer;
      try {
        answer =
            ask_version(asked->candidate.program, asked->candidate.version, limit, &asked->give_up);
      } catch (const std::exception& e) {
        answer.unusable = fmt::format("asking its version failed: {}", e.what());
      }
      if (asked->memory && !asked->forget.load(std::memory_order_acquire)) {
        settle_in_memory(*asked->memory, asked->prior, asked->before, asked->recheck, answer,
                         asked->give_up.load(std::memory_order_acquire));
      }
      asked->answer = std::move(answer);
      asked->done.store(true, std::memory_order_release);
    });
  } catch (const std::system_error& e) {
    // No thread to ask on: looked at again at the next recheck.
    base::trace_line(fmt::format("yav: hand-off check not started: {}", e.what()));
    if (memory_ && told) {
      if (asked->before) {
        write_memory(*memory_, *asked->before);
      } else {
        remove_memory(*memory_);
      }
    }
    return;
  }
  asked_ = std::move(asked);
}

void HandoffWatch::name_silence(const fs::path& program, const std::string& why) {
  say_(fmt::format(
      "WARNING: no hand-off to {}: {}; it is asked again when it changes, and seldom until then",
      platform::utf8_of(program), why));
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
    refusal_ = answer.unusable;
    base::trace_line(
        fmt::format("yav: no hand-off to {}: {}", platform::utf8_of(program), *answer.unusable));
    return;
  }
  if (memory_) {
    // Named once among all the processes that share the memory; without its lock, by the
    // next check that has it.
    auto lock = home::lock_record(*memory_, kMemoryCheckLockWait);
    if (!lock) return;
    auto m = read_memory(*memory_);
    if (m && m->program == program && m->ran_out && !m->named) {
      name_silence(program, *answer.unusable);
      m->named = true;
      write_memory(*memory_, *m);
    }
    return;
  }
  const bool same =
      silence_ && silence_->program == program && silence_->identity == asked->identity;
  if (!same) silence_ = Silence{program, asked->identity, 0, {}};
  ++silence_->count;
  silence_->next_ask = last_ + silence_pause(recheck_, silence_->count);
  if (silence_->count == 1) name_silence(program, *answer.unusable);
}

std::optional<fs::path> HandoffWatch::check_remembered(HandoffCandidate candidate) {
  const std::int64_t now = machine_ms();
  const platform::FileIdentity identity = platform::file_identity(candidate.program);
  // Read, judged and marked as asked in one step, so that two processes that check at once
  // do not both ask. Without the lock the record is only read: a question asked then is
  // told to nobody.
  auto lock = home::lock_record(*memory_, kMemoryCheckLockWait);
  if (!lock) {
    base::trace_line(fmt::format("yav: hand-off memory {} not locked: {}",
                                 platform::utf8_of(*memory_), lock.error().message()));
  }
  const bool told = lock.has_value();
  auto found = read_memory(*memory_);
  if (!found || found->program != candidate.program || found->version != candidate.version ||
      !(found->identity == identity)) {
    // Nothing learned yet of this program as its file is now.
    ask(std::move(candidate), std::nullopt, std::move(found), told);
    return std::nullopt;
  }
  HandoffMemory m = *found;
  if (m.ran_out && !m.named && told) {
    // Its asker ended before it could say so.
    name_silence(m.program, "it did not answer --version");
    m.named = true;
    write_memory(*memory_, m);
  }
  if (m.state == "usable") {
    if (!ask_usable_again_) {
      target_ = m.program;
      return target_;
    }
    // Its answer replaces the record; a silence now is news, named again.
    HandoffMemory prior = m;
    prior.ran_out = false;
    prior.named = false;
    ask(std::move(candidate), std::move(prior), m, told);
    return std::nullopt;
  }
  if (m.state == "asking") {
    const auto under_way = base::program_limit(limit_) + kAskingSlack;
    const bool alive = platform::is_process_alive(m.pid);
    if (alive && still_ahead(m.since_ms + under_way.count(), now)) return std::nullopt;
    if (alive) {
      // Its asker outlived its answer limit without a word: as good as a silence.
      ++m.silences;
      m.next_ask_ms = m.since_ms + silence_pause(recheck_, m.silences).count();
      m.state = "silent";
    }
    // An asker that ended without a word gave its question up: it learned nothing, and the
    // program is asked again now.
  }
  if (m.state != "asking" && still_ahead(m.next_ask_ms, now)) return std::nullopt;
  ask(std::move(candidate), m, m, told);
  return std::nullopt;
}

bool HandoffWatch::answered_elsewhere() const {
  if (!memory_ || platform::file_identity(*memory_) == memory_stamp_) return false;
  auto m = read_memory(*memory_);
  return m && m->state == "usable" && m->identity == platform::file_identity(m->program);
}

std::optional<fs::path> HandoffWatch::check() {
  if (asked_) {
    if (asked_->done.load(std::memory_order_acquire)) {
      take_answer();
      if (target_) return target_;
    } else if (answered_elsewhere()) {
      // Another process got an answer meanwhile (of a newer file): ours is not needed.
      asked_->forget.store(true, std::memory_order_release);
      give_up();
    } else {
      return std::nullopt;
    }
  }
  // A watched program is its own stamp: a new file is looked at at once.
  const fs::path manifest = fixed_ ? fixed_->program : installed_plugins_manifest();
  const platform::FileIdentity now_stamp = platform::file_identity(manifest);
  const auto now = Clock::now();
  // What another process learned counts at once.
  const platform::FileIdentity memory_stamp =
      memory_ ? platform::file_identity(*memory_) : platform::FileIdentity{};
  // A check made while the wrapper held its target back is not reused once the hold ends.
  const auto retry_at = handoff_retry_at();
  const bool held = retry_at && machine_ms() < *retry_at;
  if (checked_ && held_ == held && now_stamp == stamp_ && memory_stamp == memory_stamp_ &&
      now - last_ < recheck_) {
    return target_;
  }
  if (!(now_stamp == stamp_)) failed_.reset();
  held_ = held;
  checked_ = true;
  stamp_ = now_stamp;
  memory_stamp_ = memory_stamp;
  last_ = now;
  target_.reset();
  refusal_.reset();
  auto candidate = !now_stamp.exists ? std::nullopt : fixed_ ? fixed_ : handoff_candidate_now();
  if (!candidate) return std::nullopt;
  if (failed_ && is_same_file(candidate->program, *failed_)) return std::nullopt;
  if (memory_) return check_remembered(std::move(*candidate));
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

std::optional<fs::path> HandoffWatch::check_and_wait() {
  auto found = check();
  if (found || !asked_) return found;
  take_answer();
  return target_;
}

void HandoffWatch::mark_failed(const fs::path& target) {
  failed_ = target;
  target_.reset();
}

}  // namespace yav::transport
