#include "transport/inbox.h"

#include <fmt/format.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "base/print.h"
#include "base/stop.h"
#include "base/utf8.h"
#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/file_io.h"
#include "platform/fs_quiet.h"
#include "platform/process.h"
#include "platform/safe_file.h"
#include "platform/utf8_path.h"
#include "transport/perch_dir.h"
#include "transport/wire_frame.h"

namespace fs = std::filesystem;

namespace yav::transport {

using platform::exists_quietly;

namespace {

constexpr const char* kHasMessages = ".has-messages";
constexpr const char* kHasDeferred = ".has-deferred";
constexpr const char* kIdleReady = ".idle-ready";

std::uint64_t nanos_now() {
  auto since = platform::wall_now().time_since_epoch();
  if (since.count() < 0)
    base::stop("System clock before UNIX epoch", "wall clock reads before 1970");
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

// The perch's markers and inbox are reached through descriptors of the real folders, never
// through a link planted in their place, so nothing outside the home directory is created,
// truncated, printed or deleted.
void touch(const fs::path& perch, const char* marker) {
  if (auto dir = platform::open_directory_no_follow(perch)) platform::touch_no_follow(dir, marker);
}

void remove_marker(const fs::path& perch, const char* marker) {
  if (auto dir = platform::open_directory_no_follow(perch)) platform::remove_file_at(dir, marker);
}

// The perch's own inbox folder; invalid when the perch or its inbox is a link.
platform::DirectoryHandle open_inbox(const fs::path& perch) {
  auto dir = platform::open_directory_no_follow(perch);
  if (!dir) return {};
  return platform::open_directory_no_follow_at(dir, "inbox");
}

}  // namespace

bool write_to_inbox_at(const fs::path& perch, std::string_view sender, std::string_view body) {
  auto inbox = perch / "inbox";
  std::error_code ec;
  fs::create_directories(inbox, ec);
  if (ec) {
    base::print(stderr, "yav: failed to create inbox dir: {}\n", ec.message());
    return false;
  }
  platform::DirectoryHandle dir = open_inbox(perch);
  if (!dir) {
    base::print(stderr, "yav: inbox of {} is not a folder of its own\n", platform::utf8_of(perch));
    return false;
  }
  auto content = compose_payload(sender, body);
  auto pid = platform::current_pid();
  // Nanoseconds and pid keep writers apart; the exclusive create and the no-replace rename
  // keep two writes of one process within one clock tick from overwriting each other.
  auto nanos = nanos_now();
  for (int attempt = 0; attempt < 64; ++attempt, ++nanos) {
    auto name = fmt::format("{}-{}.msg", nanos, pid);
    auto tmp = name + ".tmp";
    // A message is its addressee's owner's alone, also in a folder others may enter.
    auto fd = platform::create_new_file_at(dir, tmp.c_str());
    if (!fd) {
      if (fd.error() == std::errc::file_exists) continue;
      return false;
    }
    bool written = platform::write_exactly(fd->get(), content).has_value();
    fd->reset();
    if (!written) {
      platform::remove_file_at(dir, tmp.c_str());
      return false;
    }
    if (auto renamed = platform::rename_no_replace_at(dir, tmp.c_str(), name.c_str())) {
      if (renamed == std::errc::file_exists) {
        platform::remove_file_at(dir, tmp.c_str());
        continue;
      }
      // The content is complete on disk; say so even though it kept its temporary name.
      set_has_messages_at(perch);
      return false;
    }
    set_has_messages_at(perch);
    return true;
  }
  return false;
}

bool is_msg_file(const fs::directory_entry& entry) {
  return entry.path().extension() == ".msg";
}

std::vector<std::string> drain_inbox_at(const fs::path& perch) {
  auto inbox = perch / "inbox";
  platform::DirectoryHandle dir = open_inbox(perch);
  if (!dir) return {};
  std::error_code ec;
  fs::directory_iterator it(inbox, ec);
  if (ec) return {};
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_msg_file(*it)) files.push_back(it->path());
  }
  std::stable_sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return platform::utf8_of(a.filename()) < platform::utf8_of(b.filename());
  });
  std::vector<std::string> out;
  for (const auto& file : files) {
    const std::string name = platform::utf8_of(file.filename());
    // Only a regular file of our own size limit: a link, pipe or device is no message.
    auto text = platform::read_regular_file_at(dir, name.c_str(), kMaxFramePayload);
    if (!text || !base::is_valid_utf8(*text)) continue;
    // Whoever deletes the file owns the message; a drain that lost the race drops its copy.
    if (platform::remove_file_at(dir, name.c_str()) == std::errc::no_such_file_or_directory) {
      continue;
    }
    out.push_back(std::move(*text));
  }
  return out;
}

void set_has_messages_at(const fs::path& perch) {
  std::error_code ec;
  if (!fs::exists(perch, ec)) fs::create_directories(perch, ec);
  touch(perch, kHasMessages);
}

bool has_messages_at(const fs::path& perch) {
  return exists_quietly(perch / kHasMessages);
}

void clear_has_messages_at(const fs::path& perch) {
  remove_marker(perch, kHasMessages);
}

void set_has_deferred_at(const fs::path& perch) {
  touch(perch, kHasDeferred);
}

bool has_deferred_at(const fs::path& perch) {
  return exists_quietly(perch / kHasDeferred);
}

void clear_has_deferred_at(const fs::path& perch) {
  remove_marker(perch, kHasDeferred);
}

void set_idle_ready_at(const fs::path& perch) {
  touch(perch, kIdleReady);
}

bool is_idle_ready_at(const fs::path& perch) {
  return exists_quietly(perch / kIdleReady);
}

void clear_idle_ready_at(const fs::path& perch) {
  remove_marker(perch, kIdleReady);
}

void set_has_messages(std::string_view id) {
  if (auto dir = perch_dir_for(id)) set_has_messages_at(*dir);
}

void set_idle_ready(std::string_view id) {
  if (auto dir = perch_dir_for(id)) set_idle_ready_at(*dir);
}

bool is_idle_ready(std::string_view id) {
  auto dir = perch_dir_for(id);
  return dir && is_idle_ready_at(*dir);
}

void clear_idle_ready(std::string_view id) {
  if (auto dir = perch_dir_for(id)) clear_idle_ready_at(*dir);
}

}  // namespace yav::transport
