// A stand-in for the GitHub command-line client `gh`, set up by environment variables:
//   FAKE_GH_MODE  "ok" (default), "hang" (every call sleeps until killed), "signed-out",
//                 "no-scope" (signed in without the "repo" scope), "create-fails",
//                 "flood" (every call but `--version` prints 1.25 GiB, more than yav's
//                 capture limit in its first write), "flood-all" (every call does), "evil-url"
//                 (`repo view` names an `ext::` remote)
//   FAKE_GH_ROOT  folder where `repo create <name>` makes the bare repository `<name>.git`;
//                 `repo view` reports it as "file://<root>/<name>"
//   FAKE_GH_LOG   file that gets one line per call: the arguments joined by blanks
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

std::string base_name(const std::string& repo) {
  const auto slash = repo.rfind('/');
  return slash == std::string::npos ? repo : repo.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* log = std::getenv("FAKE_GH_LOG")) {
    std::ofstream out(log, std::ios::app);
    for (std::size_t i = 0; i < args.size(); ++i) out << (i ? " " : "") << args[i];
    out << '\n';
  }
  const std::string mode = env_or("FAKE_GH_MODE", "ok");
  if (mode == "hang") {
    for (;;) pause();
  }
  const std::filesystem::path root = env_or("FAKE_GH_ROOT", ".");
  auto is = [&](std::initializer_list<const char*> words) {
    if (args.size() < words.size()) return false;
    std::size_t i = 0;
    for (const char* w : words)
      if (args[i++] != w) return false;
    return true;
  };

  if (is({"--version"}) && mode != "flood-all") {
    std::printf("gh version 2.40.0 (fake)\n");
    return 0;
  }
  if (mode == "flood" || mode == "flood-all") {
    // The first write alone is more than yav keeps of any output (64 MiB), so the cap is
    // crossed however slowly yav reads; the rest runs past the 1 GiB of address space a test
    // may give yav, which a runner that kept it all would not have. Then it ends, so that a
    // test need not wait for yav's time limit.
    constexpr std::size_t kCap = std::size_t{64} << 20;
    constexpr std::size_t kTotal = std::size_t{5} << 28;  // 1.25 GiB
    const std::string first(kCap + 1, 'y');
    if (std::fwrite(first.data(), 1, first.size(), stdout) != first.size()) return 1;
    const std::string lines(1 << 20, 'y');
    for (std::size_t sent = first.size(); sent < kTotal; sent += lines.size()) {
      if (std::fwrite(lines.data(), 1, lines.size(), stdout) != lines.size()) return 1;
    }
    return 0;
  }
  if (is({"auth", "status"})) {
    if (mode == "signed-out")
      return fail("You are not logged into any GitHub hosts. To log in, run: gh auth login");
    std::printf(
        "github.com\n  \u2713 Logged in to github.com account tester (keyring)\n"
        "  - Active account: true\n  - Git operations protocol: https\n"
        "  - Token scopes: 'gist', 'read:org'%s\n",
        mode == "no-scope" ? "" : ", 'repo', 'workflow'");
    return 0;
  }
  if (is({"repo", "view"}) && args.size() >= 3) {
    const std::string name = base_name(args[2]);
    if (mode == "evil-url") {
      std::printf("ext::sh -c touch%% %s\n", (root / "ext-ran").c_str());
      return 0;
    }
    if (!std::filesystem::exists(root / (name + ".git")))
      return fail("GraphQL: Could not resolve to a Repository with the name 'tester/" + name +
                  "'. (repository)");
    std::printf("file://%s\n", (root / name).c_str());
    return 0;
  }
  if (is({"repo", "create"}) && args.size() >= 3) {
    if (mode == "create-fails") return fail("HTTP 403: Resource not accessible (createRepository)");
    const std::string name = base_name(args[2]);
    const auto bare = root / (name + ".git");
    if (std::filesystem::exists(bare))
      return fail("GraphQL: Name already exists on this account (createRepository)");
    const std::string command = "git init -q --bare '" + bare.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return fail("fake gh: git init failed");
    std::printf("https://github.com/tester/%s\n", name.c_str());
    return 0;
  }
  return fail("fake gh: unknown command");
}
