/*
 * Renders a GitError as text for users and for developers, choosing the wording by its kind.
 */
#include "store/git_error.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace yav::store {

std::string GitError::display() const {
  switch (kind) {
    case Kind::SpawnFailed:
      return "git: spawn failed (binary missing?)";
    case Kind::Timeout:
      return "git: timed out";
    case Kind::Nonzero:
      // Only git's standard error is trimmed for display; Io detail is shown as stored.
      return fmt::format("git: nonzero exit: {}", base::trim_white_space(detail));
    case Kind::Io:
      return fmt::format("git: io error: {}", detail);
  }
  return {};
}

std::string GitError::debug() const {
  switch (kind) {
    case Kind::SpawnFailed:
      return "SpawnFailed";
    case Kind::Timeout:
      return "Timeout";
    case Kind::Nonzero:
      // `{:?}` prints `detail` quoted and escaped; the doubled braces print literally.
      return fmt::format("Nonzero {{ stderr: {:?} }}", detail);
    case Kind::Io:
      return fmt::format("Io({:?})", detail);
  }
  // Reached only for a kind outside the four enumerators, which gives empty text.
  return {};
}

}  // namespace yav::store
