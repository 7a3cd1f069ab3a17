/*
 * Moving a watch hands over its handle and leaves kNoWatch behind, so one owner closes it;
 * assignment first closes its own.
 */
#include "common/write_watch.h"

#include <utility>

namespace qel {

WriteWatch::WriteWatch(WriteWatch&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoWatch)), names_(std::move(other.names_)) {}

WriteWatch& WriteWatch::operator=(WriteWatch&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kNoWatch);
    names_ = std::move(other.names_);
  }
  return *this;
}

WriteWatch::~WriteWatch() {
  close();
}

}  // namespace qel
