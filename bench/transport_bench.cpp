// One delivery to a listening perch and one spool write and drain, in process. Each runs
// in a temporary home directory of its own.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "home/layout.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "transport/delivery.h"
#include "transport/spool.h"
#include "transport/wake_listener.h"
#include "transport/wire_frame.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

/// QVL_HOME in a fresh temporary directory for the life of the object.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (fs::temp_directory_path() / "yav-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    ::setenv("QVL_HOME", (root_ / "home").c_str(), 1);
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

/// A wake listener on its own thread that counts the frames it has read.
class ListenerThread {
 public:
  explicit ListenerThread(const std::string& id) {
    std::atomic<bool> bound{false};
    thread_ = std::thread([this, id, &bound] {
      auto listener = yav::transport::WakeListener::bind(id, 500ms);
      if (!listener) std::abort();
      address_ = listener->address();
      bound = true;
      while (!stop_) {
        if (listener->accept_blocking_until(yav::platform::steady_now() + 500ms)) ++received_;
      }
    });
    while (!bound) std::this_thread::yield();
  }
  ~ListenerThread() {
    stop_ = true;
    thread_.join();
  }
  /// Waits until `n` frames have been read.
  void wait_for(std::uint64_t n) const {
    while (received_.load() < n) std::this_thread::yield();
  }
  std::uint64_t received() const { return received_.load(); }
  const std::string& address() const { return address_; }

 private:
  std::thread thread_;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> received_{0};
};

/// deliver_body to a listening perch, until the listener has read the frame: the registry
/// look-ups, the liveness check, the connect and the frame.
void BM_DeliverToListeningPerch(benchmark::State& state) {
  TempHome home;
  ListenerThread listener("bench-target");
  std::string body(static_cast<std::size_t>(state.range(0)), 'm');
  std::uint64_t sent = 0;
  for (auto _ : state) {
    auto route = yav::transport::deliver_body("bench-target", "bench-sender", body);
    if (!route || *route != yav::transport::DeliveryRoute::Live) {
      state.SkipWithError("delivery did not go live");
      break;
    }
    listener.wait_for(++sent);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DeliverToListeningPerch)->Arg(64)->Arg(64 << 10)->UseRealTime();

/// The floor for the delivery above: the same connect and frame to the same listener
/// thread, without the registry. The connection is held until the listener has taken the
/// frame, as a sender holds it (a listener refuses a sender whose socket is already closed).
void BM_FrameFloor(benchmark::State& state) {
  TempHome home;
  ListenerThread listener("bench-target");
  std::string body(static_cast<std::size_t>(state.range(0)), 'm');
  std::uint64_t sent = 0;
  for (auto _ : state) {
    auto conn = yav::platform::connect_tcp(listener.address(), 2s);
    if (!conn || !yav::transport::write_frame(conn->get(), "bench-sender", body,
                                              yav::platform::steady_now() + 5s)) {
      state.SkipWithError("frame not written");
      break;
    }
    listener.wait_for(++sent);
    conn->reset();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FrameFloor)->Arg(64)->Arg(64 << 10)->UseRealTime();

/// One message stored in a spool and drained again. Delivered rows stay in the table, as
/// they do in a real spool, so the table grows over the run.
void BM_SpoolWriteAndDrain(benchmark::State& state) {
  TempHome home;
  auto perch = home.root() / "perch";
  std::string body(static_cast<std::size_t>(state.range(0)), 's');
  for (auto _ : state) {
    if (!yav::transport::spool_message_at(perch, "bench-sender", body)) {
      state.SkipWithError("spool write failed");
      break;
    }
    auto drained = yav::transport::drain_non_deferred_at(perch);
    if (!drained || drained->size() != 1) {
      state.SkipWithError("drain did not return the message");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SpoolWriteAndDrain)->Arg(64)->Arg(64 << 10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
