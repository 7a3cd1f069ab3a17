#include "common/listener.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/identity.h"
#include "common/kestery.h"
#include "common/os.h"
#include "common/process.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/text.h"

namespace qel {

namespace {

std::uint32_t whole_ms(std::chrono::milliseconds d) {
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(
      d.count(), 0, std::numeric_limits<std::uint32_t>::max());
  return static_cast<std::uint32_t>(ms);
}

}  // namespace

Incoming& Incoming::operator=(Incoming&& other) noexcept {
  if (this != &other) {
    abort_connection(connection_);
    connection_ = std::move(other.connection_);
    text_ = std::move(other.text_);
  }
  return *this;
}

bool Incoming::sender_waiting() {
  return connection_.valid() && !peer_gave_up(connection_, !text_.empty());
}

void Incoming::take() {
  if (!connection_.valid()) return;
  // The held last byte: reading it leaves nothing unread, so the close below
  // is an orderly one.
  if (!text_.empty()) {
    // The byte is already here (it was peeked); the frame's read bound may
    // have passed while the message was handled, so it gets a fresh one.
    connection_.set_deadline(Socket::Clock::now() + kFrameReadLimit);
    char last = 0;
    (void)recv_some(connection_, std::span(&last, 1));
  }
  connection_.reset();
}

bool ReportLimit::due(Clock::time_point now) {
  if (last_ && now - *last_ < every_) return false;
  last_ = now;
  return true;
}

Listener::Listener(std::string id, std::filesystem::path kestery, std::filesystem::path info,
                   std::uint32_t slice_ms, Socket socket, Ipv4Endpoint endpoint)
    : id_(std::move(id)),
      kestery_(std::move(kestery)),
      info_(std::move(info)),
      slice_ms_(slice_ms),
      socket_(std::move(socket)),
      endpoint_(endpoint),
      address_(endpoint_text(endpoint)) {}

std::expected<Listener, std::string> Listener::bind(std::string id,
                                                    std::chrono::milliseconds interval) {
  std::filesystem::path kestery = kestery_dir();
  std::filesystem::path info = info_path(id);
  auto socket = listen_loopback();
  if (!socket) return std::unexpected("Failed to bind TCP listener: " + socket.error());
  const auto local = local_endpoint(*socket);
  if (!local) return std::unexpected("Failed to get local address: " + local.error());
  if (auto r = register_agent(id, endpoint_text(*local), kestery); !r) {
    return std::unexpected("Failed to register address: " + r.error().text());
  }
  return Listener(std::move(id), std::move(kestery), std::move(info), whole_ms(interval),
                  std::move(*socket), *local);
}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::move(other.id_);
    kestery_ = std::move(other.kestery_);
    info_ = std::move(other.info_);
    slice_ms_ = other.slice_ms_;
    socket_ = std::move(other.socket_);
    endpoint_ = other.endpoint_;
    address_ = std::move(other.address_);
    closed_ = other.closed_;
    keeper_ = std::move(other.keeper_);
    refusal_report_ = std::move(other.refusal_report_);
    refusal_limit_ = other.refusal_limit_;
    refused_ = other.refused_;
  }
  return *this;
}

Listener::~Listener() {
  release();
}

// Destruction semantics: a listener still listening leaves the agent busy.
void Listener::release() noexcept {
  if (!socket_.valid()) return;  // moved from
  if (!closed_) {
    try {
      unregister();
      mark_busy(info_, current_pid());
    } catch (...) {
      // A destructor has no one to report to; the row stays for senders to
      // clean up.
    }
    closed_ = true;
  }
  try {
    keep_queued();
  } catch (...) {
    // What could not be kept is reset when the socket closes below, and its
    // senders spool it themselves.
  }
  socket_.reset();
}

void Listener::keep_queued() {
  if (!socket_.valid()) return;
  const auto limit = Clock::now() + kQueueDrainLimit;
  auto quiet_until = Clock::now() + kQueueGrace;
  std::size_t unkept = 0;
  for (;;) {
    const auto now = Clock::now();
    const auto until = std::min(limit, quiet_until);
    if (now >= until) break;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    if (!wait_readable(socket_, static_cast<std::int32_t>(wait.count()))) continue;
    // Queued frames normally arrive whole; a peer that stalls gets a short
    // bound of its own, so it cannot use up the time of the ones behind it.
    // The last frame may finish a little past the limit.
    auto frame = accept_one(Clock::now() + 2 * kQueueGrace);
    quiet_until = Clock::now() + kQueueGrace;
    if (!frame) continue;
    // A sender that gave up has the message in the spool already.
    if (!frame->sender_waiting()) continue;
    if (keeper_.keep && keeper_.keep(frame->text())) {
      frame->take();
    } else {
      ++unkept;  // reset as `frame` goes: its sender spools it itself
    }
  }
  socket_.reset();
  if (unkept > 0 && keeper_.report) keeper_.report(unkept);
}

std::optional<Incoming> Listener::recv(Clock::time_point deadline) {
  // Rounded up: a wait aimed at a second boundary must not end just before it
  // (poll and WSAPoll take whole milliseconds).
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  const auto remaining = std::clamp<std::chrono::milliseconds::rep>(
      left.count(), 0, std::numeric_limits<std::int32_t>::max());
  const auto wait = std::min<std::chrono::milliseconds::rep>(remaining, slice_ms_);
  if (!wait_readable(socket_, static_cast<std::int32_t>(wait))) return std::nullopt;
  return accept_one();
}

std::optional<Incoming> Listener::accept_one(std::optional<Clock::time_point> read_by) {
  auto conn = accept_connection(socket_);
  if (!conn) return std::nullopt;
  if (!from_own_user(*conn)) {
    // Not a byte is read: what another user's process sends never reaches
    // the agent, its spool or its host.
    abort_connection(*conn);
    ++refused_;
    if (refusal_report_ && refusal_limit_.due(Clock::now())) {
      refusal_report_(refused_);
      refused_ = 0;
    }
    return std::nullopt;
  }
  auto deadline = Clock::now() + kFrameReadLimit;
  if (read_by) deadline = std::min(deadline, *read_by);
  conn->set_deadline(deadline);
  Stream stream = socket_stream(*conn);
  auto text = read_message_holding_last(stream);
  if (!text) {
    // A frame not taken: the reset tells its sender so.
    abort_connection(*conn);
    return std::nullopt;
  }
  return Incoming(std::move(*conn), std::move(*text));
}

std::vector<Incoming> Listener::accept_pending(const BatchLimits& limits) {
  std::vector<Incoming> frames;
  std::size_t bytes = 0;
  const auto until = Clock::now() + limits.window;
  while (frames.size() < limits.frames && bytes < limits.bytes && Clock::now() < until &&
         wait_readable(socket_, 0)) {
    auto frame = accept_one();
    if (!frame) continue;
    bytes += frame->text().size();
    frames.push_back(std::move(*frame));
  }
  return frames;
}

// The home is private to its user, the loopback port is not: any local
// process can connect. A connection whose peer address cannot be read has
// lost its peer already.
bool Listener::from_own_user(const Socket& connection) {
  const auto peer = peer_endpoint(connection);
  if (!peer) return false;
  return peer_is_own_user(*peer, endpoint_).value_or(true);
}

// Only this listener's own row: another listener of the same id may have
// registered since (a takeover, a second start), and its row must stay.
void Listener::unregister() const {
  (void)unregister_own(id_, address_, current_pid(), kestery_);
}

void Listener::close_busy() {
  unregister();
  mark_busy(info_, current_pid());
  closed_ = true;
  keep_queued();
}

void Listener::close() {
  unregister();
  closed_ = true;
  keep_queued();
}

void Listener::abandon() {
  closed_ = true;
  keep_queued();
}

}  // namespace qel
