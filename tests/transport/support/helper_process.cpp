#include "transport/support/helper_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "platform/child.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/temp_dir.h"
#include "platform/utf8_path.h"
#include "transport/support/transport_fixture.h"

namespace yav::transport::testing {
namespace {

constexpr const char* kNameEnv = "YAV_TEST_HELPER";
constexpr const char* kArgsEnv = "YAV_TEST_HELPER_ARGS";
constexpr const char* kPidFileEnv = "YAV_TEST_HELPER_PID_FILE";
// Arguments travel in one environment variable, separated by a byte no test argument holds.
constexpr char kSeparator = '\x1F';

std::map<std::string, HelperBody>& bodies() {
  static std::map<std::string, HelperBody> registered;
  return registered;
}

HelperArgs split_args(const std::string& joined) {
  HelperArgs args;
  if (joined.empty()) return args;
  std::size_t start = 0;
  for (;;) {
    const auto end = joined.find(kSeparator, start);
    args.push_back(joined.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

// In a helper process, runs the named body once every static registration is done (the
// test environment is set up when the tests are about to run) and exits with its result.
class HelperRunner : public ::testing::Environment {
 public:
  void SetUp() override {
    const auto name = platform::get_env(kNameEnv);
    if (!name) return;
    int status = 90;
    const auto found = bodies().find(*name);
    if (found == bodies().end()) {
      std::fprintf(stderr, "no helper named %s\n", name->c_str());
    } else {
      if (auto pid_file = platform::get_env(kPidFileEnv)) {
        // Written under another name and renamed, so the starter never reads half of it.
        const auto path = platform::path_from_utf8(*pid_file);
        auto partial = path;
        partial += ".partial";
        spit(partial, std::to_string(platform::current_pid()));
        std::filesystem::rename(partial, path);
      }
      try {
        status = found->second(split_args(platform::get_env(kArgsEnv).value_or("")));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "helper %s threw: %s\n", name->c_str(), e.what());
        status = 99;
      }
    }
    std::fflush(nullptr);
    std::_Exit(status);
  }
};

[[maybe_unused]] ::testing::Environment* const kRunner =
    ::testing::AddGlobalTestEnvironment(new HelperRunner);

}  // namespace

HelperRegistration::HelperRegistration(const char* name, HelperBody body) {
  bodies().emplace(name, body);
}

HelperProcess::HelperProcess(std::string name, HelperArgs args, std::vector<std::string> words) {
  auto made = platform::make_temp_directory("yav-helper-");
  if (!made) throw std::runtime_error("no temporary folder: " + made.error().message());
  scratch_ = *made;
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].find(kSeparator) != std::string::npos) {
      throw std::invalid_argument("a helper argument holds the separator byte");
    }
    if (i > 0) joined.push_back(kSeparator);
    joined += args[i];
  }
  platform::ChildSpec spec;
  spec.argv = {platform::utf8_of(platform::self_executable())};
  spec.argv.insert(spec.argv.end(), words.begin(), words.end());
  spec.env = {{kNameEnv, std::move(name)},
              {kArgsEnv, joined},
              {kPidFileEnv, platform::utf8_of(scratch_ / "pid")}};
  // Far beyond what any helper needs; it only keeps a helper that hangs from living on.
  spec.timeout = std::chrono::minutes(4);
  runner_ = std::thread([this, spec] {
    auto ran = platform::run_captured(spec);
    if (!ran) {
      std::fprintf(stderr, "helper not started: %s\n", ran.error().message.c_str());
      status_ = 98;
    } else {
      if (!ran->err.empty()) std::fprintf(stderr, "%s", ran->err.c_str());
      status_ = ran->term_signal != 0 ? 128 + ran->term_signal : ran->exit_code;
    }
    ended_ = true;
  });
}

HelperProcess::~HelperProcess() {
  if (!joined_) kill();
  std::error_code ec;
  std::filesystem::remove_all(scratch_, ec);
}

std::uint32_t HelperProcess::pid() {
  std::uint32_t pid = 0;
  wait_until(
      [&] {
        const auto text = slurp(scratch_ / "pid");
        if (!text.empty()) pid = static_cast<std::uint32_t>(std::stoul(text));
        return pid != 0 || ended_;
      },
      std::chrono::seconds(60));
  return pid;
}

int HelperProcess::wait() {
  if (!joined_) {
    runner_.join();
    joined_ = true;
  }
  return status_;
}

std::optional<int> HelperProcess::wait_for(std::chrono::milliseconds limit) {
  if (wait_until([&] { return ended_.load(); }, limit)) return wait();
  kill();
  return std::nullopt;
}

std::optional<int> HelperProcess::try_wait() {
  if (!ended_) return std::nullopt;
  return wait();
}

void HelperProcess::kill() {
  if (joined_) return;
  // The helper says its pid first thing; one that ended before saying it needs no ending.
  if (const auto id = pid(); id != 0 && !ended_) platform::terminate_process(id);
  wait();
}

}  // namespace yav::transport::testing
