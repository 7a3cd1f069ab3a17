#include "kest/stdout_writer.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "kest/events.h"

namespace qel {

// Shared with the thread, so that a thread left blocked in a write at the
// owner's end still has it.
struct StdoutWriter::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> text;         // handed over, not yet taken by the thread
  std::optional<Done> done;                // ended, not yet collected
  std::optional<Clock::time_point> began;  // when the thread took the text
  bool stop = false;
  std::thread thread;
};

namespace {

// One text to standard output, every failure handed to the owner, never lost.
StdoutWriter::Done write_text(std::string_view text) {
  StdoutWriter::Done done;
  try {
    write_stdout_text(text, done.written);
  } catch (...) {
    done.error = std::current_exception();
  }
  return done;
}

}  // namespace

// The thread's body: one text at a time, until the owner stops it.
void StdoutWriter::run(const std::shared_ptr<State>& state) {
  for (;;) {
    std::string text;
    {
      std::unique_lock hold(state->mutex);
      state->changed.wait(hold, [&] { return state->stop || state->text.has_value(); });
      if (!state->text) return;
      text = std::move(*state->text);
      state->text.reset();
      state->began = Clock::now();
    }
    state->changed.notify_all();
    Done done = write_text(text);
    {
      const std::lock_guard hold(state->mutex);
      state->done = std::move(done);
    }
    state->changed.notify_all();
  }
}

StdoutWriter::StdoutWriter() : state_(std::make_shared<State>()) {}

StdoutWriter::~StdoutWriter() {
  bool writing = false;
  {
    const std::lock_guard hold(state_->mutex);
    state_->stop = true;
    writing = busy_ && !state_->done;
  }
  state_->changed.notify_all();
  if (!state_->thread.joinable()) return;
  // A text not yet ended may be blocked on the host for good: the thread
  // keeps its own share of the state and ends with the process.
  if (writing) {
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
}

void StdoutWriter::start(std::string text) {
  // Started at the first text: a listener that never writes needs no thread.
  if (!state_->thread.joinable()) state_->thread = std::thread(&StdoutWriter::run, state_);
  {
    const std::lock_guard hold(state_->mutex);
    state_->text = std::move(text);
    state_->began.reset();
  }
  busy_ = true;
  state_->changed.notify_all();
}

StdoutWriter::Done StdoutWriter::write_here(std::string_view text) {
  return write_text(text);
}

std::optional<StdoutWriter::Done> StdoutWriter::finish(Clock::time_point until) {
  if (!busy_) return std::nullopt;
  std::unique_lock hold(state_->mutex);
  if (!state_->changed.wait_until(hold, until, [&] { return state_->done.has_value(); })) {
    return std::nullopt;
  }
  Done done = std::move(*state_->done);
  state_->done.reset();
  busy_ = false;
  return done;
}

std::optional<StdoutWriter::Done> StdoutWriter::finish_within(Clock::duration grace,
                                                              Clock::time_point until) {
  if (!busy_) return std::nullopt;
  {
    std::unique_lock hold(state_->mutex);
    for (;;) {
      if (state_->done) break;
      const auto end = state_->began ? std::min(until, *state_->began + grace) : until;
      if (Clock::now() >= end) return std::nullopt;
      state_->changed.wait_until(hold, end);
    }
  }
  return finish(Clock::now());
}

}  // namespace qel
