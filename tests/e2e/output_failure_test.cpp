// Commands whose standard output's reader has gone, or who were started without one.
#include "e2e/support/output_failure.h"

namespace yav::e2e {
namespace {

// `yav args…` in the sandbox, with the harness's option `output` set.
FailingOutputRun yav_with(bool Process::Options::*output) {
  return
      [output](const Sandbox& box, const std::vector<std::string>& args, const std::string& input) {
        Process::Options options = sandbox_options(box);
        options.*output = true;
        std::vector<std::string> argv{yav_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv, options, input);
      };
}

TEST(OutputFailure, AReaderThatHasGoneEndsEachCommandQuietly) {
  expect_failing_output_handled(yav_with(&Process::Options::no_reader), /*reader_gone=*/true);
}

TEST(OutputFailure, ACommandStartedWithoutStandardOutputSaysSo) {
  expect_failing_output_handled(yav_with(&Process::Options::closed_output),
                                /*reader_gone=*/false);
}

}  // namespace
}  // namespace yav::e2e
