#include "store/support/store_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/utf8.h"
#include "platform/child.h"

namespace yav::store::testing {

namespace fs = std::filesystem;

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

void StoreTest::set_env(const std::string& name, const std::optional<std::string>& value) {
  const char* old = std::getenv(name.c_str());
  saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

void StoreTest::SetUp() {
  std::string pattern = (fs::temp_directory_path() / "yav-store-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  root_ = fs::canonical(pattern);
  write_file(global_config(), "");
  set_env("HOME", root_.string());
  set_env("QVL_HOME", (root_ / "home").string());
  set_env("GIT_CONFIG_NOSYSTEM", "1");
  set_env("GIT_CONFIG_GLOBAL", global_config().string());
  set_env("COMPUTERNAME", "host1");
  // The sync remotes of the tests are repositories on the local disk.
  set_env("YAV_TEST_LOCAL_REMOTES", "1");
  set_env("PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL",
                           "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL"}) {
    set_env(name, std::nullopt);
  }
}

void StoreTest::TearDown() {
  for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
}

fs::path StoreTest::home() const {
  return fs::path(std::getenv("QVL_HOME"));
}

fs::path StoreTest::tracked() const {
  return home() / "psyches" / "tracked";
}

void StoreTest::use_home(const std::string& name, const std::string& machine) {
  ::setenv("QVL_HOME", (root_ / name).string().c_str(), 1);
  ::setenv("COMPUTERNAME", machine.c_str(), 1);
}

std::optional<std::string> StoreTest::try_git(const fs::path& dir,
                                              const std::vector<std::string>& args) {
  platform::ChildSpec spec;
  spec.argv = {"git", "-C", dir.string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = {{"GIT_AUTHOR_NAME", "Test"},
              {"GIT_AUTHOR_EMAIL", "test@example.invalid"},
              {"GIT_COMMITTER_NAME", "Test"},
              {"GIT_COMMITTER_EMAIL", "test@example.invalid"}};
  spec.timeout = std::chrono::seconds(20);
  auto result = platform::run_captured(spec);
  if (!result || !result->success()) return std::nullopt;
  return std::string(base::trim_white_space(result->out));
}

std::string StoreTest::git(const fs::path& dir, const std::vector<std::string>& args) {
  auto out = try_git(dir, args);
  std::string joined;
  for (const auto& a : args) joined += " " + a;
  EXPECT_TRUE(out.has_value()) << "git -C " << dir << joined << " failed";
  return out.value_or("");
}

fs::path StoreTest::make_repo(const std::string& name) {
  const fs::path repo = root_ / name;
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  write_file(repo / "README", "hello\n");
  git(repo, {"add", "README"});
  git(repo, {"commit", "-q", "-m", "first commit"});
  return repo;
}

void StoreTest::fake_tool(const std::string& name, const std::string& body) {
  const fs::path bin = root_ / "bin";
  write_file(bin / name, "#!/bin/sh\n" + body + "\n");
  fs::permissions(bin / name, fs::perms::owner_all, fs::perm_options::add);
  ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
}

void StoreTest::hide_git() {
  const fs::path empty = root_ / "empty-bin";
  fs::create_directories(empty);
  ::setenv("PATH", empty.string().c_str(), 1);
}

std::vector<std::string> StoreTest::subjects(const fs::path& dir, const std::string& rev) {
  std::vector<std::string> out;
  std::istringstream lines(git(dir, {"log", "--format=%s", rev}));
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

void write_file(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void age_file(const fs::path& path, long seconds_ago) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct timespec times[2] = {{now.tv_sec - seconds_ago, 0}, {now.tv_sec - seconds_ago, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace yav::store::testing
