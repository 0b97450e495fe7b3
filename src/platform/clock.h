// Wall-clock and monotonic time, with a wall clock that tests can set.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace yav::platform {

/// The current wall-clock time (the fake one while a FakeWallClock is alive).
std::chrono::system_clock::time_point wall_now();

/// The current wall-clock time in whole Unix seconds.
std::int64_t unix_now();

/// Monotonic time for time-outs and deadlines.
std::chrono::steady_clock::time_point steady_now();

/// Milliseconds on the machine's own monotonic clock, which every process of the machine reads
/// alike: no setting of the wall clock moves it and no start of a process resets it, so a
/// deadline on it can be handed to another process (`steady_now` makes no such promise).
std::int64_t machine_clock_ms();

/// While alive, machine_clock_ms() returns the value it was set to. Tests only; not
/// thread-safe.
class FakeMachineClock {
 public:
  explicit FakeMachineClock(std::int64_t ms);
  ~FakeMachineClock();
  FakeMachineClock(const FakeMachineClock&) = delete;
  FakeMachineClock& operator=(const FakeMachineClock&) = delete;

 private:
  std::optional<std::int64_t> previous_;
};

/// While alive, wall_now() returns the time it was set to. Tests only; not thread-safe.
class FakeWallClock {
 public:
  explicit FakeWallClock(std::chrono::system_clock::time_point now);
  ~FakeWallClock();
  FakeWallClock(const FakeWallClock&) = delete;
  FakeWallClock& operator=(const FakeWallClock&) = delete;
  void set(std::chrono::system_clock::time_point now);
  void advance(std::chrono::system_clock::duration by);

 private:
  std::optional<std::chrono::system_clock::time_point> previous_;
};

}  // namespace yav::platform
