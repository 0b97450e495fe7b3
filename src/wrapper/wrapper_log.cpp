#include "wrapper/wrapper_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <system_error>

#include "base/utf8.h"
#include "platform/clock.h"

namespace yav::wrapper {
namespace {

namespace fs = std::filesystem;

std::string clock_text() {
  const std::time_t t = std::chrono::system_clock::to_time_t(platform::wall_now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%H:%M:%S", &tm);
  return buffer;
}

}  // namespace

void WrapperLog::append(std::string_view text) const {
  std::error_code ec;
  const auto size = fs::file_size(path_, ec);
  if (!ec && size >= limit_) {
    // One older copy is kept; another wrapper rotating at the same moment loses nothing
    // worse than that copy.
    fs::rename(path_, fs::path(path_.string() + ".1"), ec);
  }
  // O_NOFOLLOW: a link planted in place of the log never carries the entry elsewhere.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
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
