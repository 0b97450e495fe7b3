// `yav doctor [--fix]`: runs every check in its fixed order and presents the rows.
#pragma once

#include <string>

#include "doctor/diag.h"

namespace yav::doctor {

/// Runs the thirteen checks in order, each seeing the disk as it is at its own moment, and
/// collects their rows. Only checks that repair receive `fix`; nothing runs in between.
DoctorResult doctor_result(bool fix);

/// The rows as the terminal shows them: one line per row (status, name, detail) with the
/// names aligned, then a summary line with the three counts. `colour` adds ANSI colours to
/// the status words.
std::string render_result(const DoctorResult& result, bool colour);

/// The handler of `doctor`: prints the rendering on standard output (coloured only on a
/// terminal, and never when NO_COLOR is set) and returns 0 when no row failed, 1 otherwise.
int run_doctor(bool fix);

}  // namespace yav::doctor
