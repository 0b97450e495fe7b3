#include "platform/clock.h"

#include <atomic>

#include "platform/backend.h"

namespace yav::platform {
namespace {

// A fake clock's value, shared by the whole process while its fake lives. Atomics keep a
// test's helper threads from reading a torn value.
class FakeValue {
 public:
  std::optional<std::int64_t> get() const {
    if (!active_.load()) return std::nullopt;
    return value_.load();
  }
  void set(std::optional<std::int64_t> value) {
    if (value) value_.store(*value);
    active_.store(value.has_value());
  }

 private:
  std::atomic<bool> active_{false};
  std::atomic<std::int64_t> value_{0};
};

// The wall clock's, in the ticks of the system clock.
FakeValue fake_wall;
// The machine clock's, in milliseconds.
FakeValue fake_machine;

std::optional<std::chrono::system_clock::time_point> current_fake() {
  auto ticks = fake_wall.get();
  if (!ticks) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(*ticks));
}

void install_fake(std::optional<std::chrono::system_clock::time_point> now) {
  fake_wall.set(now ? std::optional<std::int64_t>(now->time_since_epoch().count()) : std::nullopt);
}

}  // namespace

std::chrono::system_clock::time_point wall_now() {
  if (auto fake = current_fake()) return *fake;
  return std::chrono::system_clock::now();
}

std::int64_t unix_now() {
  // floor, not truncation: a time just before the epoch is second -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(wall_now().time_since_epoch()).count();
}

std::chrono::steady_clock::time_point steady_now() {
  return std::chrono::steady_clock::now();
}

std::int64_t machine_clock_ms() {
  if (auto fake = fake_machine.get()) return *fake;
  return backend::machine_clock_ms();
}

FakeWallClock::FakeWallClock(std::chrono::system_clock::time_point now)
    : previous_(current_fake()) {
  install_fake(now);
}

FakeWallClock::~FakeWallClock() {
  install_fake(previous_);
}

void FakeWallClock::set(std::chrono::system_clock::time_point now) {
  install_fake(now);
}

void FakeWallClock::advance(std::chrono::system_clock::duration by) {
  install_fake(wall_now() + by);
}

FakeMachineClock::FakeMachineClock(std::int64_t ms) : previous_(fake_machine.get()) {
  fake_machine.set(ms);
}

FakeMachineClock::~FakeMachineClock() {
  fake_machine.set(previous_);
}

}  // namespace yav::platform
