// The async runtime kit of the host, in one include. See each header for its primitive:
//   runtime.h    Runtime (worker threads), block_on
//   blocking.h   BlockingPool, run_blocking
//   executor.h   new_strand, serial_executor
//   task.h       spawn, spawn_detached, JoinHandle, AbortHandle, JoinError
//   mutex.h      AsyncMutex, MutexGuard, Mutex<T>
//   rw_lock.h    AsyncRwLock, ReadGuard, WriteGuard, RwLock<T>
//   queue.h      make_queue, QueueSender, QueueReceiver (bounded, multi-producer)
//   broadcast.h  make_broadcast, BroadcastSender, BroadcastReceiver, Lagged, ChannelClosed
//   watch.h      WatchCell
//   cancel.h     CancellationToken, DropGuard
//   tracker.h    TaskTracker
//   select.h     first_of, timeout, until_cancelled, sleep_for
//
// Never hold a document transaction, or any std:: lock, across a co_await: see runtime.h.
#pragma once

#include "src/runtime/blocking.h"
#include "src/runtime/broadcast.h"
#include "src/runtime/cancel.h"
#include "src/runtime/executor.h"
#include "src/runtime/mutex.h"
#include "src/runtime/queue.h"
#include "src/runtime/runtime.h"
#include "src/runtime/rw_lock.h"
#include "src/runtime/select.h"
#include "src/runtime/task.h"
#include "src/runtime/tracker.h"
#include "src/runtime/watch.h"
