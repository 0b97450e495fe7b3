/*
 * Command handlers that turn the sync set-up and the prompt-time pull into exit statuses.
 */
#include "store/sync_commands.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/print.h"
#include "platform/fd.h"
#include "platform/file_io.h"
#include "store/async_pull.h"
#include "store/sync_setup.h"

namespace yav::store {

int run_psyche_sync_setup(bool disable) {
  if (disable) {
    return run_disable() ? 0 : 1;
  }
  auto url = accept_flow();
  if (!url) {
    base::print(stderr, "{}\n", url.error().display());
    return 1;
  }
  base::print("sync enabled: the history store mirrors to {}\n", *url);
  return 0;
}

int run_sync_pull_async(const std::string& agent, const std::optional<std::string>& project) {
  // Flushing before the streams are discarded keeps text already buffered from going to the
  // discarded descriptors.
  std::fflush(stdout);
  std::fflush(stderr);
  platform::discard_standard_output();
  async_pull(agent, project ? std::optional<std::string_view>(*project) : std::nullopt);
  // async_pull's outcome is not inspected; the status is 0 whatever happens.
  return 0;
}

}  // namespace yav::store
