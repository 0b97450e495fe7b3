/*
 * Turns the level-by-level parse result into the typed command records. extract_variant picks the
 * alternative whose table name equals the stored subcommand word and runs extract_record on the
 * nested matches. extract_record fills each field by moving values out of the matches, so the
 * matches are consumed. Live recurses into extract_variant, which gives one extract step per
 * command level. Every failure carries the root's usage line, whatever level it arose on.
 */
#include "cli/extract.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <variant>

#include "cli/command_tables.h"
#include "cli/command_tree.h"
#include "cli/help.h"
#include "cli/match.h"

namespace yav::cli {
namespace {

ParseOutcome conversion_failure(OutcomeKind kind, std::string_view message) {
  return failure(kind, message, usage_line(command_tree(), kRootName));
}

ParseOutcome missing(std::string_view id) {
  return conversion_failure(
      OutcomeKind::MissingRequired,
      fmt::format("the following required argument was not provided: {}", id));
}

// A value of another kind than its field's is a defect of the definitions: std::get throws.
template <class M>
M take_one(StoredValue& value) {
  if constexpr (std::is_same_v<M, std::filesystem::path>) {
    return std::move(std::get<std::filesystem::path>(value));
  } else {
    return std::move(std::get<M>(value));
  }
}

// Moves one field's value out of `matches`; false (with `failed` set) when it is missing.
template <class T, class M>
bool extract_field(T& record, const Field<T, M>& field, Matches& matches,
                   std::optional<ParseOutcome>& failed) {
  const std::string_view id = field.arg.id;
  M& target = record.*field.member;
  // Flags are looked up in the flags map, which the parse fills for every flag of the command, so
  // a missing entry arises only when the tables and the record disagree.
  if constexpr (std::is_same_v<M, bool>) {
    const auto found = matches.flags.find(id);
    if (found == matches.flags.end()) {
      failed = missing(id);
      return false;
    }
    target = found->second;
  } else {
    const auto found = matches.values.find(id);
    // An id that is present but holds no values counts as absent.
    const bool present = found != matches.values.end() && !found->second.empty();
    if constexpr (std::is_same_v<M, std::vector<std::string>>) {
      if (present) {
        // Every stored word of a list is moved over in order; an absent list leaves the field
        // empty instead of failing.
        for (StoredValue& value : found->second) target.push_back(take_one<std::string>(value));
      }
    } else if constexpr (FieldTraits<M>::optional) {
      // Optional fields take only the first stored value: `reply_to` stored as ["gamma"] becomes
      // Some("gamma"), and an absent id leaves the field empty.
      if (present) target = take_one<typename M::value_type>(found->second.front());
    } else {
      if (!present) {
        failed = missing(id);
        return false;
      }
      target = take_one<M>(found->second.front());
    }
  }
  return true;
}

// Declared ahead because extract_record<Live> and extract_variant call each other.
template <class Variant>
tl::expected<Variant, ParseOutcome> extract_variant(Matches& matches);

template <class T>
tl::expected<T, ParseOutcome> extract_record(Matches& matches) {
  if constexpr (std::is_same_v<T, Live>) {
    return extract_variant<LiveCommands>(matches).map(
        [](LiveCommands sub) { return Live{std::move(sub)}; });
  } else {
    T record{};
    std::optional<ParseOutcome> failed;
    std::apply(
        [&](const auto&... field) {
          // The && fold stops at the first field that fails, so later fields stay untouched and
          // `failed` names only the first missing id.
          static_cast<void>((extract_field(record, field, matches, failed) && ...));
        },
        table(Of<T>{}).fields);
    if (failed) return tl::unexpected(std::move(*failed));
    return record;
  }
}

// The chosen subcommand's word picks the first alternative whose table has that word.
template <class Variant>
tl::expected<Variant, ParseOutcome> extract_variant(Matches& matches) {
  if (matches.subcommand.empty() || !matches.subcommand_matches) {
    return tl::unexpected(conversion_failure(OutcomeKind::MissingSubcommand,
                                             "a subcommand is required but one was not provided"));
  }
  std::optional<tl::expected<Variant, ParseOutcome>> result;
  auto try_alternative = [&]<std::size_t I>() {
    using Alternative = std::variant_alternative_t<I, Variant>;
    // Once an alternative has matched, the later ones are skipped, so the first alternative
    // carrying the word wins.
    if (result || table(Of<Alternative>{}).name != matches.subcommand) return;
    result = extract_record<Alternative>(*matches.subcommand_matches).map([](Alternative record) {
      return Variant{std::move(record)};
    });
  };
  // This immediately invoked lambda expands try_alternative over every index of the variant, in
  // order.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (try_alternative.template operator()<I>(), ...);
  }
  (std::make_index_sequence<std::variant_size_v<Variant>>{});
  if (!result) {
    return tl::unexpected(conversion_failure(
        OutcomeKind::UnrecognizedSubcommand,
        fmt::format("the subcommand '{}' wasn't recognized", matches.subcommand)));
  }
  return std::move(*result);
}

}  // namespace

tl::expected<Cli, ParseOutcome> extract_cli(Matches&& matches) {
  return extract_variant<Commands>(matches).map(
      [](Commands command) { return Cli{std::move(command)}; });
}

}  // namespace yav::cli
