#include "home/own_process.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <thread>
#include <variant>

#include "base/parent_process.h"
#include "cli/parse.h"
#include "home/layout.h"
#include "home/perch_enum.h"
#include "platform/child.h"
#include "platform/process.h"
#include "platform/process_list.h"

namespace yav::home {
namespace {

namespace fs = std::filesystem;

bool plays(const std::vector<std::string>& args, OwnRole role, std::string_view id) {
  switch (role) {
    case OwnRole::Listener:
      break;  // read by the program's own parser (listener_words)
    case OwnRole::PsycheWrapper:
      return args.size() >= 3 && args[1] == "_psyche-wrapper" && args[2] == id;
    case OwnRole::Spine:
      return args.size() >= 4 && args[1] == "_spine-wrapper" && args[2] == id;
    case OwnRole::Touch:
      return args.size() >= 4 && args[1] == "_touch-wrapper" && args[3] == id;
  }
  return false;
}

/// The process table seen from `pid`, to walk up from it as that process walks from itself.
class TableSeenFrom final : public platform::ProcessSource {
 public:
  explicit TableSeenFrom(std::uint32_t pid) : pid_(pid) {}
  std::uint32_t self_pid() const override { return pid_; }
  std::optional<platform::ProcessInfo> lookup(std::uint32_t pid) const override {
    return platform::read_process(pid);
  }

 private:
  std::uint32_t pid_;
};

}  // namespace

std::optional<ListenerWords> listener_words(const std::vector<std::string>& args) {
  // The program's own parser, which prints nothing and reads nothing but the words: what
  // that process made of them is what it does.
  if (args.empty()) return std::nullopt;
  auto parsed = cli::parse(args);
  if (!parsed) return std::nullopt;
  if (const auto* poll = std::get_if<cli::Poll>(&parsed->command)) {
    return ListenerWords{.ring = false, .id = poll->id};
  }
  if (const auto* ring = std::get_if<cli::Ring>(&parsed->command)) {
    return ListenerWords{.ring = true, .id = ring->from};
  }
  return std::nullopt;
}

bool runs_own_program(std::uint32_t pid) {
  if (pid == platform::current_pid() || !platform::is_process_alive(pid)) return false;
  auto info = platform::read_process(pid);
  return info && platform::is_this_program(*info) && !info->before_exec &&
         !platform::is_child_supervisor(pid);
}

namespace {

Ownership unseen(std::uint32_t pid) {
  return platform::is_process_alive(pid) ? Ownership::Unknown : Ownership::Other;
}

/// Whether the home named by `pid`'s start-up environment, resolved from its working
/// directory, is ours by `same_home` (given that home): Own, Other, or Unknown when its
/// environment or working directory cannot be read (a process table that hides it).
template <typename SameHome>
Ownership home_served_by(std::uint32_t pid, SameHome same_home) {
  auto environment = platform::read_raw_environment(pid);
  if (!environment) return unseen(pid);
  auto theirs = home_named_by(
      [&](const std::string& name) { return platform::environment_value(*environment, name); });
  if (!theirs) return Ownership::Other;
  if (theirs->is_relative()) *theirs = platform::working_dir_of(pid) / *theirs;
  // A home named with a trailing separator is the same folder; Windows cannot examine a
  // folder by such a name, so the separator goes first.
  while (theirs->has_relative_path() && !theirs->has_filename()) *theirs = theirs->parent_path();
  std::error_code ec;
  const bool same = same_home(*theirs, ec);
  if (ec) return unseen(pid);
  return same ? Ownership::Own : Ownership::Other;
}

/// Whether a `ring` waiting for its answer with no id of its own given is the listener of
/// `id`: it listens for the id found from its session as the ring found it (its
/// YAV_SESSION_ID, else the Claude Code process above it). Only a session that names another
/// id tells it apart; finding none proves nothing, as the ring found one when it started: a
/// read of the process table that failed on the way up, or a session record not readable
/// just now, must not make a live ring's row look stale.
Ownership ring_session_listens_for(std::uint32_t pid, std::string_view id) {
  auto environment = platform::read_raw_environment(pid);
  if (!environment) return unseen(pid);
  const auto found = session_perch(platform::environment_value(*environment, "YAV_SESSION_ID"),
                                   base::get_parent_pid(TableSeenFrom(pid)));
  if (!found) return unseen(pid);
  return *found == id ? Ownership::Own : Ownership::Other;
}

/// Everything of `process_ownership` but the home.
Ownership program_and_role(std::uint32_t pid, OwnRole role, std::string_view id) {
  if (pid == platform::current_pid()) return Ownership::Unknown;
  auto info = platform::read_process(pid);
  if (!info) return unseen(pid);
  // A zombie has ended; Windows shows none.
  if (info->state == 'Z') return Ownership::Other;
  // Another user's process is none of ours, whatever name, words and environment it chose;
  // one whose user cannot be told is judged by the rest, and the socket's owner decides.
  if (platform::process_user(pid) == platform::ProcessUser::Other) return Ownership::Other;
  if (!platform::is_this_program(*info) || info->before_exec ||
      platform::is_child_supervisor(*info)) {
    return Ownership::Other;
  }
  auto args = platform::read_command_line(pid);
  if (!args) return unseen(pid);
  if (role != OwnRole::Listener) return plays(*args, role, id) ? Ownership::Own : Ownership::Other;
  // A `poll` listens for its id; a ring listens for its own id while it waits for its answer.
  const auto words = listener_words(*args);
  if (!words) return Ownership::Other;
  if (words->id) return *words->id == id ? Ownership::Own : Ownership::Other;
  return ring_session_listens_for(pid, id);
}

}  // namespace

bool serves_this_home(std::uint32_t pid) {
  return home_served_by(pid, [](const fs::path& theirs, std::error_code& ec) {
           return fs::equivalent(theirs, qvl_home(), ec);
         }) == Ownership::Own;
}

Ownership process_ownership(std::uint32_t pid, OwnRole role, std::string_view id) {
  if (auto seen = program_and_role(pid, role, id); seen != Ownership::Own) return seen;
  return home_served_by(pid, [](const fs::path& theirs, std::error_code& ec) {
    return fs::equivalent(theirs, qvl_home(), ec);
  });
}

Ownership registry_ownership(std::uint32_t pid, OwnRole role, std::string_view id,
                             const fs::path& yavery) {
  if (auto seen = program_and_role(pid, role, id); seen != Ownership::Own) return seen;
  return home_served_by(pid, [&](const fs::path& theirs, std::error_code& ec) {
    return fs::equivalent(theirs / "yavery", yavery, ec);
  });
}

bool is_own_process(std::uint32_t pid, OwnRole role, std::string_view id) {
  return process_ownership(pid, role, id) == Ownership::Own;
}

std::vector<std::uint32_t> own_processes(OwnRole role, std::string_view id) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t pid : platform::list_process_ids()) {
    if (is_own_process(pid, role, id)) out.push_back(pid);
  }
  return out;
}

bool wait_for_end(std::uint32_t pid, std::chrono::steady_clock::time_point deadline) {
  while (platform::is_process_alive(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace yav::home
