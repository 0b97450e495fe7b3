// The in-flight record while another program holds it open without letting it be replaced
// or removed (a viewer, a backup or sync tool, a scanner): what counts is what the record
// says, so a message taken out is never read again, and the file goes once it is let go.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/support/scratch.h"
#include "platform/support/held_file_win.h"
#include "wrapper/in_flight.h"

namespace yav::wrapper {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> bodies(const std::vector<InFlightEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.body);
  return out;
}

TEST(RecordHeldOpen, AnEntryTakenOutIsNeverReadAgain) {
  yav::testing::ScratchDir scratch;
  const fs::path file = scratch.path() / std::string(kInFlightFile);
  std::vector<std::string> log;
  auto make = [&] {
    return InFlightRecord(file, [&](std::string_view line) { log.emplace_back(line); });
  };
  auto record = make();
  auto ids = record.add({"answered", "waiting"}, /*first_begins=*/true);
  ASSERT_TRUE(ids);
  platform::testing::HeldFile held(file);
  ASSERT_TRUE(held.held());

  // The first message was answered: a wrapper after this one (revived, restarted or handed
  // over) finds only the second.
  record.remove((*ids)[0]);
  EXPECT_EQ(bodies(make().load()), std::vector<std::string>{"waiting"});
  // The inner poll adds beside the holder too.
  ASSERT_TRUE(home::append_in_flight(file, {"later"}));
  EXPECT_EQ(bodies(make().entries()), (std::vector<std::string>{"waiting", "later"}));

  // The last one out: the file cannot go, so it stays, saying nothing is in flight.
  for (const auto& entry : make().entries()) record.remove(entry.id);
  EXPECT_TRUE(make().load().empty());
  EXPECT_TRUE(fs::exists(file));
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log[0].find("is held open by another program: written in place"), std::string::npos)
      << log[0];

  // Let go, it is removed at the next look.
  held.release();
  EXPECT_TRUE(make().entries().empty());
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace yav::wrapper
