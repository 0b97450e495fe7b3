// Whole-file reads and writes for the hook tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace yav::test {

/// The whole file; the empty text when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Writes `text` to `path`, replacing it and creating its folders.
inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace yav::test
