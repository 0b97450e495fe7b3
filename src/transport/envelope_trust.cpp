#include "transport/envelope_trust.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/event_escape.h"
#include "base/perch_id.h"

namespace yav::transport {
namespace {

constexpr std::string_view kOpen = "<EVENT ";
constexpr std::string_view kClose = "</EVENT>";

struct Attribute {
  std::string_view name;
  std::string_view value;  // still escaped
};

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The attributes of an opening tag (the text after `<EVENT`, up to its `>`) written as the
// composers write them: blanks, then `name="value"`, again and again. None for anything else,
// and for a name given twice (readers differ on which of the two they take).
std::optional<std::vector<Attribute>> read_attributes(std::string_view tag) {
  if (tag.find('<') != std::string_view::npos) return std::nullopt;
  std::vector<Attribute> attributes;
  std::size_t at = 0;
  while (at < tag.size()) {
    if (tag[at] != ' ') return std::nullopt;
    while (at < tag.size() && tag[at] == ' ') ++at;
    if (at == tag.size()) break;
    const std::size_t eq = tag.find('=', at);
    if (eq == std::string_view::npos || eq == at) return std::nullopt;
    const std::string_view name = tag.substr(at, eq - at);
    if (!std::all_of(name.begin(), name.end(), name_char)) return std::nullopt;
    if (eq + 1 >= tag.size() || tag[eq + 1] != '"') return std::nullopt;
    const std::size_t close = tag.find('"', eq + 2);
    if (close == std::string_view::npos) return std::nullopt;
    for (const auto& seen : attributes) {
      if (seen.name == name) return std::nullopt;
    }
    attributes.push_back({name, tag.substr(eq + 2, close - eq - 2)});
    at = close + 1;
  }
  return attributes;
}

// A body as the composers escape it: `<` and `>` only inside `<br>`.
bool escaped_body(std::string_view body) {
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body.substr(i, base::kLineBreak.size()) == base::kLineBreak) {
      i += base::kLineBreak.size() - 1;
    } else if (body[i] == '<' || body[i] == '>') {
      return false;
    }
  }
  return true;
}

bool may_name_itself(std::string_view listener, std::string_view sender, std::string_view from) {
  if (!sender.empty()) return from == base::event_attr_escape(sender);
  if (from == listener) return true;
  const auto self = base::inferred_parent(listener);
  return base::classify(listener) == base::PerchKind::Psyche && self && from == *self;
}

}  // namespace

bool envelope_passes_verbatim(std::string_view listener, std::string_view sender,
                              std::string_view message) {
  if (!message.starts_with(kOpen) || !message.ends_with(kClose)) return false;
  const std::size_t gt = message.find('>');
  // The tag's `>` may be the closer's own: then there is no body, and no envelope.
  if (gt + 1 + kClose.size() > message.size()) return false;
  const std::size_t tag_start = kOpen.size() - 1;  // from the blank after `<EVENT`
  const auto attributes = read_attributes(message.substr(tag_start, gt - tag_start));
  if (!attributes || attributes->empty() || attributes->front().name != "type") return false;
  const std::string_view type = attributes->front().value;
  const bool to_psyche = base::classify(listener) == base::PerchKind::Psyche;
  if (type == "init_signoff") {
    if (!to_psyche) return false;
  } else if (type != "commune" && type != "echo_commune" && type != "file_drop" &&
             type != "latent signoff") {
    return false;
  }
  // A drop announcement makes the wrapper read and act on a file: only the Psyche's own
  // Self announces one, under its own id. An anonymous one may come from anybody.
  if (type == "file_drop") {
    const auto self = base::inferred_parent(listener);
    if (!to_psyche || !self || sender != *self) return false;
  }
  for (const auto& a : *attributes) {
    if (a.name == "from" && !may_name_itself(listener, sender, a.value)) return false;
  }
  if (type == "init_signoff") return true;
  return escaped_body(message.substr(gt + 1, message.size() - gt - 1 - kClose.size()));
}

}  // namespace yav::transport
