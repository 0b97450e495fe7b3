/*
 * Issues, attaches, reads back and checks the one-time sign-off token kept in a Psyche perch's
 * token file. `issue_signoff_token` writes the file and `attach_signoff_token` puts the same value
 * into the envelope's opening tag. `presented_signoff_token` reads it back out of a line, and
 * `signoff_token_matches` compares that with the file. `consume_signoff_token` and
 * `discard_signoff_token` remove the file, so a token serves at most once.
 */
#include "live/signoff_token.h"

#include <fmt/format.h>

#include <cerrno>
#include <random>

#include "base/atomic_write.h"
#include "base/utf8.h"
#include "platform/file_io.h"
#include "platform/safe_file.h"

namespace yav::live {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOpening = "<EVENT type=\"init_signoff\"";
constexpr std::string_view kTokenAttribute = " token=\"";
// Lengths are only compared, so a token with a trailing space or any upper-case digit is refused.
constexpr std::size_t kTokenDigits = 32;

bool token_shaped(std::string_view text) {
  if (text.size() != kTokenDigits) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string random_token() {
  std::random_device device;
  std::string token;
  // 32 / 8 gives four draws; `{:08x}` pads each to exactly 8 lower-case hex digits, so the result
  // always passes `token_shaped`.
  for (std::size_t i = 0; i < kTokenDigits / 8; ++i) {
    token += fmt::format("{:08x}", static_cast<std::uint32_t>(device()));
  }
  return token;
}

fs::path token_file(const fs::path& perch) {
  return perch / kSignoffTokenFile;
}

// The token the perch holds; none when there is none that could be one.
std::optional<std::string> held_token(const fs::path& perch) {
  auto text = base::read_file(token_file(perch), platform::Links::Refuse);
  if (!text) return std::nullopt;
  // Trimmed so that a trailing newline in the file does not spoil a match.
  std::string token(base::trim_white_space(*text));
  if (!token_shaped(token)) return std::nullopt;
  return token;
}

}  // namespace

tl::expected<std::string, std::error_code> issue_signoff_token(const fs::path& psyche_perch) {
  const std::string token = random_token();
  auto out = platform::create_fresh_file(token_file(psyche_perch), 0600);
  if (!out) return tl::unexpected(out.error());
  if (auto written = platform::write_exactly(out->get(), token); !written) {
    const std::error_code error = written.error();
    std::error_code ec;
    // A half-written file is removed, and the write's error is returned rather than the removal's.
    fs::remove(token_file(psyche_perch), ec);
    return tl::unexpected(error);
  }
  return token;
}

std::string attach_signoff_token(std::string_view envelope, std::string_view token) {
  const std::size_t gt = envelope.find('>');
  if (gt == std::string_view::npos) return std::string(envelope);
  // For `<EVENT type="init_signoff" a="b">x` this gives `<EVENT type="init_signoff" a="b"
  // token="…">x`: the attribute goes just before the first `>`.
  return fmt::format("{}{}{}\"{}", envelope.substr(0, gt), kTokenAttribute, token,
                     envelope.substr(gt));
}

std::optional<std::string> presented_signoff_token(std::string_view line) {
  if (!line.starts_with(kOpening)) return std::nullopt;
  // With no `>` the whole line counts as the tag.
  const std::string_view tag = line.substr(0, line.find('>'));
  const std::size_t at = tag.find(kTokenAttribute);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = tag.substr(at + kTokenAttribute.size());
  const std::string_view value = rest.substr(0, rest.find('"'));
  // Equal sizes mean no closing quote was found.
  if (value.size() == rest.size() || !token_shaped(value)) return std::nullopt;
  return std::string(value);
}

bool signoff_token_matches(const fs::path& psyche_perch, std::string_view line) {
  auto presented = presented_signoff_token(line);
  if (!presented) return false;
  auto held = held_token(psyche_perch);
  // A missing, unreadable or malformed token file never matches.
  return held && *held == *presented;
}

bool consume_signoff_token(const fs::path& psyche_perch, std::string_view line) {
  if (!signoff_token_matches(psyche_perch, line)) return false;
  discard_signoff_token(psyche_perch);
  return true;
}

void discard_signoff_token(const fs::path& psyche_perch) {
  std::error_code ec;
  fs::remove(token_file(psyche_perch), ec);
}

}  // namespace yav::live
