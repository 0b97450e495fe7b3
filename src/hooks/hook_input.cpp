/*
 * Reads the hook's JSON input from standard input and picks out only the requested top-level text
 * keys and boolean flags. `read_hook_input` caps the size and checks UTF-8; its result goes to
 * `read_hook_fields`. That function scans the input with an nlohmann SAX handler, `FieldReader`,
 * which writes matches straight into a `HookFields`. Any structural problem marks the result
 * malformed and empties it, so every `HookFields` accessor checks `malformed` first and then
 * returns nothing.
 */
#include "hooks/hook_input.h"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "base/utf8.h"
#include "platform/file_io.h"

namespace yav::hooks {

std::string read_hook_input() {
  std::string text;
  char buf[65536];
  for (;;) {
    // A failed read (none) or end of input (zero) ends the loop, and what was read before a
    // failure is kept.
    const auto n = platform::read_some(0, buf, sizeof buf);
    if (!n || *n == 0) break;
    // Going over the cap discards everything read so far: with a 64 MiB cap of 67108864 bytes, a
    // read that would bring the total to 67108865 returns an empty string.
    if (text.size() + *n > kMaxHookInput) return {};
    text.append(buf, *n);
  }
  // Invalid UTF-8 becomes empty input, which `read_hook_fields` reports as empty rather than
  // malformed.
  if (!base::is_valid_utf8(text)) text.clear();
  return text;
}

std::optional<std::string> HookFields::get(std::string_view key) const {
  if (malformed) return std::nullopt;
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> HookFields::get_nonempty(std::string_view key) const {
  auto v = get(key);
  // A key that is present but holds an empty text counts as absent here; absent and malformed
  // cases are already none from `get`.
  if (v && v->empty()) return std::nullopt;
  return v;
}

bool HookFields::flag(std::string_view key) const {
  return !malformed && flags_set.find(key) != flags_set.end();
}

namespace {

// Walks the document without building it, keeping only the asked-for top-level texts.
class FieldReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  FieldReader(std::initializer_list<std::string_view> keys,
              std::initializer_list<std::string_view> flags, HookFields& out)
      : keys_(keys), flags_(flags), out_(out) {}

  // A null goes to `scalar` with neither `other` nor text. For a wanted text key that erases its
  // value, and for a flag it unsets the flag.
  bool null() override { return scalar(false, nullptr); }
  bool boolean(bool value) override {
    // A boolean under a flag key at the top level sets or unsets that flag. A flag key that occurs
    // again is not treated as repeated, so its last value wins.
    if (depth_ == 1 && !flag_.empty()) {
      if (value) {
        out_.flags_set.insert(flag_);
      } else {
        out_.flags_set.erase(flag_);
      }
      flag_.clear();
      return true;
    }
    return scalar(true, nullptr);
  }
  bool number_integer(number_integer_t) override { return scalar(true, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(true, nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar(true, nullptr); }
  bool string(string_t& s) override { return scalar(false, &s); }
  bool binary(binary_t&) override { return scalar(true, nullptr); }
  // An object nested as a value counts as a non-text value, which marks a wanted key as the wrong
  // type. Raising the depth keeps its inner keys from matching.
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      root_is_object_ = true;
    } else {
      scalar(true, nullptr);
    }
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    // Returning false stops the parse, so `sax_parse` reports failure.
    if (depth_ == 0) return false;  // the root must be an object
    scalar(true, nullptr);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // Only keys at the top level are matched. Both names are reset at each top-level key so that the
  // next value is tied to this key alone.
  bool key(string_t& k) override {
    if (depth_ == 1) {
      current_.clear();
      flag_.clear();
      for (auto wanted : keys_) {
        if (k == wanted) current_ = k;
      }
      for (auto wanted : flags_) {
        if (k == wanted) flag_ = k;
      }
      // Only wanted text keys are tracked for duplicates; unwanted keys may repeat freely.
      if (!current_.empty() && !seen_.insert(current_).second) repeated_ = true;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool root_is_object() const { return root_is_object_; }
  bool repeated() const { return repeated_; }
  bool wrong_type() const { return wrong_type_; }

 private:
  // A value at the top level of the root object; `other` for anything but text or null.
  bool scalar(bool other, string_t* text) {
    // A value at depth zero means the root is a bare scalar, so the parse is stopped.
    if (depth_ == 0) return false;  // a root that is not an object
    if (depth_ == 1 && !flag_.empty()) {
      // A flag holding anything but a boolean is not set.
      out_.flags_set.erase(flag_);
      flag_.clear();
      return true;
    }
    // Values nested deeper, or under keys nobody asked for, are passed over.
    if (depth_ != 1 || current_.empty()) return true;
    if (other) {
      wrong_type_ = true;
    } else if (text) {
      out_.values[current_] = *text;
    } else {
      out_.values.erase(current_);
    }
    current_.clear();
    return true;
  }

  std::vector<std::string_view> keys_;
  std::vector<std::string_view> flags_;
  HookFields& out_;
  int depth_ = 0;
  bool root_is_object_ = false;
  bool repeated_ = false;
  bool wrong_type_ = false;
  std::string current_;
  std::string flag_;
  std::set<std::string> seen_;
};

}  // namespace

HookFields read_hook_fields(std::string_view input, std::initializer_list<std::string_view> keys,
                            std::initializer_list<std::string_view> flags) {
  HookFields fields;
  // Empty input gives fields that are empty but not malformed.
  if (input.empty()) return fields;
  FieldReader reader(keys, flags, fields);
  bool ok = false;
  try {
    // The final `true` is nlohmann's strict mode, so trailing content after the object also fails
    // the parse. Any exception it throws is treated as failure.
    ok = nlohmann::json::sax_parse(input, &reader, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  // The reader fills `fields` during the scan, so a failure found later must also clear the
  // partial values and flags.
  if (!ok || !reader.root_is_object() || reader.repeated() || reader.wrong_type()) {
    fields.malformed = true;
    fields.values.clear();
    fields.flags_set.clear();
  }
  return fields;
}

}  // namespace yav::hooks
