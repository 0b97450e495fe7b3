#include "platform/stop_signals.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <atomic>
#include <thread>

#include "platform/socket.h"

namespace yav::platform {
namespace {

// The console's control handler runs on a thread of its own; it reaches the one live
// StopSignals through this.
std::atomic<NativeSocket> g_wake_writer{kNoSocket};
std::atomic<bool> g_requested{false};

BOOL WINAPI on_control(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      g_requested = true;
      const NativeSocket writer = g_wake_writer.load();
      if (writer != kNoSocket) {
        const char byte = 1;
        (void)::send(static_cast<SOCKET>(writer), &byte, 1, 0);
      }
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

// A control handler catches the console's events; it writes one byte into a connected
// pair of sockets, whose reading end is what waits watch.
struct StopSignals::State {
  UniqueSocket reader;
  UniqueSocket writer;
  bool installed = false;

  void install() {
    if (installed || !reader) return;
    g_wake_writer = writer.get();
    installed = ::SetConsoleCtrlHandler(on_control, TRUE) != 0;
    if (!installed) g_wake_writer = kNoSocket;
  }
  void uninstall() {
    if (!installed) return;
    installed = false;
    ::SetConsoleCtrlHandler(on_control, FALSE);
    g_wake_writer = kNoSocket;
  }
};

StopSignals::StopSignals() : state_(std::make_unique<State>()) {
  g_requested = false;
  if (auto pair = connected_pair()) {
    state_->reader = std::move(pair->first);
    state_->writer = std::move(pair->second);
  }
  state_->install();
}

StopSignals::~StopSignals() {
  state_->uninstall();
}

bool StopSignals::check() {
  if (!received_ && state_->installed) received_ = g_requested.load();
  return received_;
}

bool StopSignals::wait(std::chrono::milliseconds wait) {
  if (check()) return true;
  if (!state_->installed) {
    std::this_thread::sleep_for(wait);
    return false;
  }
  WSAPOLLFD p{static_cast<SOCKET>(state_->reader.get()), POLLRDNORM, 0};
  (void)::WSAPoll(&p, 1, static_cast<int>(wait.count()));
  return check();
}

Interrupt StopSignals::interrupt() const {
  return Interrupt{state_->installed ? state_->reader.get() : kNoSocket};
}

void StopSignals::pause() {
  state_->uninstall();
}

void StopSignals::resume() {
  state_->install();
}

}  // namespace yav::platform
