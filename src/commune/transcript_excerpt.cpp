#include "commune/transcript_excerpt.h"

#include <cerrno>
#include <deque>
#include <utility>

#include "base/json.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "platform/fd.h"
#include "platform/file_io.h"
#include "platform/safe_file.h"
#include "platform/utf8_path.h"

namespace yav::commune {

namespace {

using base::Json;

// The line's timestamp in whole seconds, when it has one that parses.
std::optional<std::int64_t> line_time(const Json& line) {
  auto it = line.find("timestamp");
  if (it == line.end() || !it->is_string()) return std::nullopt;
  return base::parse_rfc3339(it->get_ref<const std::string&>());
}

bool item_has_type(const Json& item, std::string_view type) {
  if (!item.is_object()) return false;
  auto it = item.find("type");
  return it != item.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

const Json* message_content(const Json& line) {
  auto message = line.find("message");
  if (message == line.end() || !message->is_object()) return nullptr;
  auto content = message->find("content");
  return content == message->end() ? nullptr : &*content;
}

bool conversational(const Json& line) {
  auto type = line.find("type");
  if (type == line.end() || !type->is_string()) return false;
  const std::string& kind = type->get_ref<const std::string&>();
  const Json* content = message_content(line);
  if (kind == "assistant") {
    if (content == nullptr || !content->is_array()) return false;
    for (const Json& item : *content) {
      if (item_has_type(item, "text") || item_has_type(item, "thinking")) return true;
    }
    return false;
  }
  if (kind == "user") {
    if (content == nullptr) return false;
    if (content->is_string() || content->is_object()) return true;
    if (!content->is_array()) return false;
    for (const Json& item : *content) {
      if (item_has_type(item, "tool_result")) return false;
    }
    return true;
  }
  return false;
}

// The line's timestamp when it is kept, else none.
std::optional<std::int64_t> kept_time(std::string_view text, std::int64_t cursor) {
  auto parsed = base::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto at = line_time(*parsed);
  if (!at || *at <= cursor) return std::nullopt;
  if (!conversational(*parsed)) return std::nullopt;
  return at;
}

struct HeldLine {
  std::string text;
  std::int64_t at = 0;
};

ExcerptError error_at(const std::filesystem::path& path, std::error_code error) {
  return ExcerptError{error, platform::utf8_of(path)};
}

}  // namespace

bool keep_line(std::string_view line, std::int64_t cursor) {
  return kept_time(line, cursor).has_value();
}

std::string ExcerptError::message() const { return path + ": " + code.message(); }

tl::expected<ExcerptCounts, ExcerptError> extract_excerpt(const std::filesystem::path& source,
                                                          const std::filesystem::path& destination,
                                                          std::int64_t cursor, std::uint64_t cap,
                                                          std::optional<std::int64_t> until) {
  // A transcript that is a pipe or device is refused rather than waited on.
  auto in = platform::open_regular_file(source, platform::Links::Follow);
  if (!in) return tl::unexpected(ExcerptError{in.error(), platform::utf8_of(source)});

  ExcerptCounts counts;
  std::deque<HeldLine> held;
  std::uint64_t total = 0;
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!base::is_valid_utf8(line)) {
      ++counts.unreadable;
      return;
    }
    auto at = kept_time(line, cursor);
    if (!at || (until && *at >= *until)) return;
    held.push_back(HeldLine{std::string(line), *at});
    total += line.size() + 1;
    // Only the newest lines within the cap are written: the oldest go as soon as they no
    // longer fit, so what is held never grows past the cap, however long the transcript.
    while (total > cap && !held.empty()) {
      const std::uint64_t size = held.front().text.size() + 1;
      total = size > total ? 0 : total - size;
      held.pop_front();
    }
  };

  // The line being read. A line longer than the cap could never be written, so once it has
  // grown past the cap the rest of it is passed over unread into memory: an endless line
  // costs the time to read it, not its size.
  std::string line;
  bool overlong = false;
  char buffer[8192];
  for (;;) {
    const auto n = platform::read_some(in->get(), buffer, sizeof buffer);
    if (!n) {
      // A source that keeps failing ends the read; what was read so far stands.
      ++counts.unreadable;
      break;
    }
    if (*n == 0) break;
    std::string_view chunk(buffer, *n);
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (!overlong && line.size() + part.size() > cap) {
        overlong = true;
        std::string().swap(line);
      }
      if (!overlong) line.append(part);
      if (nl == std::string_view::npos) break;
      if (!overlong) take(line);
      line.clear();
      overlong = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!overlong && !line.empty()) take(line);
  in->reset();

  auto out = platform::open_file(destination, {.write = true,
                                               .create = true,
                                               .truncate = true,
                                               .no_follow = true,
                                               .mode = 0600});
  if (!out) return tl::unexpected(error_at(destination, out.error()));
  for (const HeldLine& line : held) {
    std::string text = line.text;
    text.push_back('\n');
    if (auto written = platform::write_exactly(out->get(), text); !written) {
      return tl::unexpected(error_at(destination, written.error()));
    }
    counts.bytes += text.size();
    ++counts.lines;
    if (!counts.newest || line.at > *counts.newest) counts.newest = line.at;
  }
  if (auto closed = platform::close_file(std::move(*out)); !closed) {
    return tl::unexpected(error_at(destination, closed.error()));
  }
  return counts;
}

ExcerptSource ExcerptSource::from(const tl::expected<ExcerptCounts, ExcerptError>& result) {
  ExcerptSource source;
  if (result) return source;
  if (result.error().code == std::errc::no_such_file_or_directory) {
    source.kind_ = Kind::Missing;
  } else {
    source.kind_ = Kind::IoErr;
    source.error_ = result.error().message();
  }
  return source;
}

std::string_view ExcerptSource::tag() const {
  switch (kind_) {
    case Kind::Ok:
      return "ok";
    case Kind::Missing:
      return "missing";
    case Kind::IoErr:
      return "io-error";
  }
  return "io-error";
}

}  // namespace yav::commune
