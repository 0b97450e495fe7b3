/*
 * Helpers for end-to-end tests that run the pinned Claude Code CLI against a mock model API child
 * process. MockModelApi talks to the mock only through files in its folder: it writes rules.json,
 * reads back the port file the mock writes, and parses requests.jsonl as the mock fills it.
 * ClaudeCode owns one MockModelApi under the sandbox root and builds a fully specified environment
 * that points the CLI at the mock's URL. It runs each invocation as a child Process in the project
 * directory, waiting up to kClientWait.
 */
#include "e2e/support/claude_client.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

#include "fmt/format.h"

namespace yav::e2e {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Keep in step with scripts/install-deps.
constexpr const char* kClaudeCodeVersion = "2.1.328";

// XDG_CACHE_HOME wins, then HOME plus .cache; a variable that is set but empty counts as unset,
// and with neither the result is empty.
fs::path cache_root() {
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) return fs::path(x);
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".cache";
  return {};
}

}  // namespace

// An explicit YAV_CLAUDE_CODE is returned without checking it exists; otherwise the pinned path
// under the cache is used only if it is a regular file, and the error_code overload keeps a stat
// failure from throwing.
fs::path claude_code_binary() {
  if (const char* explicit_path = std::getenv("YAV_CLAUDE_CODE"); explicit_path && *explicit_path) {
    return fs::path(explicit_path);
  }
  const fs::path root = cache_root();
  if (root.empty()) return {};
  fs::path bin = root / "yav" / (std::string("claude-code-") + kClaudeCodeVersion) /
                 "node_modules/@anthropic-ai/claude-code-linux-x64/claude";
  std::error_code ec;
  return fs::is_regular_file(bin, ec) ? bin : fs::path();
}

bool claude_code_required() {
  // Only the exact value "1" counts; "true" or "yes" leave the CLI optional.
  const char* v = std::getenv("YAV_REQUIRE_CLAUDE_CODE");
  return v && std::string(v) == "1";
}

MockModelApi::MockModelApi(const fs::path& dir) : dir_(dir) {
  fs::create_directories(dir_);
  // The files exist before the mock starts: rules begin as an empty array, and an empty
  // requests.jsonl lets requests() return nothing before the first call.
  std::ofstream(dir_ / "rules.json") << "[]";
  std::ofstream(dir_ / "requests.jsonl").flush();
  Process::Options options;
  options.cwd = dir_;
  process_ = std::make_unique<Process>(
      std::vector<std::string>{std::string(YAV_FAKES_DIR) + "/mock_model_api",
                               (dir_ / "port").string(), (dir_ / "rules.json").string(),
                               (dir_ / "requests.jsonl").string()},
      options);
  // On timeout base_url_ stays empty, and the CLI then gets an empty ANTHROPIC_BASE_URL.
  if (wait_until([&] { return fs::exists(dir_ / "port"); }, kWait)) {
    base_url_ = "http://127.0.0.1:" + read_file(dir_ / "port");
  }
}

MockModelApi::~MockModelApi() = default;  // the Process kills and reaps the mock

void MockModelApi::set_rules(const Json& rules) {
  // Writing a temporary file and renaming it over rules.json keeps the mock from reading a
  // half-written file.
  const fs::path tmp = dir_ / "rules.json.tmp";
  std::ofstream(tmp) << rules.dump();
  fs::rename(tmp, dir_ / "rules.json");
}

std::vector<Json> MockModelApi::requests() const {
  std::vector<Json> out;
  std::istringstream in(read_file(dir_ / "requests.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions skips any line that is not valid JSON, such as one the mock has
    // only partly written.
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<Json> MockModelApi::message_calls() const {
  std::vector<Json> out;
  for (auto& r : requests()) {
    // The path must start with /v1/messages, so /v1/messages/count_tokens is excluded by the
    // second test.
    const std::string path = r.value("path", "");
    if (r.value("method", "") == "POST" && path.rfind("/v1/messages", 0) == 0 &&
        path.find("count_tokens") == std::string::npos) {
      out.push_back(r["body"]);
    }
  }
  return out;
}

int MockModelApi::calls_containing(const std::string& text) const {
  int n = 0;
  for (const auto& body : message_calls()) {
    // The dump escapes line feeds and quotes as JSON does: search for plain fragments.
    if (body.dump(-1, ' ', false, Json::error_handler_t::replace).find(text) != std::string::npos) {
      ++n;
    }
  }
  return n;
}

ClaudeCode::ClaudeCode(const Sandbox& box, fs::path config_dir)
    : box_(box),
      config_dir_(config_dir.empty() ? box.claude_dir() : std::move(config_dir)),
      api_(box.root() / "mock-api") {
  // cctmp must exist because CLAUDE_CODE_TMPDIR in environment() points at it.
  fs::create_directories(box_.root() / "cctmp");
  fs::create_directories(config_dir_);
}

std::vector<std::string> ClaudeCode::environment(
    const std::map<std::string, std::optional<std::string>>& extra) const {
  std::map<std::string, std::optional<std::string>> vars{
      {"PATH",
       (box_.root() / "fakes").string() + ":" YAV_FAKES_DIR ":/usr/local/bin:/usr/bin:/bin"},
      {"HOME", box_.root().string()},
      {"CLAUDE_CONFIG_DIR", config_dir_.string()},
      {"QVL_HOME", box_.home().string()},
      {"CLAUDE_CODE_TMPDIR", (box_.root() / "cctmp").string()},
      {"ANTHROPIC_BASE_URL", api_.base_url()},
      {"ANTHROPIC_API_KEY", "sk-mock"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"DISABLE_TELEMETRY", "1"},
      {"DISABLE_AUTOUPDATER", "1"},
      {"IS_SANDBOX", "1"},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", (box_.root() / "gitconfig").string()},
      {"GIT_CEILING_DIRECTORIES", box_.root().string()},
      {"TZ", "UTC"},
      {"LANG", "C.UTF-8"},
  };
  // Extra entries override the defaults, and a nullopt value drops that variable entirely, since
  // only set optionals reach the vector.
  for (const auto& [k, v] : extra) vars[k] = v;
  std::vector<std::string> env;
  for (const auto& [k, v] : vars) {
    if (v) env.push_back(k + "=" + *v);
  }
  return env;
}

RunResult ClaudeCode::run(const std::vector<std::string>& args, const std::string& input,
                          const std::map<std::string, std::optional<std::string>>& extra_env) {
  std::vector<std::string> argv{claude_code_binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  Process::Options options;
  options.env = environment(extra_env);
  options.cwd = box_.project();
  options.input = input;
  Process p(argv, options);
  RunResult r;
  r.exit_code = p.wait_exit(kClientWait);
  r.out = p.out();
  r.err = p.err();
  return r;
}

RunResult ClaudeCode::prompt(const std::string& text, const std::vector<std::string>& more_args,
                             const std::map<std::string, std::optional<std::string>>& extra_env) {
  // The prompt text is placed last, after any more_args.
  std::vector<std::string> args{"-p", "--dangerously-skip-permissions", "--output-format", "json"};
  args.insert(args.end(), more_args.begin(), more_args.end());
  args.push_back(text);
  return run(args, "", extra_env);
}

bool ClaudeCode::install_plugin() {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"plugin", "marketplace", "add", YAV_PLUGIN_DIR}, {"plugin", "install", "qvl@mevrok"}}) {
    // Stops at the first failure, so install is never tried when marketplace add fails.
    RunResult r = run(args);
    if (r.exit_code != 0) {
      ADD_FAILURE() << "claude " << args[0] << " " << args[1] << " failed (" << r.exit_code
                    << "):\n"
                    << r.out << r.err;
      return false;
    }
  }
  return true;
}

fs::path ClaudeCode::plugin_root() const {
  return config_dir_ / "plugins/cache/mevrok/qvl/1.11.22";
}

std::string result_session_id(const RunResult& result) {
  Json j = Json::parse(result.out, nullptr, false);
  // Output that is not a JSON object yields an empty id.
  if (!j.is_object()) return "";
  return j.value("session_id", "");
}

std::string random_uuid() {
  std::random_device rd;
  // Two 32-bit random_device draws form the 64-bit seed.
  std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  const std::uint64_t a = gen();
  const std::uint64_t b = gen();
  // The third group is a literal 4 plus twelve bits of a, and 0x8000 with a 14-bit mask makes the
  // fourth group start with 8, 9, a or b.
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                     0x8000 | ((b >> 48) & 0x3fff), b & 0xffffffffffffULL);
}

}  // namespace yav::e2e
