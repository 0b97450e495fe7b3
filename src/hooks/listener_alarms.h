// The alarms a perch's listener fires: its own alarm file, kept in memory and loaded again
// whenever another process replaces it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hooks/alarms.h"
#include "platform/fs_quiet.h"
#include "transport/poll_listener.h"

namespace yav::hooks {

/// The alarm file `pulses/<id>.json` of one listening perch.
class ListenerAlarmFile final : public transport::ListenerAlarms {
 public:
  /// For the perch `id`; an id that is not a safe path name gets no alarms.
  explicit ListenerAlarmFile(std::string_view id);

  std::optional<std::int64_t> next_due() override;
  void fire_due() override;

  /// The entries held in memory.
  const std::vector<AlarmEntry>& cache() const { return cache_; }

 private:
  // Loads the file again when it was replaced since the last load.
  void refresh();

  std::string id_;
  std::optional<std::filesystem::path> file_;
  std::vector<AlarmEntry> cache_;
  std::optional<platform::FileIdentity> loaded_;
};

}  // namespace yav::hooks
