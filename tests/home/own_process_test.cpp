#include "home/own_process.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace yav::home {
namespace {

// The listener a process's words start is what the command line makes of them: every
// spelling it takes for `poll`, `ring` and `ask` counts, and words it refuses, or reads as
// another command or a help, start none.
TEST(ListenerWords, EverySpellingTheCommandLineTakes) {
  struct Case {
    std::vector<std::string> words;  // after the program
    std::optional<ListenerWords> listens;
  };
  const auto poll = [](std::string id) { return ListenerWords{.ring = false, .id = id}; };
  const auto ring = [](std::optional<std::string> id) {
    return ListenerWords{.ring = true, .id = id};
  };
  const Case cases[] = {
      // poll: the id wherever the options leave it.
      {{"poll", "alpha"}, poll("alpha")},
      {{"poll", "alpha", "listen"}, poll("alpha")},
      {{"poll", "--", "alpha"}, poll("alpha")},
      {{"poll", "alpha", "--", "listen"}, poll("alpha")},
      {{"poll", "--live", "alpha"}, poll("alpha")},
      {{"poll", "alpha", "--live", "--psyche", "--once", "--setup"}, poll("alpha")},
      {{"poll", "--timeout", "5", "alpha"}, poll("alpha")},
      {{"poll", "--timeout=5", "alpha"}, poll("alpha")},
      {{"poll", "alpha", "--session-id", "s", "--pulse-interval", "9"}, poll("alpha")},
      {{"poll", "--parent", "alpha", "beta"}, poll("beta")},
      {{"poll", "--parent=alpha", "--", "beta", "listen"}, poll("beta")},
      {{"poll", "--session-id", "--", "alpha"}, std::nullopt},  // an option without value
      // ring and ask: the own id when given, else found from the session.
      {{"ring", "bob"}, ring(std::nullopt)},
      {{"ring", "bob", "alice"}, ring("alice")},
      {{"ring", "--", "bob", "alice"}, ring("alice")},
      {{"ring", "bob", "--", "alice"}, ring("alice")},
      {{"ring", "--", "bob"}, ring(std::nullopt)},
      {{"ask", "bob"}, ring(std::nullopt)},
      {{"ask", "bob", "alice"}, ring("alice")},
      {{"ask", "--", "bob", "alice"}, ring("alice")},
      {{"ask", "bob", "--", "alice"}, ring("alice")},
      // None: refused, or not a listener.
      {{}, std::nullopt},
      {{"poll"}, std::nullopt},
      {{"poll", "alpha", "listen", "extra"}, std::nullopt},
      {{"poll", "alpha", "--timeout", "soon"}, std::nullopt},
      {{"poll", "alpha", "--live", "--live"}, std::nullopt},
      {{"poll", "--nope", "alpha"}, std::nullopt},
      {{"poll", "alpha", "--help"}, std::nullopt},
      {{"poll", "-h", "alpha"}, std::nullopt},
      {{"help", "poll"}, std::nullopt},
      {{"--version", "poll", "alpha"}, std::nullopt},
      {{"--", "poll", "alpha"}, std::nullopt},
      {{"Poll", "alpha"}, std::nullopt},
      {{"ring"}, std::nullopt},
      {{"ring", "bob", "alice", "carol"}, std::nullopt},
      {{"ring", "--", "bob", "alice", "carol"}, std::nullopt},
      {{"ring", "--quiet", "bob", "alice"}, std::nullopt},
      {{"ask", "bob", "alice", "--help"}, std::nullopt},
      {{"send", "alpha"}, std::nullopt},
      {{"live", "poll", "alpha"}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"/opt/yav/bin/yav"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    std::string spelled;
    for (const auto& word : c.words) spelled += " " + word;
    const auto got = listener_words(args);
    ASSERT_EQ(got.has_value(), c.listens.has_value()) << spelled;
    if (!got) continue;
    EXPECT_EQ(got->ring, c.listens->ring) << spelled;
    EXPECT_EQ(got->id, c.listens->id) << spelled;
  }
  EXPECT_EQ(listener_words({}), std::nullopt);
}

}  // namespace
}  // namespace yav::home
