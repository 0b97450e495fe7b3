#include "hooks/idle_hook.h"

#include <system_error>

#include "base/perch_record.h"
#include "home/layout.h"
#include "home/perch_paths.h"
#include "hooks/env_file.h"
#include "hooks/hook_input.h"
#include "hooks/perch_lookup.h"
#include "platform/fd.h"
#include "platform/file_io.h"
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
  auto fd = platform::open_file(
      *dir / ".more-done",
      {.write = true, .create = true, .no_follow = true, .non_blocking = true});
  if (!fd) return;
  auto status = platform::status_of(fd->get());
  if (status && status->kind == platform::FileKind::Regular && status->size > 0) {
    (void)platform::truncate_file(fd->get(), 0);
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
