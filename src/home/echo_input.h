// The echo commune's excerpt files `<tracked>/echo-input-<epoch>.jsonl`: one per run, held
// locked while the run lasts, so that a file whose run was killed can be told apart and
// removed.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/path_lock.h"

namespace yav::home {

/// A file no run holds is left over only when it is at least this old: a run locks its file
/// right after creating it, and an older version's run held no lock at all.
inline constexpr std::chrono::minutes kEchoInputLeftoverAge{10};

/// One run's excerpt file: created under a fresh name, locked until the run ends, then
/// removed.
class EchoInputFile {
 public:
  /// The first free name from now's epoch on; none when no file can be created.
  static std::optional<EchoInputFile> reserve();
  EchoInputFile(EchoInputFile&& other) noexcept;
  EchoInputFile& operator=(EchoInputFile&&) = delete;
  ~EchoInputFile();
  const std::filesystem::path& path() const { return path_; }

 private:
  EchoInputFile(std::filesystem::path path, platform::PathLock lock);
  std::filesystem::path path_;
  std::optional<platform::PathLock> lock_;
};

/// The excerpt files in the history store that no run holds and that are older than
/// `kEchoInputLeftoverAge`: what a killed run left behind. Changes nothing.
std::vector<std::filesystem::path> leftover_echo_inputs();

/// Removes each file of `leftover_echo_inputs` that is still not held; the number removed.
std::size_t remove_leftover_echo_inputs();

}  // namespace yav::home
