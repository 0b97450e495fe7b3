/*
 * Builds the init_signoff event string from the agent's current context blocks, an optional final
 * commune and the stamp's attributes, with no error path.
 */
#include "live/init_signoff.h"

#include <fmt/format.h>

#include "base/text.h"
#include "commune/context_blocks.h"

namespace yav::live {

std::string compose_init_signoff_payload(std::string_view self_id, std::string_view timestamp,
                                         const store::Stamp& stamp,
                                         const std::optional<std::string>& final_commune) {
  // Only the context blocks have their line feeds turned into <br>; the final commune is appended
  // as given.
  std::string body =
      "Signoff initiated by Self<br><br>" +
      base::replace_all(commune::build_current_context_blocks(self_id), "\n", "<br>");
  if (final_commune) body += "<br><br>FINAL COMMUNE:<br>" + *final_commune;
  return fmt::format("<EVENT type=\"init_signoff\" timestamp=\"{}\"{}>{}</EVENT>", timestamp,
                     store::event_attrs(stamp), body);
}

}  // namespace yav::live
