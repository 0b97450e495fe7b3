#include "doctor/doctor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "base/utf8.h"
#include "doctor/home_checks.h"
#include "doctor/leftover_checks.h"
#include "doctor/store_checks.h"
#include "doctor/transport_checks.h"
#include "home/layout.h"
#include "platform/console_text.h"
#include "platform/file_io.h"
#include "platform/system.h"

namespace yav::doctor {

namespace {

void append(std::vector<DiagResult>& all, std::vector<DiagResult> rows) {
  for (auto& row : rows) all.push_back(std::move(row));
}

// Display columns of a UTF-8 text: its code points (every name here is narrow).
std::size_t columns(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Wider names are not padded: one long object key must not push every line far right.
constexpr std::size_t kMaxNameColumn = 32;

}  // namespace

DoctorResult doctor_result(bool fix) {
  (void)home::qvl_home();
  std::vector<DiagResult> all;
  all.push_back(check_home_layout());
  append(all, check_home_ancestors());
  all.push_back(check_env_vars());
  append(all, check_stale_perches(fix));
  append(all, check_orphan_dirs(fix));
  all.push_back(check_registry(fix));
  append(all, check_pid_files(fix));
  append(all, check_spool_capacity(fix));
  append(all, check_tracked_layout(fix));
  append(all, check_sync_status());
  append(all, check_offline_perches());
  append(all, check_flat_nested_duplicates(fix));
  append(all, check_orphan_psyches());
  all.push_back(check_orphan_workers(fix));
  return to_result(all);
}

std::string render_result(const DoctorResult& result, bool colour) {
  std::size_t width = 0;
  for (const auto& row : result.rows) width = std::max(width, std::min(columns(row.name), kMaxNameColumn));
  std::string out;
  for (const auto& row : result.rows) {
    std::string word = row.status == "pass" ? "PASS" : row.status == "warn" ? "WARN" : "FAIL";
    if (colour) {
      const char* code = row.status == "pass" ? "32" : row.status == "warn" ? "33" : "31";
      word = fmt::format("\x1b[{}m{}\x1b[0m", code, word);
    }
    const std::size_t pad = width > columns(row.name) ? width - columns(row.name) : 0;
    out += fmt::format("{}  {}{}  {}\n", word, row.name, std::string(pad, ' '), row.detail);
    if (!row.note.empty()) {
      // Below the row's own text, where the detail column starts.
      out += fmt::format("{}{}\n", std::string(4 + 2 + columns(row.name) + pad + 2, ' '), row.note);
    }
  }
  out += fmt::format("{} passed, {} warned, {} failed\n", result.pass, result.warn, result.fail);
  return out;
}

int run_doctor(bool fix) {
  const DoctorResult result = doctor_result(fix);
  // Colours only for a person at a terminal; a pipe or file gets plain text.
  const bool colour = platform::is_terminal(1) && !platform::get_env("NO_COLOR");
  const std::string text = render_result(result, colour);
  (void)platform::write_text(stdout, text);
  (void)platform::flush_text(stdout);
  return result.fail == 0 ? 0 : 1;
}

}  // namespace yav::doctor
