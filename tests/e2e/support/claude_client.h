// Drives the real Claude Code CLI, with the plugin installed through its marketplace, against
// our own mock of the model API.
//
// How to use it in a test of tests/e2e:
//
//   TEST(Plugin, Something) {
//     YAV_REQUIRE_CLAUDE_CODE();                 // skips (fails in CI) without the CLI
//     Sandbox box;                               // temporary HOME, CLAUDE_CONFIG_DIR, QVL_HOME
//     ClaudeCode claude(box);                    // starts the mock model API
//     ASSERT_TRUE(claude.install_plugin());      // marketplace add + install qvl@mevrok
//     claude.api().set_rules(R"([{"last_user_contains":"go","times":1,
//         "reply":[{"tool":"Bash","input":{"command":"echo $YAV"}}]}])"_json);
//     RunResult r = claude.prompt("go", {"--session-id", uuid});
//     // r.out is the `--output-format json` result; what reached the model:
//     EXPECT_TRUE(claude.api().any_request_contains("<yav_messages>"));
//   }
//
// The mock (tests/fakes/mock_model_api.cpp) answers by the rules a test sets and records every
// request; the CLI is the pinned @anthropic-ai/claude-code that scripts/install-deps installs
// into ~/.cache/yav. Every wait is generous: one turn takes about a second on an idle machine.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e/support/harness.h"

namespace yav::e2e {

/// How long one `claude` invocation may take before the test fails.
inline constexpr std::chrono::milliseconds kClientWait{240000};

/// The pinned CLI's executable; empty when it is not installed.
std::filesystem::path claude_code_binary();

/// True when a missing CLI must fail the test instead of skipping it (CI sets
/// YAV_REQUIRE_CLAUDE_CODE=1).
bool claude_code_required();

/// Skips the current test when the CLI is not installed, or fails it where it is required.
#define YAV_REQUIRE_CLAUDE_CODE()                                                        \
  do {                                                                                   \
    if (::yav::e2e::claude_code_binary().empty()) {                                      \
      if (::yav::e2e::claude_code_required()) {                                          \
        FAIL() << "the Claude Code CLI is not installed (run scripts/install-deps)";     \
      }                                                                                  \
      GTEST_SKIP() << "the Claude Code CLI is not installed (run scripts/install-deps)"; \
    }                                                                                    \
  } while (0)

/// The mock model API, running as a child process for one test.
class MockModelApi {
 public:
  /// Starts the mock with its files in `dir` (created); waits for its port.
  explicit MockModelApi(const std::filesystem::path& dir);
  ~MockModelApi();
  MockModelApi(const MockModelApi&) = delete;
  MockModelApi& operator=(const MockModelApi&) = delete;

  /// "http://127.0.0.1:<port>", or empty when the mock did not start.
  const std::string& base_url() const { return base_url_; }

  /// Replaces the answering rules (see tests/fakes/mock_model_api.cpp for their form).
  void set_rules(const nlohmann::json& rules);

  /// Every request recorded so far: {"seq", "method", "path", "body"}.
  std::vector<nlohmann::json> requests() const;
  /// The bodies of the model calls (`POST /v1/messages`) recorded so far.
  std::vector<nlohmann::json> message_calls() const;
  /// How many recorded model calls hold `text` anywhere in their body (JSON text, as sent).
  int calls_containing(const std::string& text) const;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Process> process_;
  std::string base_url_;
};

/// A Claude Code user in a sandbox: the CLI with HOME and CLAUDE_CONFIG_DIR of the sandbox,
/// QVL_HOME of the sandbox, and the mock model API as its endpoint.
class ClaudeCode {
 public:
  /// `config_dir` is Claude Code's own folder (CLAUDE_CONFIG_DIR), the sandbox's when empty.
  explicit ClaudeCode(const Sandbox& box, std::filesystem::path config_dir = {});

  MockModelApi& api() { return api_; }

  /// `claude plugin marketplace add <built plugin folder>` and
  /// `claude plugin install qvl@mevrok`; false (with the output in the test log) on failure.
  bool install_plugin();
  /// Where the installed plugin's hooks run from: the cache folder of version 1.11.22.
  std::filesystem::path plugin_root() const;

  /// Runs `claude args…` in the sandbox's project directory.
  RunResult run(const std::vector<std::string>& args, const std::string& input = "",
                const std::map<std::string, std::optional<std::string>>& extra_env = {});
  /// One `-p` turn with the JSON result, permissions skipped (as root: IS_SANDBOX=1).
  RunResult prompt(const std::string& text, const std::vector<std::string>& more_args = {},
                   const std::map<std::string, std::optional<std::string>>& extra_env = {});

  /// The environment of every `claude` run (nothing inherited from the test's own).
  std::vector<std::string> environment(
      const std::map<std::string, std::optional<std::string>>& extra = {}) const;

 private:
  const Sandbox& box_;
  std::filesystem::path config_dir_;
  MockModelApi api_;
};

/// The `session_id` of a `--output-format json` result; empty when there is none.
std::string result_session_id(const RunResult& result);

/// A fresh random UUID in the lower-case 8-4-4-4-12 form.
std::string random_uuid();

}  // namespace yav::e2e
