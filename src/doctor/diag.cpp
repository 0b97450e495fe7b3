/*
 * Turns the rows the checks produced into the doctor's result: each row is copied in order with
 * its status as text, and the pass, warn and fail counts are tallied.
 */
#include "doctor/diag.h"

namespace yav::doctor {

std::string_view status_text(DiagStatus status) {
  switch (status) {
    case DiagStatus::Pass:
      return "pass";
    case DiagStatus::Warn:
      return "warn";
    case DiagStatus::Fail:
      return "fail";
  }
  // Reached only for a value outside the enum, which then reads as "fail".
  return "fail";
}

DoctorResult to_result(const std::vector<DiagResult>& rows) {
  DoctorResult result;
  for (const auto& row : rows) {
    result.rows.push_back({row.name, std::string(status_text(row.status)), row.detail, row.note});
    // With no default case, a status outside the enum is still copied as a row (text "fail") but
    // adds to none of the three counts.
    switch (row.status) {
      case DiagStatus::Pass:
        ++result.pass;
        break;
      case DiagStatus::Warn:
        ++result.warn;
        break;
      case DiagStatus::Fail:
        ++result.fail;
        break;
    }
  }
  return result;
}

}  // namespace yav::doctor
