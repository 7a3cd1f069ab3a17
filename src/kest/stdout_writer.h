// Standard output's own thread. The poll loop hands it one text at a time
// and goes on ticking while the text is written, so a host that stops
// reading holds up this thread only: never the loop, its alarms and stop
// checks, nor a sender waiting to hear whether its frame was taken.
//
// Owned and called by the poll thread alone. The thread writes through
// write_stdout_text, so each text still reaches the host whole, never
// interleaved with another.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qel {

class StdoutWriter {
 public:
  using Clock = std::chrono::steady_clock;

  // How a text handed over ended: `written` bytes of it reached standard
  // output; `error` holds the write's failure (the fatal "Failed to write
  // to stdout"), for the owner to rethrow once it has settled what did go
  // out.
  struct Done {
    std::size_t written = 0;
    std::exception_ptr error;
  };

  StdoutWriter();
  // A write still in progress (a host that has stopped reading) is left to
  // finish or end with the process; anything else is joined.
  ~StdoutWriter();
  StdoutWriter(const StdoutWriter&) = delete;
  StdoutWriter& operator=(const StdoutWriter&) = delete;

  // Hands `text` over; only when not busy.
  void start(std::string text);
  // Writes `text` on the caller's own thread and says how it ended; only
  // when not busy, so texts still go out in the order given. For a caller
  // that would do nothing but wait for the thread meanwhile: the hand-over
  // there and back costs more than a short write.
  Done write_here(std::string_view text);
  // Waits for the text in hand until `until` (a passed instant only looks)
  // and returns how it ended, once; nothing while it is still being written
  // or when nothing was handed over.
  std::optional<Done> finish(Clock::time_point until);
  // The same, but waits until `grace` has passed since the thread began
  // writing the text, and until `until` at the most: a thread the machine
  // was slow to run does not make the host look stalled.
  std::optional<Done> finish_within(Clock::duration grace, Clock::time_point until);

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
  // A text was handed over and its end not yet collected by finish.
  bool busy_ = false;
};

}  // namespace qel
