// The document lock: a readers-writer lock taken by blocking the calling thread, where a waiting
// writer keeps new readers out until it has had its turn (glibc's shared_mutex lets a stream of
// readers starve a writer, and a room's writers are its peers' updates). The WebAssembly build
// runs on one thread: there the lock only keeps count, so that a try-lock still sees an open
// transaction.
#pragma once

#include <cstdint>

#ifndef PAVLET_SINGLE_THREADED
#include <condition_variable>
#include <mutex>
#endif

namespace crdt {

class DocLock {
 public:
  DocLock() = default;
  DocLock(const DocLock&) = delete;
  DocLock& operator=(const DocLock&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

  // For tests that need to know a thread has started waiting.
  uint32_t waiting_writers() const;
  uint32_t waiting_readers() const;

 private:
#ifndef PAVLET_SINGLE_THREADED
  mutable std::mutex mu_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
#endif
  uint32_t readers_ = 0;
  uint32_t waiting_writers_ = 0;
  uint32_t waiting_readers_ = 0;
  bool writer_ = false;
};

}  // namespace crdt
