// Each library and each test program is built several files to a unit, so two files of one
// folder that define a helper of the same name in their anonymous namespaces meet in one unit
// sooner or later: with one signature the build breaks, with two the calls of one file bind
// to the other's helper without a word. No such name is defined twice in one folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Helper {
  std::string name;
  int line = 0;
};

// The names a file defines at file scope for itself alone: in an anonymous namespace, or
// `static`. The code is formatted, so such a definition starts at the first column and an
// anonymous namespace ends with the line "}  // namespace".
std::vector<Helper> file_helpers(const std::string& text) {
  static const std::regex type_definition(R"(^(?:struct|class|enum class|enum|union) (\w+)[^;]*$)");
  static const std::regex skipped(
      R"(^(?:using|namespace|template|friend|typedef|extern|struct|class|enum|union)\b)");
  static const std::regex named(R"((\w+)\s*$)");
  std::vector<Helper> helpers;
  std::istringstream in(text);
  std::string line;
  bool anonymous = false;
  std::string raw_end;  // the end of a raw string that runs on past its line
  for (int number = 1; std::getline(in, line); ++number) {
    if (!raw_end.empty()) {
      const auto end = line.find(raw_end);
      if (end == std::string::npos) continue;
      line = line.substr(end + raw_end.size());
      raw_end.clear();
      if (line.empty()) continue;
    }
    // A raw string's lines are text, not code.
    if (const auto raw = line.find("R\""); raw != std::string::npos) {
      const auto open = line.find('(', raw);
      if (open != std::string::npos) {
        const std::string end = ")" + line.substr(raw + 2, open - raw - 2) + "\"";
        if (line.find(end, open) == std::string::npos) raw_end = end;
      }
    }
    if (line.rfind("namespace {", 0) == 0) {
      anonymous = true;
      continue;
    }
    if (line == "}  // namespace") {
      anonymous = false;
      continue;
    }
    const bool is_static = line.rfind("static ", 0) == 0;
    if (!anonymous && !is_static) continue;
    if (line.empty() || !(std::isalpha(static_cast<unsigned char>(line[0])) || line[0] == '[')) {
      continue;
    }
    std::smatch m;
    if (std::regex_search(line, m, type_definition)) {
      helpers.push_back({m[1], number});
      continue;
    }
    if (std::regex_search(line, skipped)) continue;
    // A function or a variable: the last word before its parameters, its value or its end.
    const std::string head = line.substr(0, line.find_first_of("(={;"));
    if (head.find("operator") != std::string::npos) continue;
    if (!std::regex_search(head, m, named)) continue;
    // A word alone at the start is a macro (TEST, MATCHER_P), not a definition.
    if (m.position(0) == 0) continue;
    helpers.push_back({m[1], number});
  }
  return helpers;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Files a CMakeLists.txt builds as units of their own.
std::set<fs::path> own_unit_files() {
  std::set<fs::path> files;
  static const std::regex listed(R"(set_source_files_properties\(([^)]*)\))");
  static const std::regex source(R"([\w./-]+\.cpp)");
  for (const char* list : {"CMakeLists.txt", "tests/CMakeLists.txt"}) {
    const fs::path at = fs::path(YAV_SOURCE_DIR) / list;
    const std::string text = read_file(at);
    for (std::sregex_iterator it(text.begin(), text.end(), listed), end; it != end; ++it) {
      const std::string args = (*it)[1];
      if (args.find("SKIP_UNITY_BUILD_INCLUSION") == std::string::npos) continue;
      for (std::sregex_iterator s(args.begin(), args.end(), source); s != end; ++s) {
        files.insert((at.parent_path() / s->str()).lexically_normal());
      }
    }
  }
  return files;
}

// Which systems a file is built for: a file of one system never meets one of the other.
enum class Systems { both, posix, windows };

Systems systems_of(const fs::path& file) {
  const std::string stem = file.stem().string();
  const std::string parent = file.parent_path().filename().string();
  auto ends = [&](const std::string& s) {
    return stem.size() >= s.size() && stem.compare(stem.size() - s.size(), s.size(), s) == 0;
  };
  if (parent == "posix" || ends("_posix") || ends("_posix_test")) return Systems::posix;
  if (parent == "win" || ends("_win") || ends("_win_test")) return Systems::windows;
  return Systems::both;
}

struct Place {
  fs::path file;
  int line;
};

// For every folder of `root` (a library or a test program), the names defined in more than
// one of its files that can share a unit.
std::vector<std::string> twice_defined(const fs::path& root) {
  const std::set<fs::path> own_units = own_unit_files();
  std::vector<std::string> found;
  for (const auto& folder : fs::directory_iterator(root)) {
    if (!folder.is_directory()) continue;
    std::map<std::string, std::vector<Place>> places;
    for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
      const fs::path file = entry.path().lexically_normal();
      if (file.extension() != ".cpp" || own_units.count(file)) continue;
      for (const Helper& h : file_helpers(read_file(file))) {
        auto& at = places[h.name];
        if (at.empty() || at.back().file != file) at.push_back({file, h.line});
      }
    }
    for (const auto& [name, at] : places) {
      for (std::size_t i = 0; i < at.size(); ++i) {
        for (std::size_t j = i + 1; j < at.size(); ++j) {
          const Systems a = systems_of(at[i].file);
          const Systems b = systems_of(at[j].file);
          if (a != Systems::both && b != Systems::both && a != b) continue;
          found.push_back(name + ": " + at[i].file.lexically_relative(YAV_SOURCE_DIR).string() +
                          ":" + std::to_string(at[i].line) + " and " +
                          at[j].file.lexically_relative(YAV_SOURCE_DIR).string() + ":" +
                          std::to_string(at[j].line));
        }
      }
    }
  }
  return found;
}

TEST(HelperNames, FoundAtFileScopeOnly) {
  const std::string text =
      "namespace yav::live {\n"
      "namespace {\n"
      "constexpr int kLimit = 3;\n"
      "struct Options {\n"
      "  int count(int) const;\n"
      "};\n"
      "struct Forward;\n"
      "using Clock = int;\n"
      "[[nodiscard]] std::string say(const std::string& s) {\n"
      "  return helper(s);\n"
      "}\n"
      "const std::regex kPattern(R\"(x)\");\n"
      "constexpr std::string_view kBlock = R\"yav(text\n"
      "Text at the start of a line(\n"
      ")yav\";\n"
      "TEST(Suite, Case) {\n"
      "bool operator==(const A&, const A&);\n"
      "}  // namespace\n"
      "void exported(int) {}\n"
      "static int counted(int n) { return n; }\n"
      "}  // namespace yav::live\n";
  std::vector<std::string> names;
  for (const Helper& h : file_helpers(text)) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"kLimit", "Options", "say", "kPattern", "kBlock",
                                             "counted"}));
}

TEST(HelperNames, NoneIsDefinedTwiceInOneFolder) {
  for (const char* root : {"src", "tests"}) {
    const std::vector<std::string> found = twice_defined(fs::path(YAV_SOURCE_DIR) / root);
    std::string list;
    for (const auto& f : found) list += "  " + f + "\n";
    EXPECT_TRUE(found.empty()) << "helpers defined twice in one folder (rename one):\n" << list;
  }
}

}  // namespace
