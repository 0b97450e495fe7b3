/*
 * Recognises and parses the FIRE_ECHO_COMMUNE_NOW control message. Detection compares lowered
 * copies of the message and the prefix. Parsing takes what follows the token up to the next '<',
 * splits it at Unicode white space and reads three key=value fields. White space is found by
 * decoding one UTF-8 sequence at a time.
 */
#include "wrapper/fire_echo.h"

#include <vector>

#include "base/text.h"
#include "base/utf8.h"

namespace yav::wrapper {

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The length of the white-space character at the front of `text`, 0 when it is none. Bytes
// that are not UTF-8 are no white space.
std::size_t white_space_at(std::string_view text) {
  // The lead byte gives the sequence length, for example 0xE3 gives 3 bytes; a continuation byte
  // or any other lead gives 0. Its only caller passes a non-empty view.
  const auto b = static_cast<unsigned char>(text[0]);
  std::size_t len = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
  if (len == 0 || len > text.size()) return 0;
  // Example: E3 80 80 starts with cp 0x3; two continuations give (0x3<<6)<<6 = 0x3000.
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  return base::is_white_space(cp) ? len : 0;
}

// The payload split at runs of Unicode white space.
std::vector<std::string_view> split_white(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    // Runs of white space produce no empty tokens, and a value containing white space splits into
    // separate tokens.
    if (std::size_t ws = white_space_at(text.substr(i)); ws > 0) {
      if (i > start) tokens.push_back(text.substr(start, i - start));
      i += ws;
      start = i;
    } else {
      ++i;
    }
  }
  if (i > start) tokens.push_back(text.substr(start, i - start));
  return tokens;
}

}  // namespace

bool is_uuid_shape(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

bool is_fire_echo_commune_message(std::string_view message) {
  return base::ascii_lower(message).find(base::ascii_lower(kFireEchoCommuneNowPrefix)) !=
         std::string::npos;
}

std::optional<FireEchoCommuneNow> parse_fire_echo_commune_now(std::string_view message) {
  constexpr std::string_view kToken = "fire_echo_commune_now";
  // Only ASCII letters change, so positions agree between the copy and the message.
  const std::size_t at = base::ascii_lower(message).find(kToken);
  if (at == std::string::npos) return std::nullopt;
  // Only the text between the token and the first '<' is read, so closing tags and later envelopes
  // contribute no fields.
  std::string_view payload = message.substr(at + kToken.size());
  payload = payload.substr(0, payload.find('<'));

  std::optional<std::string> uuid, source;
  std::optional<bool> forward;
  for (std::string_view token : split_white(payload)) {
    const std::size_t eq = token.find('=');
    // Tokens without '=' and unknown keys are skipped. A known key with a bad value rejects the
    // whole message, and a repeated key keeps its last value.
    if (eq == std::string_view::npos) continue;
    const std::string_view key = token.substr(0, eq);
    const std::string_view value = token.substr(eq + 1);
    if (key == "prior_session") {
      if (!is_uuid_shape(value)) return std::nullopt;
      uuid = std::string(value);
    } else if (key == "forward_to_self") {
      if (value != "true" && value != "false") return std::nullopt;
      forward = value == "true";
    } else if (key == "source") {
      if (value != "clear" && value != "compact") return std::nullopt;
      source = std::string(value);
    }
  }
  if (!uuid || !forward || !source) return std::nullopt;
  return FireEchoCommuneNow{*uuid, *forward, *source};
}

}  // namespace yav::wrapper
