// The doctor's rows: what every check returns, and the result the driver builds from them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace yav::doctor {

/// The verdict of one row.
enum class DiagStatus { Pass, Warn, Fail };

/// "pass", "warn" or "fail".
std::string_view status_text(DiagStatus status);

/// One row as a check produces it.
struct DiagResult {
  std::string name;    ///< the check's name for a summary row, or an object key ("perch:a")
  std::string detail;  ///< one line
  DiagStatus status = DiagStatus::Pass;
  /// More about the finding, shown on a line of its own below the row, so the row's own
  /// words stay fixed; empty for none.
  std::string note = {};
  bool operator==(const DiagResult&) const = default;
};

inline DiagResult pass(std::string name, std::string detail) {
  return {std::move(name), std::move(detail), DiagStatus::Pass};
}
inline DiagResult warn(std::string name, std::string detail) {
  return {std::move(name), std::move(detail), DiagStatus::Warn};
}
inline DiagResult fail(std::string name, std::string detail) {
  return {std::move(name), std::move(detail), DiagStatus::Fail};
}

/// One row of the result.
struct DoctorRow {
  std::string name;
  std::string status;  ///< the text form of the row's `DiagStatus`
  std::string detail;
  std::string note = {};  ///< a second line, or empty
  bool operator==(const DoctorRow&) const = default;
};

/// Every row of every check, in check order, with the count of each status.
struct DoctorResult {
  std::vector<DoctorRow> rows;
  std::uint32_t pass = 0;
  std::uint32_t warn = 0;
  std::uint32_t fail = 0;
};

/// The result of `rows`, unchanged and in order.
DoctorResult to_result(const std::vector<DiagResult>& rows);

}  // namespace yav::doctor
