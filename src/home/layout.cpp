#include "home/layout.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/print.h"
#include "base/stop.h"
#include "base/utf8.h"
#include "platform/clock.h"
#include "platform/name_clash.h"
#include "platform/path_names.h"
#include "platform/private_folder.h"
#include "platform/process.h"
#include "platform/safe_file.h"
#include "platform/system.h"
#include "platform/utf8_path.h"

namespace yav::home {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotPresent = "environment variable not found";

// A variable that is set, not empty and valid UTF-8; an empty value counts as unset.
std::optional<std::string> usable_env(const char* name) {
  auto value = platform::get_env(name);
  if (!value || value->empty() || !base::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// Creates `dir` unless it is already a directory: its missing ancestors with the usual
// mode, `dir` itself readable by this user only, since it holds messages and the ports
// that lead to this user's agents. Another process creating it at the same moment counts as
// success. An existing folder keeps the mode it has.
std::error_code make_private_dir(const fs::path& given) {
  // "a/b/" names the folder b.
  const fs::path dir = given.has_filename() ? given : given.parent_path();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.has_relative_path()) {
    std::error_code parent_ec;
    fs::create_directories(dir.parent_path(), parent_ec);
    if (parent_ec && !fs::is_directory(dir.parent_path(), ec)) return parent_ec;
  }
  auto made = platform::create_private_directory(dir);
  // Not made here: fine when another process made the folder meanwhile.
  if ((made && *made) || fs::is_directory(dir, ec)) return {};
  return made ? std::make_error_code(std::errc::not_a_directory) : made.error();
}

void ensure_dir(const fs::path& dir, std::string_view stop_message) {
  if (auto ec = make_private_dir(dir)) {
    base::stop(stop_message, fmt::format("{}: {}", platform::utf8_of(dir), ec.message()));
  }
}

// The path with every symbolic link in it resolved; the path as it is when that fails.
// SQLite, asked not to follow links, refuses one anywhere in a database's path, so the
// home and its top folders are handed out by their real paths: a home reached through a
// link (a linked `/home`, or QVL_HOME naming one) and a top folder kept elsewhere work.
fs::path real_path(const fs::path& path) {
  std::error_code ec;
  auto real = fs::canonical(path, ec);
  return ec ? path : real;
}

// The folders every home holds. `logs_latest` comes last: once it exists the others were
// made, so a home in use costs one stat per resolution to check. A folder removed later is
// made again by its own getter when it is next needed (and reported by the doctor until then).
constexpr std::string_view kTopFolders[] = {"yavery", "psyches", "psyches/tracked",
                                            "pulses", "status",  "logs_latest"};

// Lays out the home's top folders on its first use; failures are left to the getters, which
// stop with their own message when the folder is needed.
void ensure_top_folders(const fs::path& home) {
  std::error_code ec;
  if (fs::is_directory(home / platform::path_from_utf8(kTopFolders[std::size(kTopFolders) - 1]),
                       ec))
    return;
  for (auto folder : kTopFolders) (void)make_private_dir(home / platform::path_from_utf8(folder));
}

// A home, or a top folder of it, that another account owns is refused before anything is read
// from it or written to it: that account could put in it what this user's agents would take
// for their own (a spool row that a listener prints as a message), and read what they leave.
// Looked at once per process and home; a link is followed to the folder it names.
void refuse_other_accounts_folders(const fs::path& home) {
  static std::mutex mutex;
  static std::set<fs::path> looked_at;
  {
    std::lock_guard lock(mutex);
    if (looked_at.count(home) != 0) return;
  }
  const auto refuse_if_theirs = [&](const fs::path& dir, std::string_view message) {
    auto owner = platform::other_owner_of(dir);
    // A folder that cannot be examined is left to the getters, which report what fails.
    if (!owner || !*owner) return;
    base::stop(fmt::format(fmt::runtime(message), platform::utf8_of(dir)),
               fmt::format("it is owned by another account, {}: set QVL_HOME to a folder this "
                           "user owns",
                           **owner));
  };
  refuse_if_theirs(home, "The home directory {} cannot be used");
  constexpr std::string_view kFolder = "The home folder {} cannot be used";
  for (auto folder : kTopFolders) refuse_if_theirs(home / platform::path_from_utf8(folder), kFolder);
  for (auto folder : {"bin", "logs"}) refuse_if_theirs(home / folder, kFolder);
  std::lock_guard lock(mutex);
  looked_at.insert(home);
}

// A home made by an older version, or by hand, may keep folders that other accounts can
// read: the wrapper logs hold whole messages, the store the agents' context. The home and
// its top folders are closed (0700) at a process's first look at the home, and the user told
// once; what they hold is left as it is, since a closed folder already shuts it. A top folder
// that is a link is the user's own arrangement and is left alone.
void close_home_to_others(const fs::path& home) {
  static std::mutex mutex;
  static std::set<fs::path> looked_at;
  {
    std::lock_guard lock(mutex);
    if (!looked_at.insert(home).second) return;
  }
  std::vector<std::string> closed;
  std::vector<std::string> failed;
  const auto close = [&](const fs::path& dir) {
    auto done = platform::close_folder_to_others(dir);
    if (!done) {
      failed.push_back(fmt::format("{} ({})", platform::utf8_of(dir), done.error().message()));
    } else if (*done) {
      closed.push_back(platform::utf8_of(dir));
    }
  };
  close(home);
  for (auto folder : kTopFolders) close(home / platform::path_from_utf8(folder));
  for (auto folder : {"bin", "logs"}) close(home / folder);
  if (!closed.empty()) {
    base::print(stderr,
                "yav: closed to other users (now mode 0700, what they hold unchanged): {}\n",
                fmt::join(closed, ", "));
  }
  if (!failed.empty()) {
    base::print(stderr, "yav: could not close to other users: {}\n", fmt::join(failed, ", "));
  }
}

// `<home>/<parts…>`, created when missing; a link in place of one of its folders (the user
// keeps that folder elsewhere) is followed, and the real folder handed out.
fs::path home_subdir(std::initializer_list<std::string_view> parts, std::string_view message) {
  fs::path dir = qvl_home();
  bool linked = false;
  for (auto part : parts) {
    dir /= platform::path_from_utf8(part);
    ensure_dir(dir, message);
    linked = linked || platform::is_symlink_quietly(dir);
  }
  return linked ? real_path(dir) : dir;
}

tl::expected<void, base::UnsafeName> check(std::string_view name) {
  return base::check_path_name(name);
}

// A perch directory (or a folder on the way to one) that is a symbolic link is refused:
// whatever yav created or deleted under it would land outside the home directory.
base::UnsafeName linked(std::string_view name) {
  return base::UnsafeName{std::string(name), true};
}

// On a file system that ignores case, a perch folder spelt otherwise would be another id's
// (`Alice` would read the messages of `alice`), and a device name is no folder at all. Ids
// stay case-sensitive: the later id is refused, never the one whose folder exists. A device
// name is refused only as a new id: one that has its folder, or a stored record, is kept.
std::optional<base::UnsafeName> clash_on_disk(const fs::path& parent, std::string_view id) {
  const auto clash = platform::name_clash(parent, id);
  if (!clash) return std::nullopt;
  if (clash->kind == platform::NameClash::Kind::OtherCase) {
    return base::UnsafeName{
        std::string(id), false,
        fmt::format("refusing '{}' as an id: this file system ignores case, so its perch "
                    "folder would be '{}', the folder of another id",
                    id, clash->existing)};
  }
  // `agents` holding the id itself gives no clash: the id has a stored record.
  if (!platform::name_clash(tracked_root() / "agents", id)) return std::nullopt;
  return base::UnsafeName{
      std::string(id), false,
      fmt::format("refusing '{}' as a new id: the system keeps that name for a device, so no "
                  "folder can bear it; choose another id",
                  id)};
}

}  // namespace

fs::path qvl_home() {
  // A home named in bytes that are not UTF-8 is a mistake to report, not a reason to use
  // another home quietly: the user would not find their perches where they look.
  if (auto raw = platform::get_env("QVL_HOME"); raw && !base::is_valid_utf8(*raw)) {
    base::stop("QVL_HOME is not valid UTF-8", "set it to a UTF-8 path or unset it");
  }
  auto home = home_named_by([](const std::string& name) { return platform::get_env(name); });
  if (!home) base::stop("LOCALAPPDATA or USERPROFILE must be set on Windows", kNotPresent);
  if (auto why = platform::name_not_kept(*home)) {
    base::stop(fmt::format("The home directory {} cannot be used", platform::utf8_of(*home)), *why);
  }
  ensure_dir(*home, usable_env("QVL_HOME") ? "Failed to create QVL_HOME directory"
                                           : "Failed to create qvl home directory");
  refuse_other_accounts_folders(*home);
  ensure_top_folders(*home);
  auto real = real_path(*home);
  close_home_to_others(real);
  return real;
}

std::optional<fs::path> home_named_by(
    const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  // An empty value counts as unset, and one that is not UTF-8 as unusable.
  auto usable = [&](const std::string& name) -> std::optional<std::string> {
    auto value = lookup(name);
    if (!value || value->empty() || !base::is_valid_utf8(*value)) return std::nullopt;
    return value;
  };
  if (auto qvl = usable("QVL_HOME")) return platform::path_from_utf8(*qvl);
  if (auto local = usable("LOCALAPPDATA")) return platform::path_from_utf8(*local) / "qvl";
  if (auto profile = usable("USERPROFILE")) return platform::path_from_utf8(*profile) / "AppData" / "Local" / "qvl";
  if (auto user_home = usable("HOME")) return platform::path_from_utf8(*user_home) / ".local" / "share" / "qvl";
  return std::nullopt;
}

std::vector<OpenAncestor> home_ancestors_open_to_others() {
  std::vector<fs::path> homes{qvl_home()};
  if (auto named = home_named_by([](const std::string& name) { return platform::get_env(name); })) {
    std::error_code ec;
    fs::path absolute = fs::absolute(*named, ec).lexically_normal();
    // "a/qvl/" names the folder qvl.
    if (!ec && !absolute.has_filename()) absolute = absolute.parent_path();
    if (!ec) homes.push_back(absolute);
  }
  std::vector<OpenAncestor> open;
  std::set<fs::path> looked_at;
  for (const fs::path& home : homes) {
    for (fs::path dir = home.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      if (looked_at.insert(dir).second) {
        if (auto why = platform::others_may_change(dir); why && *why) open.push_back({dir, **why});
      }
      if (dir == dir.parent_path()) break;
    }
  }
  return open;
}

std::vector<OpenLink> home_links_open_to_others() {
  (void)qvl_home();  // made, so that the walk reaches its end
  const auto named = home_named_by([](const std::string& name) { return platform::get_env(name); });
  if (!named) return {};
  std::vector<OpenLink> open;
  for (auto& found : platform::links_others_may_replace(*named)) {
    open.push_back({std::move(found.link), std::move(found.why)});
  }
  return open;
}

fs::path bin_dir() {
  return home_subdir({"bin"}, "Failed to create bin dir");
}
fs::path yavery_dir() {
  return home_subdir({"yavery"}, "Failed to create yavery directory");
}
fs::path psyche_dir() {
  return home_subdir({"psyches", "tracked"}, "Failed to create psyche directory");
}
fs::path tracked_root() {
  return psyche_dir();
}
fs::path status_dir() {
  return home_subdir({"status"}, "Failed to create status directory");
}
fs::path pulse_dir() {
  return home_subdir({"pulses"}, "Failed to create pulse directory");
}
fs::path logs_latest_dir() {
  return home_subdir({"logs_latest"}, "Failed to create logs_latest directory");
}
fs::path logs_archive_dir() {
  return home_subdir({"logs"}, "Failed to create logs directory");
}

PathResult psyche_wrapper_pid_file(std::string_view self_id) {
  return check(self_id).and_then([&]() -> PathResult {
    return status_dir() /
           platform::path_from_utf8(".psyche-wrapper-" + std::string(self_id) + ".pid");
  });
}
PathResult psyche_wrapper_log_file(std::string_view self_id) {
  return check(self_id).and_then([&]() -> PathResult {
    return logs_latest_dir() /
           platform::path_from_utf8("psyche-wrapper-" + std::string(self_id) + ".log");
  });
}

PathResult perch_dir(std::string_view id) {
  return check(id).and_then([&]() -> PathResult {
    const fs::path yavery = yavery_dir();
    auto dir = yavery / platform::path_from_utf8(id);
    if (platform::is_symlink_quietly(dir)) return tl::unexpected(linked(id));
    if (auto clash = clash_on_disk(yavery, id)) return tl::unexpected(std::move(*clash));
    return dir;
  });
}

PathResult nested_perch_dir(std::string_view parent, std::string_view child) {
  return check(parent).and_then([&] { return check(child); }).and_then([&]() -> PathResult {
    const fs::path yavery = yavery_dir();
    auto dir = yavery / platform::path_from_utf8(parent);
    if (platform::is_symlink_quietly(dir)) return tl::unexpected(linked(parent));
    if (auto clash = clash_on_disk(yavery, parent)) return tl::unexpected(std::move(*clash));
    dir /= "nested";
    if (platform::is_symlink_quietly(dir)) return tl::unexpected(linked("nested"));
    if (auto clash = clash_on_disk(dir, child)) return tl::unexpected(std::move(*clash));
    dir /= platform::path_from_utf8(child);
    if (platform::is_symlink_quietly(dir)) return tl::unexpected(linked(child));
    return dir;
  });
}

fs::path info_file_at(const fs::path& perch) {
  return perch / "info.json";
}
fs::path ready_file_at(const fs::path& perch) {
  return perch / "ready";
}
fs::path inbox_dir_at(const fs::path& perch) {
  return perch / "inbox";
}

PathResult info_file(std::string_view id) {
  return perch_dir(id).map(info_file_at);
}
PathResult ready_file(std::string_view id) {
  return perch_dir(id).map(ready_file_at);
}
PathResult inbox_dir(std::string_view id) {
  return perch_dir(id).map(inbox_dir_at);
}

PathResult last_commune_epoch_path(std::string_view self_id) {
  return perch_dir(self_id).map([](const fs::path& p) { return p / ".last-commune-epoch"; });
}

fs::path seed_path() {
  return tracked_root() / "seed";
}

namespace {

// `<tracked>/<folder>/<name>`, refused when the folder or the worktree is a symbolic link:
// the store's writes and commits would land in whatever it points at.
PathResult worktree_path(std::string_view folder, std::string_view name) {
  return check(name).and_then([&]() -> PathResult {
    auto dir = tracked_root() / platform::path_from_utf8(folder);
    if (platform::is_symlink_quietly(dir)) return tl::unexpected(linked(folder));
    dir /= platform::path_from_utf8(name);
    if (platform::is_symlink_quietly(dir)) return tl::unexpected(linked(name));
    return dir;
  });
}

}  // namespace

PathResult agent_worktree_path(std::string_view id) {
  return worktree_path("agents", id);
}

PathResult project_worktree_path(std::string_view name) {
  return worktree_path("projects", name);
}

PathResult tracked_agent_info_path(std::string_view id) {
  return agent_worktree_path(id).map([](const fs::path& p) { return p / "info.json"; });
}

std::string agent_branch(std::string_view id) {
  return "a-" + std::string(id);
}
std::string project_branch(std::string_view name) {
  return "p-" + std::string(name);
}

fs::path echo_input_path(std::int64_t epoch) {
  return tracked_root() / platform::path_from_utf8(fmt::format("echo-input-{}.jsonl", epoch));
}

std::string generate_session_id() {
  auto since_epoch = platform::wall_now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (nanos < 0) {
    base::stop("System clock before UNIX epoch",
               fmt::format("the clock reads {} ns before the epoch", -nanos));
  }
  return fmt::format("{}-{}", nanos, platform::current_pid());
}

std::string to_forward_slash(const fs::path& path) {
  std::string text = base::decode_lossy(platform::utf8_of(path));
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (text.rfind("//?/", 0) == 0) text.erase(0, 4);
  return text;
}

fs::path claude_projects_root() {
  if (auto config = usable_env("CLAUDE_CONFIG_DIR")) return platform::path_from_utf8(*config) / "projects";
  if (auto profile = usable_env("USERPROFILE")) {
    return platform::path_from_utf8(*profile) / ".claude" / "projects";
  }
  if (auto user_home = usable_env("HOME")) return platform::path_from_utf8(*user_home) / ".claude" / "projects";
  base::stop("USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset", kNotPresent);
}

std::string encode_project_path(const fs::path& path) {
  std::string text = base::decode_lossy(platform::utf8_of(path));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    bool keep = len == 1 && ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                             (b >= '0' && b <= '9') || b == '-');
    out.push_back(keep ? static_cast<char>(b) : '-');
    i += len;
  }
  return out;
}

}  // namespace yav::home
