/*
 * Sends the bare orphan-check word, without a sender, to the Self id with "-psyche" appended.
 */
#include "transport/orphan_wake.h"

#include <string>

namespace yav::transport {

tl::expected<DeliveryRoute, DeliveryError> wake_orphan_check(std::string_view self_id) {
  return deliver_body_anonymous(std::string(self_id) + "-psyche", kOrphanCheckNow);
}

}  // namespace yav::transport
