#include "home/machine.h"

#include <chrono>

#include "base/program_limit.h"
#include "base/utf8.h"
#include "platform/child.h"
#include "platform/system.h"
#include "platform/utf8_path.h"

namespace yav::home {
namespace {

// Neither command has a reason to take long; the limit only keeps a wedged one from
// hanging its caller.
constexpr std::chrono::seconds kCommandLimit{10};

// The trimmed standard output of a command that exited with status 0; empty otherwise.
std::string trimmed_output_of(std::vector<std::string> argv) {
  yav::platform::ChildSpec spec;
  spec.argv = std::move(argv);
  spec.timeout = yav::base::program_limit(kCommandLimit);
  auto result = yav::platform::run_captured(spec);
  if (!result || !result->success() || result->out_capped) return {};
  return std::string(yav::base::trim_white_space(yav::base::decode_lossy(result->out)));
}

}  // namespace

std::string hostname() {
  if (auto name = yav::platform::get_env("COMPUTERNAME");
      name && !name->empty() && yav::base::is_valid_utf8(*name)) {
    return *name;
  }
  if (std::string name = trimmed_output_of({"hostname"}); !name.empty()) return name;
  return "unknown";
}

std::string head_branch_or_empty(const std::filesystem::path& dir) {
  return trimmed_output_of(
      {"git", "-C", platform::utf8_of(dir), "symbolic-ref", "--short", "-q", "HEAD"});
}

bool validate_id_chars(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace yav::home
