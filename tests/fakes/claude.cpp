// A stand-in for the Claude Code command-line client `claude` (its process name is exactly
// "claude"), set up by environment variables:
//   FAKE_CLAUDE_LOG    file that gets one JSON line per call: argv, cwd, the relevant
//                      environment, the whole standard input, pid, start and end (ns since
//                      the Unix epoch)
//   FAKE_CLAUDE_STORE  folder of its session store (default "$HOME/.fake-claude-sessions"):
//                      `--session-id <uuid>` creates a session, `--resume <id>` of one it
//                      does not hold fails as the real client does
//   FAKE_CLAUDE_RULES  JSON file: an array of rules; the first rule whose "match" (a
//                      substring of standard input; absent matches all) fits, and that is not
//                      a used-up "once" rule, answers:
//                        "reply"     text printed (default "ok"); "{session}" becomes the id
//                        "format"    "text" (default), "json" (one result object), "stream"
//                                    (stream-JSON lines with the reply as assistant text)
//                        "stderr"    text printed on standard error
//                        "exit"      exit status (default 0)
//                        "delay_ms"  sleep before answering
//                        "hang"      true: never answer (until killed)
//                        "gate"      a path: create "<path>.waiting", then answer only
//                                    once <path> exists
//                        "write"     object of path (relative to the cwd) to content,
//                                    written before the answer
//                        "once"      true: used by one call only
//                      Without rules every call answers "ok".
// It builds for Windows too, as claude.exe, for the tests that run there.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/arguments.h"
#include "platform/process.h"
#include "platform/standard_streams.h"
#include "platform/system.h"
#include "platform/utf8_path.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using yav::platform::get_env;
using yav::platform::path_from_utf8;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string read_all(std::istream& in) {
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool is_uuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

std::string option(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return {};
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

// The first fitting rule; a "once" rule is marked used in "<rules>.used".
Json pick_rule(const std::string& input) {
  const auto path = get_env("FAKE_CLAUDE_RULES");
  if (!path) return Json::object();
  std::ifstream in(path_from_utf8(*path), std::ios::binary);
  Json rules = Json::parse(in, nullptr, false);
  if (!rules.is_array()) return Json::object();
  const fs::path used_path = path_from_utf8(*path + ".used");
  std::vector<std::size_t> used;
  {
    std::ifstream u(used_path);
    std::size_t n;
    while (u >> n) used.push_back(n);
  }
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Json& rule = rules[i];
    if (rule.contains("match") &&
        input.find(rule["match"].get<std::string>()) == std::string::npos) {
      continue;
    }
    if (rule.value("once", false)) {
      if (std::find(used.begin(), used.end(), i) != used.end()) continue;
      std::ofstream(used_path, std::ios::app) << i << '\n';
    }
    return rule;
  }
  return Json::object();
}

}  // namespace

int main(int argc, char** argv) {
  yav::platform::use_binary_standard_streams();
  const auto words = yav::platform::command_line_words(argc, argv);
  const std::vector<std::string> args(words.begin() + (words.empty() ? 0 : 1), words.end());
  const std::int64_t start = now_ns();
  const std::string input = read_all(std::cin);

  auto log = [&](int status) {
    const auto log_path = get_env("FAKE_CLAUDE_LOG");
    if (!log_path) return;
    Json env = Json::object();
    for (const char* name : {"YAV_SESSION_ID", "YAV_PSYCHE_WRAPPER", "YAV_UNDER_WRAPPER",
                             "QVL_WRAPPER_HANDOFF", "YAV_ECHO_COMMUNE", "QVL_HOME"}) {
      if (auto v = get_env(name)) env[name] = *v;
    }
    std::error_code ec;
    Json line{{"argv", args},
              {"cwd", yav::platform::utf8_of(fs::current_path(ec))},
              {"env", env},
              {"stdin", input},
              {"pid", yav::platform::current_pid()},
              {"start_ns", start},
              {"end_ns", now_ns()},
              {"status", status}};
    // One write of the whole line: the wrapper that runs this one can be killed with it, and
    // another run can append at the same time, so a line written in two parts could end
    // without its newline or be split by another.
    const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + '\n';
    std::ofstream(path_from_utf8(*log_path), std::ios::binary | std::ios::app)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
  };

  fs::path store;
  if (auto s = get_env("FAKE_CLAUDE_STORE")) {
    store = path_from_utf8(*s);
  } else {
    store = path_from_utf8(get_env("HOME").value_or(".")) / ".fake-claude-sessions";
  }
  std::error_code ec;
  fs::create_directories(store, ec);

  std::string session = option(args, "--resume");
  if (!session.empty()) {
    if (!fs::exists(store / session)) {
      std::fprintf(stderr, "No conversation found with session ID: %s\n", session.c_str());
      log(1);
      return 1;
    }
  } else if (!(session = option(args, "--session-id")).empty()) {
    if (!is_uuid(session)) {
      std::fprintf(stderr, "Error: Invalid session ID. Must be a valid UUID.\n");
      log(1);
      return 1;
    }
    if (fs::exists(store / session)) {
      std::fprintf(stderr, "Error: Session ID %s is already in use.\n", session.c_str());
      log(1);
      return 1;
    }
  }
  if (!session.empty()) {
    const std::string text = input + '\n';  // one write, as the log's lines
    std::ofstream(store / session, std::ios::binary | std::ios::app)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
  }

  const Json rule = pick_rule(input);
  if (rule.value("hang", false)) {
    log(-1);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (rule.contains("gate")) {
    const fs::path gate = path_from_utf8(rule["gate"].get<std::string>());
    std::ofstream(fs::path(gate).concat(".waiting"), std::ios::binary | std::ios::trunc);
    while (!fs::exists(gate, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (auto delay = rule.value("delay_ms", 0); delay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  if (rule.contains("write")) {
    for (const auto& [path, content] : rule["write"].items()) {
      const fs::path file = path_from_utf8(path);
      fs::create_directories(file.parent_path(), ec);
      std::ofstream(file, std::ios::binary | std::ios::trunc) << content.get<std::string>();
    }
  }
  std::string reply = rule.value("reply", std::string("ok"));
  replace_all(reply, "{session}", session);
  const std::string format = rule.value("format", std::string("text"));
  if (format == "json") {
    Json result{{"type", "result"}, {"subtype", "success"},  {"is_error", false},
                {"result", reply},  {"session_id", session}, {"num_turns", 1}};
    std::printf("%s\n", result.dump().c_str());
  } else if (format == "stream") {
    Json init{{"type", "system"}, {"subtype", "init"}, {"session_id", session}};
    Json assistant{{"type", "assistant"},
                   {"message", {{"content", Json::array({{{"type", "text"}, {"text", reply}}})}}}};
    Json result{{"type", "result"}, {"result", reply}, {"session_id", session}};
    std::printf("%s\n%s\n%s\n", init.dump().c_str(), assistant.dump().c_str(),
                result.dump().c_str());
  } else {
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    std::fputc('\n', stdout);
  }
  if (rule.contains("stderr")) std::fputs(rule["stderr"].get<std::string>().c_str(), stderr);
  std::fflush(stdout);
  const int status = rule.value("exit", 0);
  log(status);
  return status;
}
