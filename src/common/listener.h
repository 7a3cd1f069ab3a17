// An agent's TCP listener: a socket on 127.0.0.1 (port chosen by the OS)
// whose address is published in the agent registry while the agent listens.
// Every accepted connection carries one frame; recv hands its text on as it
// came, with the connection still open until the caller has dealt with it
// (see Incoming). Closing withdraws the registry row, only while it still
// names this listener; the busy forms also mark the agent's info.json with
// the pid "BUSY", only while it still names this process.
//
// A Listener belongs to the poll thread; it takes no locks. The registry and
// info.json are shared with other processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/socket.h"

namespace qel {

// Longest time one accepted connection may take to deliver its frame. A
// silent or slow peer loses its frame after this, so it cannot hold up the
// poll loop for more than about this long.
inline constexpr std::chrono::milliseconds kFrameReadLimit{2000};

// When a listener closes, it first takes in the connections still queued on
// its socket: until none has arrived for kQueueGrace (a sender that read the
// address just before the row went may still be connecting), and for
// kQueueDrainLimit at the most, so an end is never held up for long.
inline constexpr std::chrono::milliseconds kQueueGrace{100};
inline constexpr std::chrono::milliseconds kQueueDrainLimit{500};

// One frame read from a connection that is still open, so that its sender
// learns what became of it. take() closes the connection normally: the
// sender counts the message as delivered. Dropped without take(), the
// connection is reset and the sender keeps the message (in the target's
// spool). The frame's last byte stays unread until take(), so a process that
// dies before then resets the connection as well.
class Incoming {
 public:
  Incoming(Socket connection, std::string text)
      : connection_(std::move(connection)), text_(std::move(text)) {}
  Incoming(Incoming&&) noexcept = default;
  Incoming& operator=(Incoming&& other) noexcept;
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;
  ~Incoming() { abort_connection(connection_); }

  const std::string& text() const { return text_; }
  // False once the sender has stopped waiting for the answer: it reset the
  // connection, which it does only after it has stored the message in the
  // spool itself. Checked just before the frame is written out or stored, so
  // that it goes one way only; the one copy too many left is a frame written
  // in the same instant its sender gives up.
  bool sender_waiting();
  void take();

 private:
  Socket connection_;
  std::string text_;
};

// How often a listener says that it refused connections of another user:
// once at the first, then at most once per this period, so that a peer that
// keeps trying cannot flood standard error.
inline constexpr std::chrono::seconds kRefusalReportEvery{60};

// Lets one report through per period: the first at once, the next once the
// period since the last one has passed. The caller passes the time, so the
// rule is tested without waiting.
class ReportLimit {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ReportLimit(Clock::duration every) : every_(every) {}
  // True when a report may go out at `now`; it then counts as made.
  bool due(Clock::time_point now);

 private:
  Clock::duration every_;
  std::optional<Clock::time_point> last_;
};

// What a closing listener does with the frames still queued on its socket:
// `keep` stores one text and says whether it did; `report` hears, once, how
// many could not be kept. Without a keeper the queued connections are reset.
struct QueueKeeper {
  std::function<bool(const std::string& text)> keep;
  std::function<void(std::size_t unkept)> report;
};

// How much one accept_pending call takes in: it accepts no further
// connection once it holds `frames` frames or `bytes` of their text (the
// last frame may take it past that), or once `window` has passed since it
// began (the frame being read then still gets its own read limit).
struct BatchLimits {
  std::size_t frames = 64;
  std::size_t bytes = 1024 * 1024;
  std::chrono::milliseconds window{50};
};

class Listener {
 public:
  using Clock = std::chrono::steady_clock;

  // Binds, reads back the address and registers it. Errors: "Failed to bind
  // TCP listener: ", "Failed to get local address: " (registry untouched) or
  // "Failed to register address: ", each followed by the cause. An invalid
  // id or an unusable home raises FatalError.
  static std::expected<Listener, std::string> bind(std::string id,
                                                   std::chrono::milliseconds interval);

  Listener(Listener&& other) noexcept = default;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Still listening: unregisters and marks info.json busy. Closed: only
  // closes the socket.
  ~Listener();

  // Waits at most min(deadline - now, slice) for one connection and returns
  // its frame; nothing on time-out or any failure. A passed deadline checks
  // once without waiting.
  std::optional<Incoming> recv(Clock::time_point deadline);

  // Every way of closing first withdraws what it withdraws, then takes in the
  // queued frames through the keeper (see QueueKeeper) and closes the socket.
  // Withdraws the registry row and marks info.json busy.
  void close_busy();
  // Withdraws the registry row; info.json is left as it is.
  void close();
  bool closed() const { return closed_; }
  // Leaves the registry row and info.json to whoever takes the agent over (a
  // wrapper that handles the handoff): nothing is withdrawn or marked, now or
  // at destruction, just as if the process had ended.
  void abandon();

  void set_queue_keeper(QueueKeeper keeper) { keeper_ = std::move(keeper); }
  // Hears how many connections from processes of another user were refused
  // since its last call; called at most once per kRefusalReportEvery.
  void set_refusal_report(std::function<void(std::size_t refused)> report) {
    refusal_report_ = std::move(report);
  }

  // Accepts one pending connection and reads its frame within
  // kFrameReadLimit (or by `read_by`, when that comes first). A frame that
  // cannot be read or is refused resets its connection. Only processes of
  // this process's user get in: another user's connection is reset before
  // anything is read from it (see peer_is_own_user; where the system cannot
  // tell, the connection is taken).
  std::optional<Incoming> accept_one(std::optional<Clock::time_point> read_by = std::nullopt);

  // Takes in the connections already waiting on the socket, without
  // waiting for more, each read as accept_one reads it: frames that queued
  // up behind one another are then handled together (stored in one
  // transaction, written in one write). Stops once `limits` are reached, so
  // a flood of senders cannot hold one tick up for long.
  std::vector<Incoming> accept_pending(const BatchLimits& limits);

  const std::string& id() const { return id_; }
  std::uint32_t slice_ms() const { return slice_ms_; }
  // "127.0.0.1:PORT", as registered.
  const std::string& address() const { return address_; }

 private:
  Listener(std::string id, std::filesystem::path kestery, std::filesystem::path info,
           std::uint32_t slice_ms, Socket socket, Ipv4Endpoint endpoint);
  void unregister() const;
  bool from_own_user(const Socket& connection);
  void release() noexcept;
  void keep_queued();

  std::string id_;
  std::filesystem::path kestery_;
  std::filesystem::path info_;
  std::uint32_t slice_ms_ = 0;
  Socket socket_;  // empty only in a moved-from listener
  Ipv4Endpoint endpoint_;
  std::string address_;
  bool closed_ = false;
  QueueKeeper keeper_;
  std::function<void(std::size_t)> refusal_report_;
  ReportLimit refusal_limit_{kRefusalReportEvery};
  std::size_t refused_ = 0;  // since the last report
};

}  // namespace qel
