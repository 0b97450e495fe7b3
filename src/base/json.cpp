/*
 * Parses JSON through a SAX builder that assembles the tree itself and records, for each object,
 * the keys that occurred more than once, keyed by the address of the object's member map.
 * JsonDocument keeps that record with the root, and parse_json drops it. ObjectReader reads typed
 * members with a sticky first error and consults the document's record only for the keys it asks
 * for. The writers null out containers past kMaxJsonDepth so that their output can always be
 * parsed back, and json_equal_ignoring_order compares recursively, matching object members by key.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <vector>

namespace yav::base {
namespace {

// The identity is the address of the member container, not of the Json, because the Json value
// itself moves when it is placed into its parent while its member storage stays where it is.
const void* object_identity(const Json& object) {
  return &object.get_ref<const Json::object_t&>();
}

using RepeatedKeys = std::set<std::pair<const void*, std::string>, std::less<>>;

// Builds the DOM itself so that it sees every key of every object, including the ones that
// the usual DOM builder silently overwrites. A container is assembled off to the side and
// moved into its parent only once it is complete, so each object keeps the address of its
// member map from then on, and nothing already built is copied again: the work stays
// linear in the size of the text, whatever the nesting.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool v) { return place(Json(v)); }
  bool number_integer(number_integer_t v) { return place(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return place(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return place(Json(v)); }
  bool string(string_t& v) { return place(Json(std::move(v))); }
  bool binary(binary_t&) { return fail_with("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(true); }
  bool key(string_t& k) {
    Frame& top = stack_.back();
    // The key event arrives before its value, so the repeat is recorded here and place later
    // stores the value under top.key.
    if (top.index.count(k) > 0) top.repeated.push_back(k);
    top.key = std::move(k);
    return true;
  }
  bool end_object() {
    Frame top = std::move(stack_.back());
    stack_.pop_back();
    Json object = Json::object();
    auto& members = object.get_ref<Json::object_t&>();
    members.reserve(top.members.size());
    // The vector's own emplace_back: the map's insert would search every earlier key.
    for (auto& [k, v] : top.members) members.emplace_back(std::move(k), std::move(v));
    // The identity is taken before place moves the object into its parent; a move keeps the member
    // map's address, so the recorded pair stays valid.
    for (auto& k : top.repeated) repeated.emplace(object_identity(object), std::move(k));
    return place(std::move(object));
  }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() {
    Json array = std::move(stack_.back().array);
    stack_.pop_back();
    return place(std::move(array));
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail_with(e.what());
  }

  Json root;
  std::string error;
  // Objects with repeated keys, by the address of their member map.
  RepeatedKeys repeated;

 private:
  struct Frame {
    bool object = false;
    std::vector<std::pair<std::string, Json>> members;
    std::unordered_map<std::string, std::size_t> index;
    std::vector<std::string> repeated;
    std::string key;
    Json array;
  };

  bool open(bool object) {
    // The stack holds one frame per open container, so with kMaxJsonDepth at 512 the 512th nested
    // container opens and the 513th fails, the same count json_depth gives.
    if (stack_.size() >= kMaxJsonDepth) {
      return fail_with(fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth));
    }
    Frame frame;
    frame.object = object;
    if (!object) frame.array = Json::array();
    stack_.push_back(std::move(frame));
    return true;
  }

  bool place(Json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return true;
    }
    Frame& top = stack_.back();
    if (!top.object) {
      top.array.push_back(std::move(value));
      return true;
    }
    // The index keeps the key's first position: for {"a":1,"b":2,"a":3} the members become a:3,
    // b:2, so a repeated key keeps its first place and its last value.
    auto [at, fresh] = top.index.try_emplace(top.key, top.members.size());
    if (fresh) {
      top.members.emplace_back(std::move(top.key), std::move(value));
    } else {
      // The earlier value stays alive until the parse ends, so that no later object can
      // take over the address under which its repeated keys are recorded.
      std::swap(top.members[at->second].second, value);
      replaced_.push_back(std::move(value));
    }
    return true;
  }
  bool fail_with(std::string message) {
    error = std::move(message);
    return false;
  }

  std::vector<Frame> stack_;
  std::vector<Json> replaced_;
};

// The nesting depth of `value`: 0 for a scalar, 1 for a flat container. Iterative, so that
// it is safe on any value.
std::size_t json_depth(const Json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> todo{{&value, 0}};
  while (!todo.empty()) {
    auto [at, depth] = todo.back();
    todo.pop_back();
    if (!at->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    // Children are counted one level deeper than their container, so [[1]] gives 2: the outer
    // array at 1, the inner at 2, and the scalar adds nothing.
    for (const auto& child : *at) todo.emplace_back(&child, depth + 1);
  }
  return deepest;
}

// A copy of `value` in which every container that would sit deeper than `room` levels is
// null. Recurses at most `room` levels.
Json cut_to_depth(const Json& value, std::size_t room) {
  if (!value.is_structured()) return value;
  // With no room left, a container becomes null while scalars pass through unchanged; room counts
  // the levels still allowed, starting at kMaxJsonDepth.
  if (room == 0) return nullptr;
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& child : value) out.push_back(cut_to_depth(child, room - 1));
    return out;
  }
  Json out = Json::object();
  for (const auto& [k, child] : value.items()) out[k] = cut_to_depth(child, room - 1);
  return out;
}

std::string dump_within_limit(const Json& value, int indent) {
  // The common case dumps the value directly, with no copy; replace turns invalid UTF-8 in strings
  // into U+FFFD instead of throwing.
  if (json_depth(value) <= kMaxJsonDepth) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
  }
  return cut_to_depth(value, kMaxJsonDepth)
      .dump(indent, ' ', false, Json::error_handler_t::replace);
}

tl::expected<StrictBuilder, JsonError> build(std::string_view text) {
  StrictBuilder builder;
  bool ok = false;
  try {
    // Strict mode makes anything but white space after the single value an error.
    ok = Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(JsonError{e.what()});
  }
  if (!ok) {
    // When the builder stopped with no message of its own, a generic one is used.
    return tl::unexpected(
        JsonError{builder.error.empty() ? std::string("invalid JSON") : builder.error});
  }
  return builder;
}

}  // namespace

tl::expected<JsonDocument, JsonError> JsonDocument::parse(std::string_view text) {
  auto built = build(text);
  if (!built) return tl::unexpected(built.error());
  JsonDocument doc;
  // The root is moved, which keeps every member map's address, so the recorded identities still
  // match objects inside doc.
  doc.repeated_ = std::move(built->repeated);
  doc.root_ = std::move(built->root);
  return doc;
}

bool JsonDocument::repeated(const Json& object, std::string_view key) const {
  if (!object.is_object()) return false;
  return repeated_.count(std::make_pair(object_identity(object), std::string(key))) > 0;
}

tl::expected<Json, JsonError> parse_json(std::string_view text) {
  auto built = build(text);
  if (!built) return tl::unexpected(built.error());
  return std::move(built->root);
}

ObjectReader::ObjectReader(const Json& value, const JsonDocument* doc, std::string_view what)
    : value_(&value), doc_(doc), what_(what) {
  // The error is set here, so every later call returns null or a default and finish reports this
  // first failure.
  if (!value.is_object()) {
    error_ =
        JsonError{fmt::format("{}: expected a JSON object, found {}", what_, value.type_name())};
  }
}

const Json* ObjectReader::optional(std::string_view key) {
  if (error_) return nullptr;
  auto it = value_->find(std::string(key));
  if (it == value_->end()) return nullptr;
  // A repeated key fails only when it is asked for, so repeated unknown keys pass; without a
  // document no repeat can be detected.
  if (doc_ != nullptr && doc_->repeated(*value_, key)) {
    fail(key, "duplicate key");
    return nullptr;
  }
  return &*it;
}

const Json* ObjectReader::required(std::string_view key) {
  if (error_) return nullptr;
  // For a repeated key, optional has already recorded "duplicate key", and fail keeps that first
  // message over "missing key".
  const Json* found = optional(key);
  if (found == nullptr) fail(key, "missing key");
  return found;
}

std::string ObjectReader::required_string(std::string_view key) {
  const Json* v = required(key);
  if (v == nullptr) return {};
  if (!v->is_string()) {
    fail(key, fmt::format("expected a string, found {}", v->type_name()));
    return {};
  }
  return v->get<std::string>();
}

std::optional<std::string> ObjectReader::optional_string(std::string_view key) {
  const Json* v = optional(key);
  // JSON null is read the same as a missing key.
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    fail(key, fmt::format("expected a string or null, found {}", v->type_name()));
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<std::uint32_t> ObjectReader::optional_u32(std::string_view key) {
  const Json* v = optional(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  auto n = json_as_u32(*v);
  if (!n) fail(key, "expected an integer from 0 to 4294967295 or null");
  return n;
}

void ObjectReader::fail(std::string_view key, std::string_view problem) {
  if (error_) return;
  error_ = JsonError{fmt::format("{}: key \"{}\": {}", what_, key, problem)};
}

tl::expected<void, JsonError> ObjectReader::finish() const {
  if (error_) return tl::unexpected(*error_);
  return {};
}

std::optional<std::uint32_t> json_as_u32(const Json& value) {
  // The parser stores non-negative integers as unsigned, negative ones as signed and anything with
  // a fraction or exponent as float, so only the first kind passes; 4294967296 then fails the
  // range check below.
  if (!value.is_number_unsigned()) return std::nullopt;
  auto n = value.get<Json::number_unsigned_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::string dump_compact(const Json& value) {
  return dump_within_limit(value, -1);
}

std::string dump_pretty(const Json& value) {
  return dump_within_limit(value, 2);
}

bool json_equal_ignoring_order(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    // Equal sizes plus every key of a found in b, with equal values, suffice because keys within
    // one parsed object are unique.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto it = b.find(key);
      if (it == b.end() || !json_equal_ignoring_order(value, *it)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal_ignoring_order(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace yav::base
