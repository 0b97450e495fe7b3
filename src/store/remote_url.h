// Which URL the history store's sync may use as its remote.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace yav::store {

/// Why `url` is refused as the sync remote, or none when it is accepted. Accepted are only
/// the forms GitHub gives a repository, `https://github.com/<owner>/<repo>[.git]`,
/// `git@github.com:<owner>/<repo>[.git]` and `ssh://git@github.com/<owner>/<repo>[.git]`,
/// since git runs a program for any other transport (`ext::`, a `<name>::` remote helper)
/// and ssh reads a host that begins with '-' as an option. The reason is one line that
/// names the URL, e.g. "remote URL 'ext::sh -c x' refused: 'ext::' makes git run a command
/// (sync accepts only https://github.com/<owner>/<repo>.git or
/// git@github.com:<owner>/<repo>.git)".
std::optional<std::string> remote_url_refusal(std::string_view url);

/// True only in a build made for tests with `YAV_TEST_LOCAL_REMOTES` set to "1": the tests'
/// sync remotes are repositories on the local disk (`file:///…` or an absolute path), which
/// are then accepted and reachable. Never in a release build.
bool local_remotes_allowed();

}  // namespace yav::store
