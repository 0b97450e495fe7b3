#include "hooks/listener_alarms.h"

#include "platform/fs_quiet.h"

namespace yav::hooks {

ListenerAlarmFile::ListenerAlarmFile(std::string_view id) : id_(id) {
  if (auto path = alarm_file_path(id)) file_ = std::move(*path);
}

void ListenerAlarmFile::refresh() {
  if (!file_) return;
  const platform::FileIdentity now = platform::file_identity(*file_);
  if (loaded_ && *loaded_ == now) return;
  // Every rewrite replaces the file by rename, so a new inode shows any change.
  cache_ = now.exists ? load_with_mtime(*file_).entries : std::vector<AlarmEntry>{};
  loaded_ = now;
}

std::optional<std::int64_t> ListenerAlarmFile::next_due() {
  refresh();
  return next_pulse_epoch(cache_);
}

void ListenerAlarmFile::fire_due() {
  if (!file_) return;
  refresh();
  drain_due_into_cache(cache_, id_, *file_);
}

}  // namespace yav::hooks
