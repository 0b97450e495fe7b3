// The wake line that makes a Psyche wrapper look at its Self at once instead of at its next
// pulse: sent when the Self's session ends. It carries no authority: the wrapper only checks
// whether its Self is gone, which anyone may ask it to do.
#pragma once

#include <string_view>
#include <tl/expected.hpp>

#include "transport/delivery.h"

namespace yav::transport {

/// The whole body of the wake, as the wrapper recognises it (trimmed).
inline constexpr std::string_view kOrphanCheckNow = "ORPHAN_CHECK_NOW";

/// Delivers `kOrphanCheckNow` without a sender to `<self_id>-psyche`.
tl::expected<DeliveryRoute, DeliveryError> wake_orphan_check(std::string_view self_id);

}  // namespace yav::transport
