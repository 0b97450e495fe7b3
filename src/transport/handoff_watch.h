// The hand-off check of a running listener: reads the installed-plugins manifest now and then,
// and asks the program it names for its version on a thread of its own, so that a program that
// is slow to answer, or never answers, holds no message back.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/fs_quiet.h"
#include "transport/handoff.h"

namespace yav::transport {

/// How long a hand-off check is reused while the manifest is unchanged
/// (`YAV_HANDOFF_RECHECK_MS` for tests).
inline constexpr std::chrono::seconds kHandoffRecheck{5};
inline constexpr const char* kHandoffRecheckEnv = "YAV_HANDOFF_RECHECK_MS";
/// `kVersionAnswerLimit` of the watch's question (`YAV_VERSION_ANSWER_LIMIT_MS` for tests).
inline constexpr const char* kVersionAnswerLimitEnv = "YAV_VERSION_ANSWER_LIMIT_MS";
/// The longest pause before a program that never answered is asked again while its file
/// stays as it was.
inline constexpr std::chrono::minutes kLongestSilencePause{30};
/// The file in a Psyche perch where the wrapper and its inner polls, each of which lives for
/// one turn, keep what their questions learned.
inline constexpr std::string_view kHandoffMemoryFile = "handoff-check.json";

/// The pause before a program that gave no answer `silences` times in a row (at least once)
/// is asked again while its file stays the same: four recheck periods, four times as long
/// after each further silence, never above `kLongestSilencePause`.
std::chrono::milliseconds silence_pause(std::chrono::milliseconds recheck, int silences);

// What a memory file holds: the last program asked, as its file was then.
struct HandoffMemory {
  std::filesystem::path program;
  std::string version;
  platform::FileIdentity identity;
  std::string state;          // "asking", "silent", "usable" or "unusable"
  std::uint32_t pid = 0;      // the asker, while it asks
  std::int64_t since_ms = 0;  // when it was asked, on the machine's clock
  int silences = 0;
  std::int64_t next_ask_ms = 0;
  bool ran_out = false;  // a question ran out its limit: it is named as silent
  bool named = false;
};

/// Watches for a newer installed program to hand off to. At most one question runs at a
/// time, and `check` never waits for its answer. A program that gave no answer is asked
/// again at once when its file changes (size, time or identity), else only after a pause
/// that grows with each silence; it is named once, through `say`. Watches that share a
/// memory file (`remember_in`) share all of this across processes: a question another one
/// has under way is not asked again, and an answer one of them got serves them all. A
/// target the wrapper holds back (YAV_HANDOFF_FAILED_TARGET) is looked at again as soon as
/// the hold ends.
class HandoffWatch {
 public:
  /// `say` gets the line naming a program that did not answer; standard error by default.
  explicit HandoffWatch(std::function<void(std::string_view)> say = {});
  /// A question still under way is given up: its program is ended with all it started.
  ~HandoffWatch();
  HandoffWatch(const HandoffWatch&) = delete;
  HandoffWatch& operator=(const HandoffWatch&) = delete;

  /// The program to hand off to once it has answered as the version its folder names; none
  /// meanwhile, and while a question is under way.
  std::optional<std::filesystem::path> check();

  /// `check`, then, when it started a question, waits for its answer (at most the answer
  /// limit): for a process that lives too short to check again. A question another process
  /// has under way is not waited for.
  std::optional<std::filesystem::path> check_and_wait();

  /// Watches `candidate` in place of the program the installed-plugins manifest names.
  void watch_program(HandoffCandidate candidate) { fixed_ = std::move(candidate); }

  /// Why the program refused, when the last answer taken here was one (not a silence).
  const std::optional<std::string>& refusal() const { return refusal_; }

  /// A target that could not be started is not tried again until the manifest changes.
  void mark_failed(const std::filesystem::path& target);

  /// True while a question is under way.
  bool asking() const { return asked_ != nullptr; }

  /// Keeps what the questions learn in `file`, and takes what other processes learned there.
  /// A question given up before its limit learned nothing: no silence is counted, and the
  /// record goes back to what it was. A finished question's answer never replaces a record
  /// written by a check that began after it. Each change is made under `file`'s record lock.
  void remember_in(std::filesystem::path file) { memory_ = std::move(file); }

  /// Takes no "usable" from the memory for an answer: that program is asked again, and what
  /// it answers now is written back, so that one which stopped answering with its file
  /// unchanged is remembered so. What the memory says of a program that gave no answer, or
  /// the wrong one, still counts. For a process that acts on the answer at once.
  void ask_usable_again() { ask_usable_again_ = true; }

  /// How long a check is reused while the manifest is unchanged.
  std::chrono::milliseconds recheck() const { return recheck_; }

 private:
  struct Asked;
  struct Silence {
    std::filesystem::path program;
    platform::FileIdentity identity;
    int count = 0;
    std::chrono::steady_clock::time_point next_ask{};
  };

  void ask(HandoffCandidate candidate, std::optional<HandoffMemory> prior = std::nullopt,
           std::optional<HandoffMemory> before = std::nullopt, bool told = false);
  void take_answer();
  void give_up();
  std::optional<std::filesystem::path> check_remembered(HandoffCandidate candidate);
  bool answered_elsewhere() const;
  void name_silence(const std::filesystem::path& program, const std::string& why);

  std::function<void(std::string_view)> say_;
  std::chrono::milliseconds recheck_;
  std::chrono::milliseconds limit_;
  bool checked_ = false;
  platform::FileIdentity stamp_;
  std::chrono::steady_clock::time_point last_{};
  std::optional<std::filesystem::path> target_;
  std::optional<std::filesystem::path> failed_;
  std::optional<Silence> silence_;
  std::shared_ptr<Asked> asked_;
  std::thread thread_;
  std::optional<std::filesystem::path> memory_;
  platform::FileIdentity memory_stamp_;
  std::optional<HandoffCandidate> fixed_;
  std::optional<std::string> refusal_;
  bool ask_usable_again_ = false;
  // A hold of the wrapper's (YAV_HANDOFF_RETRY_AT) was in force at the last check.
  bool held_ = false;
};

}  // namespace yav::transport
