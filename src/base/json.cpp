#include "base/json.h"

#include <fmt/format.h>

#include <limits>
#include <variant>
#include <vector>

namespace yav::base {
namespace {

const void* object_identity(const Json& object) {
  return &object.get_ref<const Json::object_t&>();
}

// Builds the DOM itself so that it sees every key of every object, including the ones that
// the usual DOM builder silently overwrites.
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

  bool start_object(std::size_t) {
    open(Json::object());
    return true;
  }
  bool key(string_t& k) {
    if (!seen_.back().insert(k).second) repeated_paths_.emplace_back(steps_, k);
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    close();
    return true;
  }
  bool start_array(std::size_t) {
    open(Json::array());
    return true;
  }
  bool end_array() {
    close();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail_with(e.what());
  }

  // Identities of the objects with repeated keys, taken once the tree no longer changes
  // (while it is built, a growing parent may copy its members elsewhere).
  std::set<std::pair<const void*, std::string>, std::less<>> repeated() const {
    std::set<std::pair<const void*, std::string>, std::less<>> out;
    for (const auto& [steps, key] : repeated_paths_) {
      const Json* at = &root;
      for (const auto& step : steps) {
        if (const auto* k = std::get_if<std::string>(&step)) {
          at = &at->at(*k);
        } else {
          at = &at->at(std::get<std::size_t>(step));
        }
      }
      out.emplace(object_identity(*at), key);
    }
    return out;
  }

  Json root;
  std::string error;

 private:
  // How a container is reached from its parent: by key or by index.
  using Step = std::variant<std::string, std::size_t>;

  void open(Json container) {
    if (!stack_.empty()) {
      const Json& top = *stack_.back();
      steps_.push_back(top.is_array() ? Step(top.size()) : Step(key_));
    }
    stack_.push_back(place_slot(std::move(container)));
    seen_.emplace_back();
  }
  void close() {
    stack_.pop_back();
    seen_.pop_back();
    if (!steps_.empty() && steps_.size() >= stack_.size()) steps_.pop_back();
  }

  bool place(Json value) {
    place_slot(std::move(value));
    return true;
  }
  // Pointers on the stack stay valid: a container only grows after its open child ends.
  Json* place_slot(Json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    Json& slot = top[key_];
    slot = std::move(value);
    return &slot;
  }
  bool fail_with(std::string message) {
    error = std::move(message);
    return false;
  }

  std::vector<Json*> stack_;
  std::vector<Step> steps_;  // one per open container below the root
  std::vector<std::pair<std::vector<Step>, std::string>> repeated_paths_;
  std::vector<std::set<std::string>> seen_;
  std::string key_;
};

}  // namespace

tl::expected<JsonDocument, JsonError> JsonDocument::parse(std::string_view text) {
  StrictBuilder builder;
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(JsonError{e.what()});
  }
  if (!ok) {
    return tl::unexpected(
        JsonError{builder.error.empty() ? std::string("invalid JSON") : builder.error});
  }
  JsonDocument doc;
  doc.repeated_ = builder.repeated();
  doc.root_ = std::move(builder.root);
  return doc;
}

bool JsonDocument::repeated(const Json& object, std::string_view key) const {
  if (!object.is_object()) return false;
  return repeated_.count(std::make_pair(object_identity(object), std::string(key))) > 0;
}

tl::expected<Json, JsonError> parse_json(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(JsonError{e.what()});
  }
}

ObjectReader::ObjectReader(const Json& value, const JsonDocument* doc, std::string_view what)
    : value_(&value), doc_(doc), what_(what) {
  if (!value.is_object()) {
    error_ =
        JsonError{fmt::format("{}: expected a JSON object, found {}", what_, value.type_name())};
  }
}

const Json* ObjectReader::optional(std::string_view key) {
  if (error_) return nullptr;
  auto it = value_->find(std::string(key));
  if (it == value_->end()) return nullptr;
  if (doc_ != nullptr && doc_->repeated(*value_, key)) {
    fail(key, "duplicate key");
    return nullptr;
  }
  return &*it;
}

const Json* ObjectReader::required(std::string_view key) {
  if (error_) return nullptr;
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
  if (!value.is_number_unsigned()) return std::nullopt;
  auto n = value.get<Json::number_unsigned_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

bool json_equal_ignoring_order(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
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
