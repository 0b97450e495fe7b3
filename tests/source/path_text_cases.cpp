// The cases of scripts/check-path-text: each line that converts text and a path other than
// through platform::path_from_utf8 and platform::utf8_of ends in `// finds`, each line that
// must pass ends in `// passes`. source.PathTextConversions.PlantedCases compares the lines
// the check reports with the lines marked `// finds`. Built, never run.
#include <fmt/format.h>
#include <fmt/std.h>

#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf8_path.h"
// The one place that may convert, which passes: the test fails on any line reported outside
// this file.
#include "platform/posix/utf8_path.cpp"

namespace yav::path_text_cases {

namespace fs = std::filesystem;

template <typename Text>
fs::path joined_in_a_template(const fs::path& base, const Text& text) {
  return base / text;  // finds
}

// Text that becomes a path.
std::vector<fs::path> paths_of(const std::string& text, std::string_view view, const char* chars,
                               std::istringstream& in) {
  std::vector<fs::path> paths;
  paths.push_back(fs::path(text));   // finds
  paths.push_back(fs::path{view});   // finds
  paths.push_back(fs::path(chars));  // finds
  paths.push_back(text);             // finds
  fs::path path = text;              // finds
  paths.push_back(path / text);      // finds
  paths.push_back(path / view);      // finds
  path /= text;                      // finds
  path += chars;                     // finds
  path = text;                       // finds
  path.append(text);                 // finds
  path.concat(view);                 // finds
  path.assign(text);                 // finds
  in >> path;                        // finds
  paths.push_back(joined_in_a_template(path, text));
  return paths;
}

// A path that becomes text.
std::vector<std::string> texts_of(const fs::path& path) {
  std::vector<std::string> texts;
  texts.push_back(path.string());                   // finds
  texts.emplace_back(path.u8string().size(), 'x');  // finds
  texts.push_back(path.generic_string());           // finds
  const std::string implicitly = path;              // finds
  texts.push_back(implicitly);
  std::ostringstream out;
  out << path;                                 // finds
  out << "in " << path.parent_path() << '\n';  // finds
  texts.push_back(out.str());
  texts.push_back(fmt::format("{}", path));                      // finds
  texts.push_back(fmt::format("{}/{}", "x", path.filename()));   // finds
  texts.push_back(fmt::to_string(path));                         // finds
  fmt::format_to(std::back_inserter(texts.back()), "{}", path);  // finds
  fmt::print("{}\n", path);                                      // finds
  return texts;
}

// What passes: the two conversions, literals and constants, and paths among themselves.
constexpr std::string_view kFolderName = "yavery";
constexpr const char* kFileName = "info.json";

std::vector<std::string> passes(const fs::path& path, std::string_view text) {
  std::vector<std::string> texts;
  fs::path made = platform::path_from_utf8(text);                   // passes
  texts.push_back(platform::utf8_of(made));                         // passes
  made = path / "yavery" / fs::path("info.json");                   // passes
  made = path / kFolderName / kFileName;                            // passes
  texts.push_back(made.extension() == ".json" ? "json" : "other");  // passes
  made = path / made.filename();                                    // passes
  std::ostringstream out;
  out << platform::utf8_of(path) << ' ' << 42;  // passes
  texts.push_back(out.str());
  texts.push_back(fmt::format("{} {}", platform::utf8_of(path), 42));  // passes
  return texts;
}

}  // namespace yav::path_text_cases
