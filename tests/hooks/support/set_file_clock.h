// A file clock whose time the test sets; file identities stay the file system's.
#pragma once

#include <chrono>

#include "platform/file_clock.h"

namespace yav::test {

class SetFileClock : public platform::FileClock {
 public:
  explicit SetFileClock(std::chrono::system_clock::time_point now) : now_(now) {}
  std::chrono::system_clock::time_point now() const override { return now_; }
  void set(std::chrono::system_clock::time_point now) { now_ = now; }
  void advance(std::chrono::system_clock::duration by) { now_ += by; }

 private:
  std::chrono::system_clock::time_point now_;
};

}  // namespace yav::test
