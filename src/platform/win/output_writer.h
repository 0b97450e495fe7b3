// The thread that writes to a pipe or a console within a deadline, as its tests see it.
// Included only by src/platform/win and its tests.
#pragma once

#include <functional>

namespace yav::platform::win {

/// Where the writing thread stands with one write.
enum class WriterStep {
  BeforeWrite,  ///< woken for a write, before it writes anything of it
  WriteDone,    ///< done with that write, whatever it wrote
};

/// Called by the writing thread at each step (none by default). For tests only: it holds the
/// thread where a busy machine could leave it unscheduled.
void set_writer_step_hook(std::function<void(WriterStep)> hook);

}  // namespace yav::platform::win
