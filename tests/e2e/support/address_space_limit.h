// Tests that run yav in a limited address space (`ulimit -v`). AddressSanitizer reserves
// terabytes of shadow memory as a program starts, so a sanitized yav cannot start under any
// such limit: in that build those tests are skipped.
#pragma once

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define YAV_SKIP_WHERE_THE_ADDRESS_SPACE_CANNOT_BE_LIMITED() \
  GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit in a limited address space"
#else
#define YAV_SKIP_WHERE_THE_ADDRESS_SPACE_CANNOT_BE_LIMITED() static_cast<void>(0)
#endif
