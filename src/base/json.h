// JSON on nlohmann::ordered_json: strict typed reading, the compact and two-space writers,
// and a comparison that ignores key order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace yav::base {

/// Every JSON value of the program keeps its keys in insertion order.
using Json = nlohmann::ordered_json;

/// The deepest nesting of arrays and objects that the readers accept and the writers
/// write; far beyond any record of the program, near enough to keep every walk cheap.
inline constexpr std::size_t kMaxJsonDepth = 512;

/// Why a text did not read as JSON or as the expected record.
struct JsonError {
  std::string message;
};

/// A parsed JSON text that remembers which keys occurred more than once in each object,
/// so that a typed reader can refuse a repeated known key and still skip repeated unknown
/// ones. Of a repeated key the last value is kept.
class JsonDocument {
 public:
  JsonDocument(JsonDocument&&) = default;
  JsonDocument& operator=(JsonDocument&&) = default;
  // A copy would give its objects new identities and lose the record of repeated keys.
  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;

  /// Parses exactly one JSON value; JSON white space may stand around it, nothing else.
  /// Nesting deeper than `kMaxJsonDepth` is refused.
  static tl::expected<JsonDocument, JsonError> parse(std::string_view text);

  const Json& root() const { return root_; }

  /// True when `key` occurred more than once in `object`, an object inside this document.
  bool repeated(const Json& object, std::string_view key) const;

 private:
  JsonDocument() = default;
  Json root_;
  // Objects are identified by their heap-allocated member map, which stays put when the
  // document is moved.
  std::set<std::pair<const void*, std::string>, std::less<>> repeated_;
};

/// Parses one JSON value leniently (a repeated key keeps its last value); nesting deeper
/// than `kMaxJsonDepth` is refused.
tl::expected<Json, JsonError> parse_json(std::string_view text);

/// Reads the members of one object by name for a typed record. The first failure (not an
/// object, a missing required key, a repeated known key, a value of the wrong kind) sticks:
/// later calls return defaults and `finish` reports it. Keys never asked for are skipped.
class ObjectReader {
 public:
  /// `doc` (may be null) tells about repeated keys; `what` names the record in errors.
  ObjectReader(const Json& value, const JsonDocument* doc, std::string_view what);

  /// The member, or null (recording a failure) when it is missing or repeated.
  const Json* required(std::string_view key);
  /// The member, or null when it is missing; a repeated key records a failure.
  const Json* optional(std::string_view key);

  /// A required JSON string.
  std::string required_string(std::string_view key);
  /// Missing or null: none; otherwise a JSON string.
  std::optional<std::string> optional_string(std::string_view key);
  /// Missing or null: none; otherwise a JSON integer from 0 to 4294967295.
  std::optional<std::uint32_t> optional_u32(std::string_view key);

  /// Records a failure of `key` (ignored when one is already recorded).
  void fail(std::string_view key, std::string_view problem);

  bool ok() const { return !error_.has_value(); }
  /// Success, or the first failure recorded.
  tl::expected<void, JsonError> finish() const;

 private:
  const Json* value_;
  const JsonDocument* doc_;
  std::string what_;
  std::optional<JsonError> error_;
};

/// A JSON integer from 0 to 4294967295 (no sign, fraction or exponent); none otherwise.
std::optional<std::uint32_t> json_as_u32(const Json& value);

/// One line with no blank between tokens. Only `"`, `\` and control characters below 0x20
/// are escaped (\b \t \n \f \r, else \u00xx in lower case); non-ASCII stays UTF-8.
/// Invalid UTF-8 inside strings is replaced by U+FFFD. A container nested deeper than
/// `kMaxJsonDepth` is written as null, so that what is written can be read back.
std::string dump_compact(const Json& value);

/// Two-space indentation, `"key": value`, `[]` and `{}` for empty containers, the same
/// escapes and depth limit as `dump_compact`, no line break at the end.
std::string dump_pretty(const Json& value);

/// Deep equality in which the order of object keys does not matter (array order does).
bool json_equal_ignoring_order(const Json& a, const Json& b);

}  // namespace yav::base
