#include "base/parent_process.h"

#include <gtest/gtest.h>

#include <map>

namespace yav::base {
namespace {

// A process table given as rows of pid, parent pid and name.
class TableSource : public platform::ProcessSource {
 public:
  TableSource(std::uint32_t self,
              std::map<std::uint32_t, std::pair<std::uint32_t, std::string>> rows)
      : self_(self), rows_(std::move(rows)) {}
  std::uint32_t self_pid() const override { return self_; }
  mutable std::map<std::uint32_t, int> lookups;
  std::optional<platform::ProcessInfo> lookup(std::uint32_t pid) const override {
    ++lookups[pid];
    auto it = rows_.find(pid);
    if (it == rows_.end()) return std::nullopt;
    return platform::ProcessInfo{pid, it->second.first, it->second.second, 'S', std::nullopt};
  }

 private:
  std::uint32_t self_;
  std::map<std::uint32_t, std::pair<std::uint32_t, std::string>> rows_;
};

// A chain self=100 -> 99 -> ... of `length` ancestors, all named "sh", ending at init.
std::map<std::uint32_t, std::pair<std::uint32_t, std::string>> chain(int length) {
  std::map<std::uint32_t, std::pair<std::uint32_t, std::string>> rows;
  for (int i = 0; i <= length; ++i) {
    std::uint32_t pid = 100 - i;
    rows[pid] = {i == length ? 1 : pid - 1, i == 0 ? "yav" : "sh"};
  }
  return rows;
}

TEST(GetParentPid, Walk) {
  struct Case {
    const char* name;
    TableSource source;
    std::optional<std::uint32_t> want;
  };
  auto named = [](int length, std::uint32_t pid, const char* name) {
    auto rows = chain(length);
    rows[pid].second = name;
    return rows;
  };
  auto without = [](int length, std::uint32_t pid) {
    auto rows = chain(length);
    rows.erase(pid);
    return rows;
  };
  const Case cases[] = {
      {"claude is the parent", TableSource(100, named(3, 99, "claude")), 99},
      {"claude behind a shell", TableSource(100, named(3, 98, "claude")), 98},
      {"upper-case name", TableSource(100, named(3, 98, "Claude")), 98},
      {"prefix only", TableSource(100, named(3, 98, "CLAUDE-CODE")), 98},
      {"not a prefix", TableSource(100, named(3, 98, "myclaude")), 99},
      {"too short", TableSource(100, named(3, 98, "clau")), 99},
      {"no claude: immediate parent", TableSource(100, chain(5)), 99},
      {"tenth ancestor found", TableSource(100, named(12, 90, "claude")), 90},
      {"eleventh ancestor not found", TableSource(100, named(12, 89, "claude")), 99},
      {"parent exited", TableSource(100, without(4, 99)), 99},
      {"self missing", TableSource(100, without(4, 100)), std::nullopt},
      {"parent pid 0", TableSource(100, {{100, {0, "yav"}}}), std::nullopt},
      // Re-parented to init: the owner is gone, so there is no owner to report.
      {"parent pid 1", TableSource(100, {{100, {1, "yav"}}, {1, {0, "claude"}}}), std::nullopt},
      {"empty table", TableSource(100, {}), std::nullopt},
      {"stale cycle", TableSource(100, {{100, {90, "yav"}}, {90, {80, "sh"}}, {80, {90, "sh"}}}),
       90},
      {"self is its own parent", TableSource(100, {{100, {100, "yav"}}}), 100},
  };
  for (const auto& c : cases) EXPECT_EQ(get_parent_pid(c.source), c.want) << c.name;
}

TEST(GetParentPid, ReadsEachAncestorOnce) {
  // Every hook of a session without a perch walks this chain: no process is read twice.
  TableSource source(100, chain(6));
  EXPECT_EQ(get_parent_pid(source), 99u);
  for (const auto& [pid, count] : source.lookups) EXPECT_EQ(count, 1) << pid;
}

TEST(GetParentPid, RealProcessTableGivesAnAnswer) {
  // Whatever runs the tests, a process started from it has a live parent.
  EXPECT_TRUE(get_parent_pid().has_value());
}

}  // namespace
}  // namespace yav::base
