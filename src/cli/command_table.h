// The building blocks of the command tables: a field binds one member of a parsed record to
// one command-line argument; a table binds a record to its command's name, about text and
// fields. The value kind and whether a field is required follow from the member's type.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "cli/grammar.h"

namespace yav::cli {

/// What a member type means on the command line.
template <class M>
struct FieldTraits;

template <>
struct FieldTraits<std::string> {
  static constexpr ValueKind kind = ValueKind::Text;
  static constexpr bool optional = false;
};
template <>
struct FieldTraits<std::optional<std::string>> {
  static constexpr ValueKind kind = ValueKind::Text;
  static constexpr bool optional = true;
};
template <>
struct FieldTraits<std::uint64_t> {
  static constexpr ValueKind kind = ValueKind::Unsigned64;
  static constexpr bool optional = false;
};
template <>
struct FieldTraits<std::optional<std::uint64_t>> {
  static constexpr ValueKind kind = ValueKind::Unsigned64;
  static constexpr bool optional = true;
};
template <>
struct FieldTraits<std::uint32_t> {
  static constexpr ValueKind kind = ValueKind::Unsigned32;
  static constexpr bool optional = false;
};
template <>
struct FieldTraits<std::optional<std::filesystem::path>> {
  static constexpr ValueKind kind = ValueKind::Path;
  static constexpr bool optional = true;
};
template <>
struct FieldTraits<std::vector<std::string>> {
  static constexpr ValueKind kind = ValueKind::Text;
  static constexpr bool optional = true;
};
template <>
struct FieldTraits<bool> {
  static constexpr ValueKind kind = ValueKind::None;
  static constexpr bool optional = true;
};

/// One member of record `T` bound to one argument. The setters return a changed copy, so a
/// table reads as one expression per field.
template <class T, class M>
struct Field {
  using Record = T;
  using Member = M;
  M T::*member;
  ArgSpec arg;

  /// The help text shown beside the argument.
  constexpr Field help(std::string_view text) const {
    Field copy = *this;
    copy.arg.help = text;
    return copy;
  }
  /// The value taken, and shown, when the argument is not given; it makes the field optional.
  constexpr Field defaults(std::string_view text) const {
    Field copy = *this;
    copy.arg.default_text = text;
    copy.arg.required = false;
    return copy;
  }
  /// A one-letter name besides the long one.
  constexpr Field short_name(char letter) const {
    Field copy = *this;
    copy.arg.short_name = letter;
    return copy;
  }
  /// An argument that may not be given together with this one.
  constexpr Field excludes(std::string_view other_id) const {
    Field copy = *this;
    copy.arg.excludes = other_id;
    return copy;
  }
};

namespace detail {
template <class T, class M>
constexpr Field<T, M> make_field(M T::*member, std::string_view id, ArgForm form) {
  using Traits = FieldTraits<M>;
  Field<T, M> field{member, ArgSpec{}};
  field.arg.id = id;
  field.arg.form = form;
  field.arg.kind = Traits::kind;
  field.arg.required = !Traits::optional;
  return field;
}
}  // namespace detail

/// A positional argument; a list member makes it the trailing list.
template <class T, class M>
constexpr Field<T, M> positional(M T::*member, std::string_view id) {
  static_assert(!std::is_same_v<M, bool>, "a flag cannot be positional");
  constexpr bool list = std::is_same_v<M, std::vector<std::string>>;
  return detail::make_field(member, id, list ? ArgForm::List : ArgForm::Positional);
}

/// An option `--id <ID>` taking one value.
template <class T, class M>
constexpr Field<T, M> option(M T::*member, std::string_view id) {
  static_assert(!std::is_same_v<M, bool> && !std::is_same_v<M, std::vector<std::string>>,
                "an option takes exactly one value");
  return detail::make_field(member, id, ArgForm::Option);
}

/// A flag `--id`, true when given.
template <class T>
constexpr Field<T, bool> flag(bool T::*member, std::string_view id) {
  return detail::make_field(member, id, ArgForm::Flag);
}

/// The table of one command: record `T`, its word, about text, visibility and fields.
template <class T, class... Fields>
struct CommandTable {
  using Record = T;
  std::string_view name;
  std::string_view about;
  bool hidden = false;
  std::string_view hidden_alias;
  std::tuple<Fields...> fields;

  /// The same table, left out of the parent's help listing.
  constexpr CommandTable hide() const {
    CommandTable copy = *this;
    copy.hidden = true;
    return copy;
  }
  /// The same table with a further word that is never shown.
  constexpr CommandTable alias(std::string_view word) const {
    CommandTable copy = *this;
    copy.hidden_alias = word;
    return copy;
  }
};

/// Starts the table of record `T`.
template <class T, class... Fields>
constexpr CommandTable<T, Fields...> command(std::string_view name, std::string_view about,
                                             Fields... fields) {
  static_assert((std::is_same_v<typename Fields::Record, T> && ...),
                "every field must belong to the table's record");
  return CommandTable<T, Fields...>{name, about, false, {}, std::tuple<Fields...>{fields...}};
}

/// Tag that selects the table of one record in the overload set `table(Of<T>)`.
template <class T>
struct Of {};

}  // namespace yav::cli
