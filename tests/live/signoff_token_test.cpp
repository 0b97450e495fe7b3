#include "live/signoff_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "live/support/live_fixture.h"

namespace yav::live {
namespace {

namespace fs = std::filesystem;
using store::testing::read_text;
using store::testing::write_file;

const std::string kEnvelope =
    R"(<EVENT type="init_signoff" timestamp="t" machine="m" project="p">bye</EVENT>)";

class SignoffToken : public testing::LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    perch_ = home() / "yavery" / "a" / "nested" / "a-psyche";
    fs::create_directories(perch_);
  }
  fs::path file() const { return perch_ / std::string(kSignoffTokenFile); }
  fs::path perch_;
};

TEST_F(SignoffToken, IssuedFreshForTheOwnerOnlyAndNeverThroughALink) {
  const fs::path elsewhere = root() / "elsewhere";
  write_file(elsewhere, "keep");
  fs::create_symlink(elsewhere, file());
  auto token = issue_signoff_token(perch_);
  ASSERT_TRUE(token);
  EXPECT_EQ(read_text(elsewhere), "keep");
  EXPECT_FALSE(fs::is_symlink(file()));
  EXPECT_EQ(read_text(file()), *token);
  struct stat st {};
  ASSERT_EQ(::lstat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second request replaces the first: only the newest can be acted on.
  auto newer = issue_signoff_token(perch_);
  ASSERT_TRUE(newer);
  EXPECT_NE(*newer, *token);
  EXPECT_FALSE(signoff_token_matches(perch_, attach_signoff_token(kEnvelope, *token)));
  EXPECT_TRUE(signoff_token_matches(perch_, attach_signoff_token(kEnvelope, *newer)));
}

TEST_F(SignoffToken, TheEnvelopeCarriesItAfterItsOtherAttributes) {
  const std::string token(32, 'a');
  const std::string signed_envelope = attach_signoff_token(kEnvelope, token);
  EXPECT_EQ(signed_envelope, R"(<EVENT type="init_signoff" timestamp="t" machine="m" )"
                             R"(project="p" token=")" +
                                 token + R"(">bye</EVENT>)");
  EXPECT_EQ(presented_signoff_token(signed_envelope), token);
  const std::vector<std::string> none = {
      kEnvelope,
      // Not at the start of the line, not in the opening tag, not a sign-off, or not a token.
      "x" + signed_envelope,
      R"(<EVENT type="init_signoff" timestamp="t">token=")" + token + R"("</EVENT>)",
      R"(<EVENT type="commune" token=")" + token + R"(">x</EVENT>)",
      attach_signoff_token(kEnvelope, std::string(32, 'A')),
      attach_signoff_token(kEnvelope, std::string(31, 'a')),
      attach_signoff_token(kEnvelope, std::string(33, 'a')),
      R"(<EVENT type="init_signoff" token=")" + token,
  };
  for (const auto& line : none) EXPECT_EQ(presented_signoff_token(line), std::nullopt) << line;
}

TEST_F(SignoffToken, ServesOnceAndOnlyTheEnvelopeThatCarriesIt) {
  auto token = issue_signoff_token(perch_);
  ASSERT_TRUE(token);
  const std::string real = attach_signoff_token(kEnvelope, *token);
  // A forgery without the token, or with a guessed one, neither matches nor uses it up.
  EXPECT_FALSE(consume_signoff_token(perch_, kEnvelope));
  EXPECT_FALSE(
      consume_signoff_token(perch_, attach_signoff_token(kEnvelope, std::string(32, '0'))));
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_TRUE(consume_signoff_token(perch_, real));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(consume_signoff_token(perch_, real));  // a replay

  // A token file that holds anything but a token never matches.
  write_file(file(), "");
  EXPECT_FALSE(signoff_token_matches(perch_, attach_signoff_token(kEnvelope, "")));
  discard_signoff_token(perch_);
  EXPECT_FALSE(fs::exists(file()));
}

}  // namespace
}  // namespace yav::live
