// Commands whose standard output's reader has gone, or who were started without one.
#include "e2e/support/output_failure.h"

namespace yav::e2e {
namespace {

TEST(OutputFailure, AReaderThatHasGoneEndsEachCommandQuietly) {
  expect_failing_output_handled(
      [](const Sandbox& box, const std::vector<std::string>& args, const std::string& input) {
        Process::Options options = sandbox_options(box);
        options.no_reader = true;
        std::vector<std::string> argv{yav_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv, options, input);
      },
      /*reader_gone=*/true);
}

TEST(OutputFailure, ACommandStartedWithoutStandardOutputSaysSo) {
  expect_failing_output_handled(
      [](const Sandbox& box, const std::vector<std::string>& args, const std::string& input) {
        Process::Options options = sandbox_options(box);
        options.closed_output = true;
        std::vector<std::string> argv{yav_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv, options, input);
      },
      /*reader_gone=*/false);
}

}  // namespace
}  // namespace yav::e2e
