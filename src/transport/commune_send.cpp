/*
 * Sends a Self's commune to its Psyche perch: live delivery when the Psyche's ready file exists
 * and its process is alive, else a spool row when the perch has an info file, else an error. The
 * commune cursor and the live-ids bump are written only after one of these succeeds, so a failure
 * leaves neither.
 */
#include "transport/commune_send.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/agent_ids.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "home/commune_cursor.h"
#include "home/layout.h"
#include "platform/clock.h"
#include "platform/fs_quiet.h"
#include "transport/commune_payload.h"
#include "transport/delivery.h"
#include "transport/perch_dir.h"
#include "transport/perch_list.h"
#include "transport/spool.h"

namespace yav::transport {

// All three must hold: a valid perch directory, its ready file, and a live recorded process; an
// invalid id gives false.
bool perch_process_alive(std::string_view id) {
  auto perch = perch_dir_for(id);
  return perch && platform::entry_exists_quietly(home::ready_file_at(*perch)) &&
         perch_record_process_alive(*perch);
}

bool perch_info_exists(std::string_view id) {
  auto perch = perch_dir_for(id);
  return perch && platform::entry_exists_quietly(home::info_file_at(*perch));
}

tl::expected<CommuneResult, std::string> commune_result(
    std::string_view self_id, std::string_view body,
    const std::function<std::string()>& stamp_attributes) {
  std::string_view trimmed = base::trim_white_space(body);
  if (trimmed.empty()) return tl::make_unexpected(std::string("empty commune body"));
  // For self_id "s1" the target is "s1-psyche"; a perch_dir_for error becomes an INVALID_ID
  // message.
  const std::string target = fmt::format("{}-psyche", self_id);
  auto psyche_dir = perch_dir_for(target, self_id);
  if (!psyche_dir)
    return tl::make_unexpected(fmt::format("INVALID_ID:{}", psyche_dir.error().message()));

  // The stamp asks git, so it is taken only once the commune has somewhere to go.
  auto envelope = [&] {
    return compose_commune_payload(base::format_timestamp(), stamp_attributes(), trimmed);
  };

  CommuneResult result{target, false};
  if (platform::entry_exists_quietly(home::ready_file_at(*psyche_dir)) &&
      perch_process_alive(target)) {
    result.delivered = true;
    if (auto sent = deliver_body_anonymous(target, envelope()); !sent) {
      return tl::make_unexpected(
          fmt::format("COMMUNE_FAILED:{} ({})", target, sent.error().message));
    }
  } else if (perch_info_exists(target)) {
    // The spooled row has an empty sender, as the anonymous live delivery has.
    if (auto stored = spool_message_at(*psyche_dir, "", envelope()); !stored) {
      return tl::make_unexpected(
          fmt::format("COMMUNE_FAILED:{} ({})", target, stored.error().text()));
    }
  } else {
    return tl::make_unexpected(
        fmt::format("NO_PERCH:{} has no perch (start a live session first)", target));
  }

  // A clock before the epoch is clamped to 0, so the stored cursor is never negative.
  home::write_last_commune_epoch(self_id, std::max<std::int64_t>(platform::unix_now(), 0));
  base::bump(".claude/LIVE_AGENT_IDS.json", self_id, base::BumpKind::Commune);
  return result;
}

}  // namespace yav::transport
