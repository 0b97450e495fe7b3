// What a test of a yav built with AddressSanitizer must do differently.
//
// AddressSanitizer reserves terabytes of shadow memory as a program starts, so a sanitized
// yav cannot start in a limited address space (`ulimit -v`): those tests are skipped. Other
// tests keep running and only tell the sanitizer, for the yav they start, what would
// otherwise break the test: its leak check under a tracer, its quarantine under a bound on
// memory. Elsewhere these change nothing.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
#define YAV_SKIP_WHERE_THE_ADDRESS_SPACE_CANNOT_BE_LIMITED() \
  GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit in a limited address space"
#else
#define YAV_SKIP_WHERE_THE_ADDRESS_SPACE_CANNOT_BE_LIMITED() static_cast<void>(0)
#endif

namespace yav::e2e {

/// The extra environment of a yav the test starts: under AddressSanitizer, `options` after
/// the sanitizer's own options; elsewhere nothing.
inline std::map<std::string, std::optional<std::string>> address_sanitizer_options(
    [[maybe_unused]] std::string_view options) {
#if defined(__SANITIZE_ADDRESS__)
  const char* own = std::getenv("ASAN_OPTIONS");
  std::string all = own != nullptr && *own != '\0' ? std::string(own) + ":" : std::string();
  return {{"ASAN_OPTIONS", all + std::string(options)}};
#else
  return {};
#endif
}

}  // namespace yav::e2e
