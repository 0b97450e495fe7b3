// Commands whose standard output is a full device (/dev/full, through sh).
#include "e2e/support/output_failure.h"

namespace yav::e2e {
namespace {

TEST(OutputFailure, ACommandWhoseOutputIsFullSaysSo) {
  expect_failing_output_handled(
      [](const Sandbox& box, const std::vector<std::string>& args, const std::string& input) {
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full",
                                      yav_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv, sandbox_options(box), input);
      },
      /*reader_gone=*/false);
}

}  // namespace
}  // namespace yav::e2e
