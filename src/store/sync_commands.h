// The handlers of the sync commands: `psyche-sync-setup [--disable]` and
// `sync-pull-async --agent <A> [--project <P>]`.
#pragma once

#include <optional>
#include <string>

namespace yav::store {

/// `psyche-sync-setup`: with `disable`, switches sync off (status 0); otherwise runs the
/// set-up and prints "sync enabled: <url>" (status 0), or the error's text on standard
/// error (status 1).
int run_psyche_sync_setup(bool disable);

/// `sync-pull-async`: the prompt-time pull. Its own standard output and error go to
/// /dev/null before anything else, so a hook that started it is never held open by it;
/// always status 0.
int run_sync_pull_async(const std::string& agent, const std::optional<std::string>& project);

}  // namespace yav::store
