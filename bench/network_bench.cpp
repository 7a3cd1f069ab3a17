// Speed of the network paths against raw-socket baselines on loopback:
// send_message (registry lookup, connect, frame, close) against a bare
// connect + prefixed write + close, and read_message of a 1 MiB frame
// against a recv loop into a preallocated buffer. The ratios are in the
// program's summary table (main.cpp).
//
// BM_RawLookupSend is the least any sender that opens the registry afresh
// can cost: the same SQLite calls written out by hand, then the bare send.
// Its ratio to the bare send is the ceiling for send_message's ratio on the
// machine at hand; send_message against it shows the product's own overhead.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_home.h"
#include "common/kestery.h"
#include "common/listener.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/send.h"
#include "common/socket.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrameBody = 1 << 20;

// Accepts and reads frames on a thread until destroyed.
class Drain {
 public:
  explicit Drain(std::function<void(const std::atomic<bool>&)> loop)
      : thread_([this, loop] { loop(stop_); }) {}
  ~Drain() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Takes every frame sent to `listener` on a thread of its own, as a listener
// waiting in its loop with that poll interval does.
Drain taking_frames(Listener& listener, std::chrono::milliseconds interval) {
  return Drain([&listener, interval](const std::atomic<bool>& stop) {
    while (!stop) {
      auto incoming = listener.recv(Clock::now() + interval);
      if (incoming) incoming->take();
    }
  });
}

void BM_SendMessage(benchmark::State& state) {
  bench::BenchHome home;
  auto listener = Listener::bind("bench-target", std::chrono::milliseconds(50));
  if (!listener) {
    state.SkipWithError(listener.error().c_str());
    return;
  }
  Drain drain = taking_frames(*listener, std::chrono::milliseconds(50));
  for (auto _ : state) send_message("bench-target", "bench", "hello");
  state.SetItemsProcessed(state.iterations());
  listener->close();
}

// The latency of one send to an agent whose listener waits in its loop
// (its poll interval is the product's 500 ms, so each frame wakes it), with
// the median and the 99th percentile as counters. `hand_over` is the send
// path as it is: write, then wait until the listener has taken the frame.
// Without it, the frame is written and the connection closed at once, as
// senders did before they waited: what the waiting costs is the difference.
void send_latency(benchmark::State& state, bool hand_over) {
  bench::BenchHome home;
  auto listener = Listener::bind("bench-target", std::chrono::milliseconds(500));
  if (!listener) {
    state.SkipWithError(listener.error().c_str());
    return;
  }
  Drain drain = taking_frames(*listener, std::chrono::milliseconds(500));
  const auto write_and_close = [] {
    const auto address = lookup_address("bench-target", kestery_dir());
    const auto endpoint = parse_ipv4_endpoint(address.value_or(""));
    if (!endpoint) return;
    auto conn = connect_with_timeout(*endpoint, kConnectTimeout);
    if (!conn) return;
    Stream stream = socket_stream(*conn);
    benchmark::DoNotOptimize(write_message(stream, "bench", "hello"));
  };
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (hand_over) {
      send_message("bench-target", "bench", "hello");
    } else {
      write_and_close();
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[std::min(micros.size() - 1,
                           static_cast<std::size_t>(q * static_cast<double>(micros.size())))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  listener->close();
}

int raw_fd(const Socket& s) {
  return static_cast<int>(s.handle());
}

// A loopback listener whose thread accepts and reads everything sent to it.
struct RawSink {
  Socket listening;
  std::optional<Drain> drain;
  sockaddr_in address{};

  bool start() {
    auto l = listen_loopback();
    if (!l) return false;
    listening = std::move(*l);
    const auto endpoint = local_endpoint(listening);
    if (!endpoint) return false;
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint->port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    drain.emplace([this](const std::atomic<bool>& stop) {
      std::vector<char> buf(64);
      while (!stop) {
        if (!wait_readable(listening, 50)) continue;
        const int c = ::accept(raw_fd(listening), nullptr, nullptr);
        while (c >= 0 && ::recv(c, buf.data(), buf.size(), 0) > 0) {
        }
        if (c >= 0) ::close(c);
      }
    });
    return true;
  }

  void send_frame() const {
    static const std::string frame = std::string("\0\0\0\x06", 4) + "hello\n";
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      benchmark::DoNotOptimize(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL));
    }
    ::close(fd);
  }
};

void BM_RawLoopbackSend(benchmark::State& state) {
  RawSink sink;
  if (!sink.start()) {
    state.SkipWithError("no loopback listener");
    return;
  }
  for (auto _ : state) sink.send_frame();
  state.SetItemsProcessed(state.iterations());
}

// A registry lookup by hand, as the registry's open and query define it,
// followed by the bare send.
void BM_RawLookupSend(benchmark::State& state) {
  bench::BenchHome home;
  RawSink sink;
  if (!sink.start()) {
    state.SkipWithError("no loopback listener");
    return;
  }
  const std::string file = (kestery_dir() / ".registry").string();
  const auto exec = [](sqlite3* db, const char* sql) {
    sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  };
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    exec(db, "PRAGMA busy_timeout = 5000");
    exec(db, "PRAGMA journal_mode = WAL");
    exec(db,
         "CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, "
         "pid INTEGER NOT NULL, started TEXT NOT NULL)");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT address FROM agents WHERE id = ?1", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, "bench-target", -1, SQLITE_STATIC);
    benchmark::DoNotOptimize(sqlite3_step(st));
    sqlite3_finalize(st);
    sqlite3_close(db);
    sink.send_frame();
  }
  state.SetItemsProcessed(state.iterations());
}

// A connected pair with a thread writing 1 MiB frames into one end until the
// other end closes.
struct FramePipe {
  Socket reader;
  std::thread writer;

  FramePipe() {
    auto listening = listen_loopback();
    const auto endpoint = local_endpoint(*listening);
    auto out = connect_with_timeout(*endpoint, std::chrono::seconds(2));
    reader = std::move(*accept_connection(*listening));
    writer = std::thread([s = std::move(*out)]() mutable {
      Stream stream = socket_stream(s);
      const std::string body(kFrameBody - 1, 'a');
      while (write_message(stream, "", body)) {
      }
    });
  }
  ~FramePipe() {
    reader.reset();  // the writer's next send fails and its loop ends
    writer.join();
  }
};

void BM_ReadMessage(benchmark::State& state) {
  FramePipe pipe;
  Stream stream = socket_stream(pipe.reader);
  for (auto _ : state) {
    auto text = read_message(stream);
    if (!text || text->size() != kFrameBody) state.SkipWithError("bad frame");
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrameBody));
}

bool recv_exact(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

void BM_RawRecvFrame(benchmark::State& state) {
  FramePipe pipe;
  std::vector<char> buf(4 + kFrameBody);
  for (auto _ : state) {
    if (!recv_exact(raw_fd(pipe.reader), buf.data(), buf.size())) state.SkipWithError("closed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrameBody));
}

BENCHMARK(BM_SendMessage)->UseRealTime();
BENCHMARK(BM_RawLoopbackSend)->UseRealTime();
BENCHMARK(BM_RawLookupSend)->UseRealTime();
BENCHMARK(BM_ReadMessage)->UseRealTime();
BENCHMARK(BM_RawRecvFrame)->UseRealTime();
BENCHMARK_CAPTURE(send_latency, hand_over, true)->Iterations(2000)->UseRealTime();
BENCHMARK_CAPTURE(send_latency, write_and_close, false)->Iterations(2000)->UseRealTime();

}  // namespace
}  // namespace qel
