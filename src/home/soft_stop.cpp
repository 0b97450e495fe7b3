#include "home/soft_stop.h"

#include <array>
#include <string>
#include <system_error>

#include "base/perch_id.h"
#include "base/utf8.h"
#include "home/layout.h"
#include "home/perch_enum.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/fs_quiet.h"
#include "platform/safe_file.h"
#include "platform/utf8_path.h"

namespace yav::home {
namespace fs = std::filesystem;
using platform::for_each_entry;
using platform::is_real_directory_quietly;
namespace {

bool has_msg_extension(std::string_view name) {
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "msg";
}

// `<self>-w` followed by digits only: a worker that belongs to this Self and no other
// (`alpha-wx-w1` is a worker of `alpha-wx`, not of `alpha`).
bool names_own_worker(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  for (char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  return !ec;
}

}  // namespace

void soft_stop_perch(const fs::path& perch) {
  // Relative to descriptors of the real folders: a folder replaced by a link is left alone,
  // so nothing outside the home directory is deleted.
  platform::DirectoryHandle dir = platform::open_directory_no_follow(perch);
  if (!dir) return;
  for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) {
    platform::remove_file_at(dir, marker);
  }
  platform::DirectoryHandle inbox = platform::open_directory_no_follow_at(dir, "inbox");
  if (!inbox) return;
  for_each_entry(inbox_dir_at(perch), [&](const fs::path& entry) {
    const std::string name = platform::utf8_of(entry.filename());
    if (has_msg_extension(name)) platform::remove_file_at(inbox, name.c_str());
  });
}

bool safe_to_remove(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(info_file_at(dir), ec)) return true;
  auto status = platform::status_of(dir, platform::Links::Follow);
  if (!status) return true;
  const auto modified = status->modified;
  auto now = yav::platform::wall_now();
  // A time far ahead is a clock set back since: it would keep the folder for ever. One just
  // ahead is a folder made this moment by a file system whose clock runs finer than ours.
  if (modified > now + kSweepGrace) return true;
  if (modified >= now) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - modified) >= kSweepGrace;
}

std::size_t sweep_own_orphaned_workers(std::string_view self_id) {
  if (!yav::base::check_path_name(self_id)) return 0;
  const std::string prefix = std::string(self_id) + "-w";
  std::size_t removed = 0;
  const fs::path yavery = yavery_dir();

  // Through a linked perch or `nested` folder the sweep would delete folders outside.
  const fs::path self = yavery / platform::path_from_utf8(self_id);
  const bool linked =
      platform::is_symlink_quietly(self) || platform::is_symlink_quietly(self / "nested");
  if (!linked)
    for_each_entry(self / "nested", [&](const fs::path& p) {
      const std::string name = platform::utf8_of(p.filename());
      if (!is_real_directory_quietly(p) || !is_worker_perch_path(p) ||
          !yav::base::is_valid_utf8(name) || !name.starts_with(prefix) || is_perch_online_at(p) ||
          !safe_to_remove(p)) {
        return;
      }
      if (remove_tree(p)) ++removed;
    });

  for_each_entry(yavery, [&](const fs::path& p) {
    const std::string name = platform::utf8_of(p.filename());
    if (!is_real_directory_quietly(p) || !yav::base::is_valid_utf8(name) ||
        !names_own_worker(name, prefix) || is_perch_online(name) || !safe_to_remove(p)) {
      return;
    }
    if (remove_tree(p)) ++removed;
  });
  return removed;
}

}  // namespace yav::home
