#include "wrapper/in_flight.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "base/atomic_write.h"
#include "base/json.h"
#include "base/utf8.h"
#include "platform/safe_file.h"
#include "platform/utf8_path.h"
#include "wrapper/envelope_predicates.h"
#include "wrapper/orphan_wake.h"
#include "wrapper/psyche_wrapper.h"

namespace yav::wrapper {

namespace fs = std::filesystem;

std::string format_in_flight(const std::vector<InFlightEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    base::Json line = base::Json::object();
    line["id"] = e.id;
    line["starts"] = e.starts;
    line["body"] = e.body;
    out += base::dump_compact(line);
    out += '\n';
  }
  return out;
}

ParsedInFlight parse_in_flight(std::string_view text) {
  ParsedInFlight parsed;
  std::set<std::uint64_t> ids;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (base::trim_white_space(line).empty()) continue;
    auto json = base::parse_json(line);
    const base::Json* id =
        json && json->is_object() && json->contains("id") ? &(*json)["id"] : nullptr;
    const base::Json* starts = id && json->contains("starts") ? &(*json)["starts"] : nullptr;
    const base::Json* body = starts && json->contains("body") ? &(*json)["body"] : nullptr;
    if (!body || !id->is_number_unsigned() || !body->is_string() || !base::json_as_u32(*starts) ||
        !ids.insert(id->get<std::uint64_t>()).second) {
      ++parsed.bad_lines;
      continue;
    }
    parsed.entries.push_back(
        {id->get<std::uint64_t>(), *base::json_as_u32(*starts), body->get<std::string>()});
  }
  return parsed;
}

bool needs_in_flight_record(std::string_view line) {
  return !is_init_signoff_envelope(line) && !is_pulse_trigger(line) && !is_orphan_check_wake(line);
}

InFlightRecord::InFlightRecord(fs::path file, std::function<void(std::string_view)> log)
    : file_(std::move(file)), log_(std::move(log)) {}

std::vector<InFlightEntry> InFlightRecord::load() {
  entries_.clear();
  if (file_.empty()) return {};
  std::error_code ec;
  const auto status = fs::symlink_status(file_, ec);
  if (ec || status.type() == fs::file_type::not_found) return {};
  auto text = base::read_file(file_, platform::Links::Refuse);
  ParsedInFlight parsed;
  if (text) parsed = parse_in_flight(*text);
  if (!text || parsed.bad_lines > 0) {
    // Kept for a person to look at, never read again: a record that cannot be read must
    // not stop every later start the same way.
    const fs::path aside = file_.parent_path() / kInFlightBadFile;
    fs::remove(aside, ec);
    fs::rename(file_, aside, ec);
    if (ec) fs::remove(file_, ec);
    log_(fmt::format(
        "[IN-FLIGHT] {} {}; set aside as {}{}",
        text ? fmt::format("{} unreadable line(s) in", parsed.bad_lines) : "cannot read",
        platform::utf8_of(file_), platform::utf8_of(aside),
        text ? "" : fmt::format(" ({})", text.error().code.message())));
  }
  for (auto& entry : parsed.entries) {
    next_id_ = std::max(next_id_, entry.id + 1);
    if (entry.starts >= kInFlightMaxStarts) {
      log_(fmt::format(
          "[IN-FLIGHT] giving up message id={} (body_len={}): begun {} times by wrappers that "
          "died",
          entry.id, entry.body.size(), entry.starts));
      continue;
    }
    entries_.push_back(std::move(entry));
  }
  if (entries_.size() != parsed.entries.size() || !text || parsed.bad_lines > 0) (void)save();
  return entries_;
}

std::optional<std::vector<std::uint64_t>> InFlightRecord::add(
    const std::vector<std::string>& bodies, bool first_begins) {
  if (bodies.empty()) return std::vector<std::uint64_t>{};
  if (file_.empty()) return std::nullopt;
  const std::size_t held = entries_.size();
  const std::uint64_t first = next_id_;
  std::vector<std::uint64_t> ids;
  for (const auto& body : bodies) {
    const std::uint32_t starts = first_begins && ids.empty() ? 1 : 0;
    ids.push_back(next_id_);
    entries_.push_back({next_id_++, starts, body});
  }
  if (!save()) {
    entries_.resize(held);
    next_id_ = first;
    return std::nullopt;
  }
  return ids;
}

void InFlightRecord::mark_started(std::uint64_t id) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const InFlightEntry& e) { return e.id == id; });
  if (it == entries_.end()) return;
  ++it->starts;
  (void)save();
}

void InFlightRecord::remove(std::uint64_t id) {
  const auto before = entries_.size();
  std::erase_if(entries_, [&](const InFlightEntry& e) { return e.id == id; });
  if (entries_.size() != before) (void)save();
}

bool InFlightRecord::save() {
  if (entries_.empty()) {
    std::error_code ec;
    if (fs::remove(file_, ec) || !ec) return true;
    log_(fmt::format("[IN-FLIGHT] cannot remove {}: {}", platform::utf8_of(file_), ec.message()));
    return false;
  }
  if (auto r = base::durable_write_string(file_, format_in_flight(entries_)); !r) {
    log_(fmt::format("[IN-FLIGHT] cannot write {}: {}", platform::utf8_of(file_),
                     r.error().message()));
    return false;
  }
  return true;
}

}  // namespace yav::wrapper
