// Whether a registry row's process is an id's listener, against real processes: this test
// program started again with a listener's words.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "home/own_process.h"
#include "transport/support/helper_process.h"
#include "transport/support/transport_fixture.h"

namespace yav::transport {
namespace {

using home::Ownership;
using home::OwnRole;
using testing::HelperProcess;
using OwnerCheck = testing::HomeTest;

// Every spelling the command line takes for `poll`, `ring` and `ask` makes its process the
// listener of the id it names, and of no other; words the command line refuses make none.
// (The processes run the "bystander" body: they idle until ended.)
TEST_F(OwnerCheck, EverySpellingOfAListenerCountsAndNoOther) {
  std::filesystem::create_directories(yavery());
  struct Case {
    std::vector<std::string> words;
    std::string id;
    Ownership own;
  };
  const Case cases[] = {
      {{"poll", "alpha"}, "alpha", Ownership::Own},
      {{"poll", "--", "alpha"}, "alpha", Ownership::Own},
      {{"poll", "--live", "alpha", "listen"}, "alpha", Ownership::Own},
      {{"poll", "--timeout=5", "alpha", "--psyche"}, "alpha", Ownership::Own},
      {{"poll", "--parent", "alpha", "beta"}, "beta", Ownership::Own},
      {{"poll", "--parent", "alpha", "beta"}, "alpha", Ownership::Other},
      {{"ring", "bob", "alice"}, "alice", Ownership::Own},
      {{"ring", "--", "bob", "alice"}, "alice", Ownership::Own},
      {{"ring", "bob", "--", "alice"}, "alice", Ownership::Own},
      {{"ask", "--", "bob", "alice"}, "alice", Ownership::Own},
      {{"ring", "--", "bob", "alice"}, "bob", Ownership::Other},
      {{"ring", "bob"}, "alice", Ownership::Unknown},  // its session names no id now
      {{"ring", "bob", "alice", "carol"}, "alice", Ownership::Other},
      {{"poll", "alpha", "--timeout", "soon"}, "alpha", Ownership::Other},
      {{"send", "alpha"}, "alpha", Ownership::Other},
  };
  std::vector<std::unique_ptr<HelperProcess>> processes;
  for (const Case& c : cases) {
    processes.push_back(
        std::make_unique<HelperProcess>("bystander", testing::HelperArgs{}, c.words));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::string spelled;
    for (const auto& word : c.words) spelled += " " + word;
    const std::uint32_t pid = processes[i]->pid();
    ASSERT_NE(pid, 0u) << spelled;
    EXPECT_EQ(home::registry_ownership(pid, OwnRole::Listener, c.id, yavery()), c.own)
        << spelled << " as " << c.id;
    EXPECT_EQ(home::process_ownership(pid, OwnRole::Listener, c.id), c.own)
        << spelled << " as " << c.id;
  }
}

}  // namespace
}  // namespace yav::transport
