#include "hooks/idle_hook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "base/perch_record.h"
#include "home/layout.h"
#include "home/perch_paths.h"
#include "hooks/env_file.h"
#include "hooks/hook_input.h"
#include "hooks/perch_lookup.h"
#include "platform/fd.h"
#include "platform/system.h"

namespace yav::hooks {

namespace fs = std::filesystem;

void write_more_done_sentinel(std::string_view self_id) {
  if (platform::get_env_nonempty("YAV_ECHO_COMMUNE")) return;
  auto file = home::info_file(self_id);
  if (!file) return;
  auto info = base::read_info_file(*file);
  if (!info || info->state != base::PerchState::Live || info->session_id.empty()) return;
  const std::string psyche = std::string(self_id) + "-psyche";
  auto dir =
      home::resolve_perch_root(psyche, home::ParentHint::explicit_parent(std::string(self_id)));
  if (!dir) return;
  std::error_code ec;
  if (!fs::exists(home::ready_file_at(*dir), ec)) return;
  fs::create_directories(*dir, ec);
  // Created, or emptied in place: the cadence gate ages the sentinel from its creation, so
  // an idle that comes again must not make it a new file (nor touch an empty one at all,
  // for file systems that keep no creation time and leave the gate the modification time).
  platform::UniqueFd fd(::open((*dir / ".more-done").c_str(),
                               O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
  if (fd.get() < 0) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    (void)::ftruncate(fd.get(), 0);
  }
}

int run_hook_idle() {
  const std::string input = read_hook_input();
  const HookFields fields = read_hook_fields(input, {"session_id"});
  std::optional<SelfPerch> perch;
  if (auto sid = fields.get_nonempty("session_id"); sid && is_plausible_session_id(*sid)) {
    perch = find_perch_by_session(*sid);
  } else {
    perch = find_perch_by_parent_pid();
  }
  if (perch) write_more_done_sentinel(perch->id);
  return 0;
}

}  // namespace yav::hooks
