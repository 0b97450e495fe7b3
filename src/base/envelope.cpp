/*
 * Pulls the live and project slices out of a body by their tag pairs; when neither pair is found,
 * the whole trimmed body becomes the live slice.
 */
#include "base/envelope.h"

#include "base/utf8.h"

namespace yav::base {

std::optional<std::string> extract_tag(std::string_view body, std::string_view name) {
  const std::string opener = "<" + std::string(name) + ">";
  const std::string closer = "</" + std::string(name) + ">";
  std::size_t open = body.find(opener);
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t start = open + opener.size();
  // The search for the closer starts after the opener, so a closer that comes first is skipped,
  // and a nested pair of the same name ends at its inner closer.
  std::size_t close = body.find(closer, start);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(trim_white_space(body.substr(start, close - start)));
}

TwoSlice parse_two_slice(std::string_view body) {
  TwoSlice slices{extract_tag(body, "live-context"), extract_tag(body, "project-context")};
  // The fallback applies only when both are absent; with one pair found, the other slice stays
  // absent.
  if (!slices.live && !slices.project) slices.live = std::string(trim_white_space(body));
  return slices;
}

}  // namespace yav::base
