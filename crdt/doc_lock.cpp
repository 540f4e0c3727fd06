/*
 * Admits one writer or several readers at a time, with all state guarded by one mutex and each
 * side waiting on its own condition variable. The single-threaded variant keeps the same state but
 * asserts where it would have to wait.
 */
#include "crdt/doc_lock.h"

#include <cassert>

namespace crdt {

#ifndef PAVLET_SINGLE_THREADED

void DocLock::lock() {
  std::unique_lock guard(mu_);
  if (writer_ || readers_ != 0) {
    // From here on new readers are held back, so readers_ can only fall.
    ++waiting_writers_;
    writers_cv_.wait(guard, [this] { return !writer_ && readers_ == 0; });
    --waiting_writers_;
  }
  writer_ = true;
}

bool DocLock::try_lock() {
  std::lock_guard guard(mu_);
  if (writer_ || readers_ != 0) return false;
  writer_ = true;
  return true;
}

void DocLock::unlock() {
  std::lock_guard guard(mu_);
  assert(writer_);
  writer_ = false;
  // The next waiting writer goes first; readers only when no writer waits.
  if (waiting_writers_ != 0) {
    // One is enough, since only one writer can enter; readers can all enter together.
    writers_cv_.notify_one();
  } else if (waiting_readers_ != 0) {
    readers_cv_.notify_all();
  }
}

// A thread must not ask again while it already reads: if a writer is waiting, each would wait for
// the other.
void DocLock::lock_shared() {
  std::unique_lock guard(mu_);
  ++waiting_readers_;
  readers_cv_.wait(guard, [this] { return !writer_ && waiting_writers_ == 0; });
  --waiting_readers_;
  ++readers_;
}

bool DocLock::try_lock_shared() {
  std::lock_guard guard(mu_);
  if (writer_ || waiting_writers_ != 0) return false;
  ++readers_;
  return true;
}

void DocLock::unlock_shared() {
  std::lock_guard guard(mu_);
  assert(readers_ != 0);
  // Readers need no wake-up here, because they wait only for a writer, whose own unlock wakes
  // them.
  if (--readers_ == 0 && waiting_writers_ != 0) writers_cv_.notify_one();
}

uint32_t DocLock::waiting_writers() const {
  std::lock_guard guard(mu_);
  return waiting_writers_;
}

uint32_t DocLock::waiting_readers() const {
  std::lock_guard guard(mu_);
  return waiting_readers_;
}

#else  // PAVLET_SINGLE_THREADED: nobody else can hold the lock, so waiting would be for ever.

void DocLock::lock() {
  assert(!writer_ && readers_ == 0 && "a second transaction on one thread waits for ever");
  writer_ = true;
}

bool DocLock::try_lock() {
  if (writer_ || readers_ != 0) return false;
  writer_ = true;
  return true;
}

void DocLock::unlock() {
  writer_ = false;
}

void DocLock::lock_shared() {
  assert(!writer_ && "a read inside a transaction on one thread waits for ever");
  ++readers_;
}

bool DocLock::try_lock_shared() {
  // No writer ever waits in this build, so only an active one matters.
  if (writer_) return false;
  ++readers_;
  return true;
}

void DocLock::unlock_shared() {
  --readers_;
}

uint32_t DocLock::waiting_writers() const {
  return waiting_writers_;
}
uint32_t DocLock::waiting_readers() const {
  return waiting_readers_;
}

#endif

}  // namespace crdt
