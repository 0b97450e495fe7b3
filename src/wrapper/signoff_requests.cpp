// The sign-off requests in the Psyche's spool: only an `init_signoff` that carries the
// one-time token its sign-off left in the Psyche perch ends the pair; those an earlier
// generation left are set aside at a cold start.
#include <fmt/format.h>

#include <algorithm>

#include "home/perch_paths.h"
#include "live/signoff_token.h"
#include "transport/spool.h"
#include "wrapper/envelope_predicates.h"
#include "wrapper/psyche_wrapper.h"

namespace yav::wrapper {

bool PsycheWrapper::init_signoff_pending() const {
  auto perch = home::nested_perch_dir(config_.self_id, psyche_id_);
  if (!perch) return false;
  auto rows = transport::peek_all(*perch);
  if (!rows) return false;
  return std::any_of(rows->begin(), rows->end(), [&](const auto& row) {
    return is_init_signoff_envelope(row.body) && live::signoff_token_matches(*perch, row.body);
  });
}

bool PsycheWrapper::signoff_request_trusted(std::string_view line) const {
  auto perch = home::nested_perch_dir(config_.self_id, psyche_id_);
  return perch && live::consume_signoff_token(*perch, line);
}

void PsycheWrapper::drain_stale_init_signoffs() {
  auto perch = home::nested_perch_dir(config_.self_id, psyche_id_);
  if (!perch) return;
  auto rows = transport::peek_all(*perch);
  if (!rows) return;
  std::vector<std::int64_t> ids;
  for (const auto& row : *rows) {
    if (is_init_signoff_envelope(row.body)) ids.push_back(row.id);
  }
  live::discard_signoff_token(*perch);
  if (ids.empty()) return;
  (void)transport::mark_delivered_at(*perch, ids);
  log_.log(fmt::format("discarded {} stale INIT_SIGNOFF(s) from spool for {}", ids.size(),
                       psyche_id_));
}

}  // namespace yav::wrapper
