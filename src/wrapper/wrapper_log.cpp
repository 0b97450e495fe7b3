#include "wrapper/wrapper_log.h"

#include <fmt/format.h>

#include <ctime>
#include <string>
#include <system_error>

#include "base/utf8.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/file_write.h"
#include "platform/local_time.h"

namespace yav::wrapper {
namespace {

namespace fs = std::filesystem;

std::string clock_text() {
  const platform::LocalTime local = platform::local_time(platform::unix_now());
  return fmt::format("{:02}:{:02}:{:02}", local.hour, local.minute, local.second);
}

}  // namespace

void WrapperLog::append(std::string_view text) const {
  std::error_code ec;
  const auto size = fs::file_size(path_, ec);
  if (!ec && size >= limit_) {
    // One older copy is kept; another wrapper rotating at the same moment loses nothing
    // worse than that copy.
    fs::path older = path_;
    older += ".1";
    (void)platform::replace_file(path_, older);
  }
  // No link followed: a link planted in place of the log never carries the entry elsewhere.
  auto fd = platform::open_file(
      path_, {.append = true, .create = true, .no_follow = true, .mode = 0600});
  if (!fd) return;
  (void)platform::write_exactly(fd->get(), text);
}

void WrapperLog::log(std::string_view message) const {
  append(fmt::format("[{}] {}\n", clock_text(), message));
}

void WrapperLog::log_block(std::string_view header, std::string_view text) const {
  std::string out = fmt::format("[{}] {}\n", clock_text(), header);
  if (base::trim_white_space(text).empty()) {
    out += ">>>  (empty)\n";
  } else {
    std::string_view rest = text;
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
      out += ">>>  ";
      out += line;
      out += '\n';
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  append(out);
}

}  // namespace yav::wrapper
