// Delivery of one message to another agent: straight to its TCP listener
// when the registry lists one that takes it, else into its spool. Registry
// rows that no longer lead to that agent's listener are removed on the way.
//
// Runs on the caller's thread and blocks it for at most the connect
// time-out, the hand-over limit and the database work. Safe from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qel {

inline constexpr std::chrono::milliseconds kConnectTimeout{2000};
// After connecting: the longest time for writing the frame, and then again
// for hearing from the listener that it took it. Past either the message is
// stored in the spool, and only then is the connection reset: a listener
// that reads the frame later sees the reset and drops it. The reset comes
// when the store fails too, so a message reported not stored does not come
// out either. Silence never counts as delivery.
inline constexpr std::chrono::milliseconds kHandOverLimit{5000};

// Whether a message would read as one of its receiver's own alarms: sent
// under the receiver's own name with a text that begins as a fired alarm's
// ("TIMED PULSE ("). Only the agent's own alarm firing stores such a row; a
// sender who could would make the host read an alarm nobody set.
bool reads_as_own_alarm(std::string_view to, std::string_view from_id, std::string_view body);

// Why a message cannot travel at all, or nothing: larger than a frame may be
// ("message too large: N bytes (at most 16 MiB)", N counting the sender's
// reply line and the final line feed as a frame does), a sender id or body
// that is not valid UTF-8, or one that reads_as_own_alarm. No listener would
// take it, and so no spool keeps it.
std::optional<std::string> message_fault(std::string_view to, std::string_view from_id,
                                         std::string_view body);

// Where a delivered message went.
enum class Delivery {
  listener,  // written to the target's listening process
  spool,     // stored in the target's spool, waiting for its listener
};

// Where a message went and, in a few words, why ("taken by the listener",
// "the listener did not answer"), for a person who asks.
struct SendOutcome {
  Delivery went = Delivery::spool;
  std::string note;
};

// Delivers the message to the target's listener or, failing that, its
// spool, and says which; or says why it was not stored (an invalid target
// id, a message_fault, or the failed spool insert's error). The registry row
// is used only when it names a live process that wrote it and listens at its
// address; a row proved stale is removed. A listener counts only once it has
// taken the frame (it closes the connection normally); otherwise the message
// goes to the spool, so nothing reported as stored is lost when the listener
// ends, stops or dies meanwhile. At least once: a listener that writes the
// frame out in the same instant its sender gives up delivers it twice.
// Raises FatalError when the home or kestery folder cannot be made; other
// exceptions (std::bad_alloc and the like) pass through too. For callers that
// must tell the user, such as "kest send".
std::expected<SendOutcome, std::string> deliver_message_noted(std::string_view to,
                                                              std::string_view from_id,
                                                              std::string_view body);
// The same, without the note.
std::expected<Delivery, std::string> deliver_message(std::string_view to, std::string_view from_id,
                                                     std::string_view body);

// Never reports failure and never throws: every failure falls back to the
// spool, and a failed fallback loses the message silently. A target id that
// could name another place on disk is dropped with one warning line on
// standard error and written nowhere, and so is a message that is not valid
// UTF-8. The listener relies on this: a send
// from inside the poll loop must not end it.
void send_message(std::string_view to, std::string_view from_id, std::string_view body);

}  // namespace qel
