// What the messaging tests share: a listener that has announced itself, a sender, the EVENT
// line of a message, a record read as JSON, and a newer copy of the program.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "platform/utf8_path.h"

namespace yav::e2e {

/// `yav args…` started in the sandbox, once it has said READY for the perch `args[1]`.
inline std::unique_ptr<Process> listen(
    const Sandbox& box, const std::vector<std::string>& args,
    const std::map<std::string, std::optional<std::string>>& env = {}) {
  auto p = start_yav(box, args, env);
  EXPECT_TRUE(p->wait_err_line(contains("READY:" + args[1]))) << p->err();
  return p;
}

/// `yav send <target> <from>` with `body` on standard input.
inline RunResult send(const Sandbox& box, const std::string& target, const std::string& from,
                      const std::string& body) {
  return run_yav(box, {"send", target, from}, body);
}

/// The EVENT line a listener prints for a message.
inline std::string msg_line(const std::string& from, const std::string& body) {
  return fmt::format("<EVENT type=\"msg\" from=\"{}\">{}</EVENT>", from, body);
}

/// True when a sender's answer says the message reached `id`'s listener or its spool: the
/// two roads that end with the listener printing it. Under wine, whose TCP table names no
/// peer, a listener refuses every sender and every message takes the spool.
inline bool delivered_or_spooled(const RunResult& sent, const std::string& id) {
  return sent.exit_code == 0 &&
         (sent.out == "DELIVERED:" + id + "\n" || sent.out.rfind("SPOOLED:" + id + " ", 0) == 0);
}

/// True when a sender's answer says its frame reached `id`'s listener: taken, or handed over
/// whole but not confirmed within the sender's own wait, which a loaded machine can outlast;
/// the listener then shows it once all the same.
inline bool reached_listener(const RunResult& sent, const std::string& id) {
  return sent.exit_code == 0 &&
         (sent.out == "DELIVERED:" + id + "\n" ||
          sent.out.rfind("SPOOLED:" + id + " (its listener was handed the whole message", 0) == 0);
}

inline nlohmann::json read_json(const std::filesystem::path& p) {
  return nlohmann::json::parse(read_file(p));
}

/// A copy of `yav` in a folder of its own, named by Claude Code's installed-plugins manifest.
/// The folder bears the version the copy answers, as an installed version's does.
inline std::filesystem::path install_newer(const Sandbox& box,
                                           const std::string& content_from = "") {
  namespace fs = std::filesystem;
  const std::string version = yav_version();
  fs::path dir = box.root() / "plugin-cache" / version;
  fs::create_directories(dir);
  fs::path exe = dir / platform::path_from_utf8(yav_binary()).filename();
  if (content_from.empty()) {
    fs::copy_file(platform::path_from_utf8(yav_binary()), exe,
                  fs::copy_options::overwrite_existing);
  } else {
    std::ofstream(exe, std::ios::binary) << content_from;
    fs::permissions(exe, fs::perms::owner_all);
  }
  fs::create_directories(box.claude_dir() / "plugins");
  nlohmann::json manifest = {
      {"version", 2},
      {"plugins",
       {{"qvl@mevrok", {{{"installPath", platform::utf8_of(dir)}, {"version", version}}}}}}};
  std::ofstream(box.claude_dir() / "plugins" / "installed_plugins.json") << manifest.dump();
  return exe;
}

/// The numbers of the messages "n=<k> …" whole in `out`, in the order printed: EVENT lines,
/// and EVENT-PART lines once every part of their id is there.
inline std::vector<int> numbers_in_order(const std::string& out) {
  static const std::regex number(R"(>n=(\d+)\b)");
  static const std::regex part(R"re(^<EVENT-PART seq="(\d+)/(\d+)" id="([0-9a-f]+)")re");
  std::vector<int> found;
  std::map<std::string, std::map<int, std::string>> parts;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, part)) {
      auto& got = parts[m[3]];
      got[std::stoi(m[1])] = line;
      std::smatch first;
      if (static_cast<int>(got.size()) == std::stoi(m[2]) && got.count(1) &&
          std::regex_search(got.at(1), first, number)) {
        found.push_back(std::stoi(first[1]));
      }
      continue;
    }
    if (std::regex_search(line, m, number)) found.push_back(std::stoi(m[1]));
  }
  return found;
}

/// The output of one listener with its last line ended: a line cut by the listener's end
/// must not run into what the next listener prints.
inline std::string ended(std::string out) {
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

}  // namespace yav::e2e
