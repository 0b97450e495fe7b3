/*
 * Looks up the Self's cursor path through the layout and replaces that file whole with the epoch
 * in decimal, ignoring any failure.
 */
#include "home/commune_cursor.h"

#include <string>

#include "home/atomic_file.h"
#include "home/layout.h"

namespace yav::home {

void write_last_commune_epoch(std::string_view self_id, std::int64_t epoch_seconds) {
  auto path = last_commune_epoch_path(self_id);
  if (!path) return;
  (void)atomic_write_string(*path, std::to_string(epoch_seconds));
}

}  // namespace yav::home
