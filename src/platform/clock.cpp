#include "platform/clock.h"

#include <atomic>

#include "platform/backend.h"

namespace yav::platform {
namespace {

// The fake wall clock, shared by the whole process while a FakeWallClock lives. Atomics keep a
// test's helper threads from reading a torn value.
struct FakeWallState {
  std::atomic<bool> active{false};
  std::atomic<std::chrono::system_clock::rep> ticks{0};
};

FakeWallState& fake_state() {
  static FakeWallState state;
  return state;
}

std::optional<std::chrono::system_clock::time_point> current_fake() {
  auto& state = fake_state();
  if (!state.active.load()) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::system_clock::duration(state.ticks.load()));
}

void install_fake(std::optional<std::chrono::system_clock::time_point> now) {
  auto& state = fake_state();
  if (now) {
    state.ticks.store(now->time_since_epoch().count());
    state.active.store(true);
  } else {
    state.active.store(false);
  }
}

// The fake machine clock, as the fake wall clock.
struct FakeMachineState {
  std::atomic<bool> active{false};
  std::atomic<std::int64_t> ms{0};
};

FakeMachineState& fake_machine_state() {
  static FakeMachineState state;
  return state;
}

std::optional<std::int64_t> current_fake_machine() {
  auto& state = fake_machine_state();
  if (!state.active.load()) return std::nullopt;
  return state.ms.load();
}

void install_fake_machine(std::optional<std::int64_t> ms) {
  auto& state = fake_machine_state();
  if (ms) state.ms.store(*ms);
  state.active.store(ms.has_value());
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
  if (auto fake = current_fake_machine()) return *fake;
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

FakeMachineClock::FakeMachineClock(std::int64_t ms) : previous_(current_fake_machine()) {
  install_fake_machine(ms);
}

FakeMachineClock::~FakeMachineClock() {
  install_fake_machine(previous_);
}

}  // namespace yav::platform
