/*
 * Renders parsed command records as one-line debug text. The public diagnostic_text overloads
 * visit the variant and pass the held record to record_text. record_text reads the record's name
 * and field list from its table and formats each field with the value_text overload for that
 * field's type. A nested LiveCommands goes back through diagnostic_text.
 */
#include "cli/diagnostic_text.h"

#include <fmt/format.h>

#include "base/debug_text.h"
#include "cli/command_tables.h"
#include "platform/utf8_path.h"

namespace yav::cli {
namespace {

std::string value_text(const std::string& value) {
  return base::debug_quoted(value);
}
std::string value_text(const std::filesystem::path& value) {
  return base::debug_quoted(platform::utf8_of(value));
}
std::string value_text(bool value) {
  return value ? "true" : "false";
}
std::string value_text(std::uint64_t value) {
  return std::to_string(value);
}
std::string value_text(std::uint32_t value) {
  return std::to_string(value);
}
std::string value_text(const LiveCommands& value) {
  return diagnostic_text(value);
}

template <class V>
std::string value_text(const std::optional<V>& value) {
  // An engaged optional formats its content with the matching overload, so an optional text
  // "gamma" becomes Some("gamma") and an empty one becomes None.
  return value ? fmt::format("Some({})", value_text(*value)) : "None";
}

std::string value_text(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    // A separator goes only between items, so an empty list is "[]" and a single item has no
    // trailing comma.
    if (i > 0) out += ", ";
    out += base::debug_quoted(values[i]);
  }
  return out + "]";
}

// The record's type name is its word in capitalised words: "_echo-commune" is EchoCommune.
std::string record_name(std::string_view word) {
  std::string name;
  bool capital = true;
  // Each '-' or '_' is dropped and capitalises the letter after it; the first letter is
  // capitalised too because capital starts true.
  for (char c : word) {
    if (c == '-' || c == '_') {
      capital = true;
    } else {
      name += capital ? static_cast<char>(c - 'a' + 'A') : c;
      capital = false;
    }
  }
  return name;
}

template <class T>
std::string record_text(const T& record) {
  constexpr auto record_table = table(Of<T>{});
  std::string fields;
  // Live is formatted by hand: its command field holds a LiveCommands variant, which is rendered
  // through the overload that visits it.
  if constexpr (std::is_same_v<T, Live>) {
    fields = "command: " + value_text(record.command);
  } else {
    // The fold appends fields in table order and puts ", " before every field but the first, as in
    // `target: "alpha", deferred: true`.
    std::apply(
        [&](const auto&... field) {
          ((fields += fmt::format("{}{}: {}", fields.empty() ? "" : ", ", field.arg.id,
                                  value_text(record.*field.member))),
           ...);
        },
        record_table.fields);
  }
  const std::string name = record_name(record_table.name);
  // Doubled braces are literal in fmt, so the result reads `Name { fields }`.
  return fields.empty() ? name : fmt::format("{} {{ {} }}", name, fields);
}

}  // namespace

std::string diagnostic_text(const Cli& cli) {
  return fmt::format("Cli {{ command: {} }}", diagnostic_text(cli.command));
}

std::string diagnostic_text(const Commands& command) {
  return std::visit([](const auto& record) { return record_text(record); }, command);
}

std::string diagnostic_text(const LiveCommands& command) {
  return std::visit([](const auto& record) { return record_text(record); }, command);
}

}  // namespace yav::cli
