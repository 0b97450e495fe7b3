// The commands yav's texts teach the agent, run by bash exactly as taught, with the session's
// environment file sourced, under a plugin folder whose path holds a blank (Claude Code keeps
// its plugin cache in the user's home): the executable gets the words meant, and the
// permission gate lets each run without asking.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hooks/env_file.h"
#include "hooks/message_block.h"
#include "hooks/permission_gate.h"
#include "hooks/session_resume.h"
#include "hooks/support/temp_home.h"
#include "hooks/worker_perch.h"
#include "platform/child.h"

namespace yav::hooks {
namespace {

namespace fs = std::filesystem;

// The doctor's row for orphan worker perches names the command that cleans them up.
constexpr std::string_view kDoctorOrphans =
    "1 orphan worker perches detected (cleaned at next \"$YAV\" live start or signoff)";

struct Taught {
  std::string text;       // the text that teaches the command
  std::string as_taught;  // the command as that text gives it
  std::string as_run;     // as the agent runs it, its placeholders filled in
  std::string own;        // the agent's own perch
  std::vector<std::string> words;
};

std::vector<Taught> taught_commands() {
  const std::string non_live = non_live_perch_block("abcd");
  const std::string live = live_perch_block("abcd");
  const std::string orphan = orphan_warning_block("abcd");
  const std::string worker = worker_perch_context("abcd", "abcd-w1");
  const std::string notice(kTruncationNotice);
  const std::string doctor(kDoctorOrphans);
  std::vector<Taught> rows;
  for (const std::string* block : {&non_live, &live}) {
    rows.push_back({*block, "\"$YAV\" send --reply-to <sender>.",
                    "\"$YAV\" send --reply-to bob abcd", "abcd",
                    {"send", "--reply-to", "bob", "abcd"}});
    rows.push_back({*block, "\"$YAV\" send <target> abcd ", "\"$YAV\" send bob abcd", "abcd",
                    {"send", "bob", "abcd"}});
    rows.push_back({*block, "\"$YAV\" ring <target> abcd ", "\"$YAV\" ring bob abcd", "abcd",
                    {"ring", "bob", "abcd"}});
    rows.push_back({*block, "\"$YAV\" send --reply-to <sender> abcd\n",
                    "\"$YAV\" send --reply-to bob abcd", "abcd",
                    {"send", "--reply-to", "bob", "abcd"}});
  }
  rows.push_back({non_live, "\"$YAV\" list\n", "\"$YAV\" list", "abcd", {"list"}});
  rows.push_back({live, "\"$YAV\" new-alarm abcd <time> -- <message>\n",
                  "\"$YAV\" new-alarm abcd +5m -- stand up", "abcd",
                  {"new-alarm", "abcd", "+5m", "--", "stand", "up"}});
  rows.push_back({orphan, "\"$YAV\" poll abcd listen --live\n",
                  "\"$YAV\" poll abcd listen --live", "abcd",
                  {"poll", "abcd", "listen", "--live"}});
  rows.push_back({orphan, "\"$YAV\" live revive abcd\n", "\"$YAV\" live revive abcd", "abcd",
                  {"live", "revive", "abcd"}});
  rows.push_back({worker, "\"$YAV\" send abcd-w1 <from>", "\"$YAV\" send abcd-w1 bob", "bob",
                  {"send", "abcd-w1", "bob"}});
  rows.push_back({worker, "\"$YAV\" send <target> abcd-w1", "\"$YAV\" send bob abcd-w1",
                  "abcd-w1", {"send", "bob", "abcd-w1"}});
  rows.push_back({notice, "\"$YAV\" poll ", "\"$YAV\" poll abcd", "abcd", {"poll", "abcd"}});
  rows.push_back({doctor, "\"$YAV\" live start ", "\"$YAV\" live start abcd", "abcd",
                  {"live", "start", "abcd"}});
  return rows;
}

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(TaughtCommands, EveryTextQuotesTheProgramAndNamesNoLive) {
  const auto rows = taught_commands();
  std::vector<std::string> texts;
  for (const Taught& row : rows) {
    if (std::find(texts.begin(), texts.end(), row.text) == texts.end()) texts.push_back(row.text);
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(count(text, "$LIVE"), 0u);
    // Every `$YAV` stands quoted, and the table holds each command the text teaches.
    EXPECT_EQ(count(text, "$YAV"), count(text, "\"$YAV\""));
    const auto rows_of_text = std::count_if(rows.begin(), rows.end(),
                                            [&](const Taught& row) { return row.text == text; });
    EXPECT_EQ(count(text, "\"$YAV\""), static_cast<std::size_t>(rows_of_text));
  }
  for (const Taught& row : rows) {
    EXPECT_NE(row.text.find(row.as_taught), std::string::npos) << row.as_taught;
  }
}

TEST(TaughtCommands, RunAsTaughtUnderAPluginFolderWithABlankAndTheGateAllowsThem) {
  test::TempHome home;
  const fs::path exe =
      home.root() / "home" / "John Smith" / ".claude/plugins/cache/mevrok/qvl/1.11.22/yav";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "#!/bin/sh\nprintf '%s\\n' \"$@\"\n";
  ::chmod(exe.c_str(), 0755);
  // The session's environment file, as the SessionStart hook writes it.
  const fs::path env_file = home.root() / "env";
  std::ofstream(env_file) << *export_line("YAV", exe.string()) << "\n"
                          << *export_line("LIVE", exe.string() + " live") << "\n";
  auto run = [&](const std::string& command) {
    platform::ChildSpec spec;
    spec.argv = {"bash", "-c", ". '" + env_file.string() + "'\n" + command};
    auto ran = platform::run_captured(spec);
    EXPECT_TRUE(ran) << ran.error().message;
    return ran ? *ran : platform::ChildResult{};
  };

  for (const Taught& row : taught_commands()) {
    SCOPED_TRACE(row.as_run);
    const auto ran = run(row.as_run);
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    std::string expected;
    for (const std::string& word : row.words) expected += word + "\n";
    EXPECT_EQ(ran.out, expected);
    EXPECT_TRUE(gate_allows_command(row.as_run, exe.string(), row.own));
  }
  // What was taught before splits at the blank.
  EXPECT_EQ(run("$YAV list").exit_code, 127);
  EXPECT_EQ(run("$LIVE revive abcd").exit_code, 127);
}

}  // namespace
}  // namespace yav::hooks
