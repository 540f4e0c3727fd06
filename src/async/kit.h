// The async runtime kit of the host, in one include. See each header for its primitive:
//   runtime.h    Runtime (worker threads), block_on
//   blocking.h   BlockingPool, run_blocking
//   executor.h   new_strand, serial_executor
//   task.h       spawn, spawn_detached, JoinHandle, AbortHandle, JoinError
//   mutex.h      AsyncMutex, MutexGuard, Mutex<T>
//   semaphore.h  Semaphore, SemaphorePermit (counting, FIFO)
//   budget.h     ByteBudget, BudgetShare (weighted by bytes, FIFO)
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

#include "src/async/blocking.h"
#include "src/async/broadcast.h"
#include "src/async/budget.h"
#include "src/async/cancel.h"
#include "src/async/executor.h"
#include "src/async/mutex.h"
#include "src/async/queue.h"
#include "src/async/runtime.h"
#include "src/async/rw_lock.h"
#include "src/async/select.h"
#include "src/async/semaphore.h"
#include "src/async/task.h"
#include "src/async/tracker.h"
#include "src/async/watch.h"
