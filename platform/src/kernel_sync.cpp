// Interrupt levels, spin locks, events, waits and system threads of the kernel stand-in.
#include "kernel_internal.h"

namespace plat::kernel {

using namespace detail;

namespace {

// Each thread has its own level. It is only a number: raising it does not stop other threads from
// running.
thread_local KIRQL currentIrql = PASSIVE_LEVEL;
// Null on a thread that PsCreateSystemThread did not start.
thread_local KTHREAD* currentThread = nullptr;

}  // namespace

KIRQL KeGetCurrentIrql() { return currentIrql; }
void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql) {
  *oldIrql = currentIrql;
  currentIrql = newIrql;
}
void KeLowerIrql(KIRQL irql) { currentIrql = irql; }

// ---- spin locks and events

void KeInitializeSpinLock(KSPIN_LOCK*) {}

void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql) {
  lock->m.lock();
  KeRaiseIrql(DISPATCH_LEVEL, oldIrql);
}

void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL oldIrql) {
  KeLowerIrql(oldIrql);
  lock->m.unlock();
}

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state) {
  std::lock_guard<std::mutex> lock(event->m);
  event->type = type;
  event->signaled = state != 0;
}

// A synchronization event wakes one waiter, which consumes the signal; other events wake all and
// stay set until KeClearEvent. Two sets with no wait between them count as one.
int32_t KeSetEvent(KEVENT* event, KPRIORITY, BOOLEAN) {
  std::lock_guard<std::mutex> lock(event->m);
  bool previous = event->signaled;
  event->signaled = true;
  if (event->type == SynchronizationEvent)
    event->cv.notify_one();
  else
    event->cv.notify_all();
  return previous ? 1 : 0;
}

void KeClearEvent(KEVENT* event) {
  std::lock_guard<std::mutex> lock(event->m);
  event->signaled = false;
}

int32_t KeReadStateEvent(KEVENT* event) {
  std::lock_guard<std::mutex> lock(event->m);
  return event->signaled ? 1 : 0;
}

namespace {
template <typename Ready>
NTSTATUS waitOn(std::mutex& m, std::condition_variable& cv, const LARGE_INTEGER* timeout, Ready ready) {
  std::unique_lock<std::mutex> lock(m);
  if (!timeout) {
    cv.wait(lock, ready);
    return STATUS_SUCCESS;
  }
  // Relative timeouts only (negative, 100 ns units), as the drivers use them.
  auto span = std::chrono::microseconds(timeout->QuadPart < 0 ? -timeout->QuadPart / 10 : 0);
  // A QuadPart of -10000 waits 1000 microseconds. Zero or a positive value checks ready once and
  // times out if it is false. ready runs with m held, so it may change the state it tests.
  return cv.wait_for(lock, span, ready) ? STATUS_SUCCESS : STATUS_TIMEOUT;
}
}  // namespace

NTSTATUS KeWaitForSingleObject(KEVENT* event, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               const LARGE_INTEGER* timeout) {
  return waitOn(event->m, event->cv, timeout, [event] {
    if (!event->signaled) return false;
    // Consumed under the event's lock, so one set lets a single waiter through.
    if (event->type == SynchronizationEvent) event->signaled = false;
    return true;
  });
}

// ---- system threads

struct KTHREAD {
  std::thread thread;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::atomic<KPRIORITY> priority{8};
};

namespace {
std::atomic<size_t> threadsRunning{0};
std::atomic<bool> failThread{false};
// Thrown by PsTerminateSystemThread to unwind to the thread's entry lambda, running destructors on
// the way.
struct ThreadExit {};
}  // namespace

NTSTATUS KeWaitForSingleObject(KTHREAD* thread, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               const LARGE_INTEGER* timeout) {
  // done is never reset, so waits that come after the end succeed at once.
  return waitOn(thread->m, thread->cv, timeout, [thread] { return thread->done; });
}

NTSTATUS PsCreateSystemThread(HANDLE* handle, ULONG, OBJECT_ATTRIBUTES*, HANDLE, void*, PKSTART_ROUTINE start,
                              void* context) {
  // Taking the flag clears it, so one request fails one creation, before anything is allocated.
  if (failThread.exchange(false)) return STATUS_INSUFFICIENT_RESOURCES;
  auto* t = new KTHREAD;
  // One reference for the handle, one that the running thread drops when it ends.
  registerObject(t, 2, [t] {
    // Not joinable when the thread could not be started. A thread that drops the last reference
    // itself cannot join itself, hence the detach.
    if (t->thread.joinable()) {
      if (t->thread.get_id() == std::this_thread::get_id())
        t->thread.detach();
      else
        t->thread.join();
    }
    delete t;
  });
  {
    auto& tab = table();
    std::lock_guard<std::mutex> lock(tab.m);
    *handle = tab.newHandleLocked();
    tab.handles[*handle] = t;
  }
  // Counted before the start; otherwise a short thread could count itself out first and wrap the
  // unsigned counter.
  ++threadsRunning;
  try {
    t->thread = std::thread([t, start, context] {
      currentThread = t;
      try {
        start(context);
      } catch (const ThreadExit&) {
      }
      // Counted out before anyone hears of the end, so that a waiter sees the thread gone.
      --threadsRunning;
      // While the handle's reference remains, t stays valid below: the deleter joins this thread
      // before it frees t.
      bool last = dropReference(t);
      {
        std::lock_guard<std::mutex> lock(t->m);
        t->done = true;
        t->cv.notify_all();
      }
      if (last) {
        // Destroying a std::thread that is still joinable would end the process.
        t->thread.detach();
        delete t;
      }
    });
  } catch (...) {
    --threadsRunning;
    // Gives back both references, the handle's and the one meant for the thread that never ran.
    ZwClose(*handle);
    ObDereferenceObject(t);
    *handle = nullptr;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

void PsTerminateSystemThread(NTSTATUS) { throw ThreadExit{}; }

PKTHREAD KeGetCurrentThread() { return currentThread; }

// The priority is only recorded and does not affect scheduling. A null thread reads as 0.
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
  return thread ? thread->priority.exchange(priority) : 0;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD thread) { return thread ? thread->priority.load() : 0; }

size_t systemThreadsRunning() { return threadsRunning.load(); }

void failNextSystemThread() { failThread = true; }

}  // namespace plat::kernel
