// The module's small OS layer: named mutexes shared by this user's processes, threads, sleep.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <plat/namedmutex.h>

namespace hiddev {

// A named mutex record: its handle, whether it was created, how often it is held through it, and by
// which thread (a thread that holds it takes it again without asking the system).
struct sys_mutex {
  plat::NamedMutex handle;
  int created = 0;
  std::atomic<int> lock_count{0};
  std::atomic<std::thread::id> owner{};
};
using sys_mutex_ptr = std::unique_ptr<sys_mutex>;

// While one lives on a thread, a lock that the thread lets go of for the last time stays held until it
// ends, and is released then, in the order of the first let-go (inner locks first): one PKCS#11 call
// takes the smart-key API's mutex and the device's lock once, however many commands it sends. Nested
// scopes on a thread are one scope.
class sys_mutex_deferred_release {
 public:
  sys_mutex_deferred_release();
  ~sys_mutex_deferred_release();
  sys_mutex_deferred_release(const sys_mutex_deferred_release&) = delete;
  sys_mutex_deferred_release& operator=(const sys_mutex_deferred_release&) = delete;

 private:
  bool outermost_;
};

// Within a scope on this thread: keeps `release` (once per key) to run at the scope's end, and answers
// true; outside one: false, and the caller releases now.
bool sys_defer_release(const void* key, std::function<void()> release);
// The key's release is no longer the scope's (its lock went away).
void sys_forget_release(const void* key);

// A zeroed, not yet created record.
sys_mutex_ptr sys_mutex_new();
// Opens the mutex of that Windows-style name that this user's processes share. 0 ok (or nothing to do for a
// null or created record), 3 when it cannot be made; the record stays uncreated and may be tried again.
int sys_mutex_create(sys_mutex* m, const std::string& name);
// Waits timeout_ms (negative: no limit): the new lock count, -1 on time-out or failure; 0 for a null
// or uncreated record.
int sys_mutex_lock(sys_mutex* m, int timeout_ms);
// Releases once when held through this record: the new count; else 0.
int sys_mutex_unlock(sys_mutex* m);
// Releases what the record holds and frees it.
int sys_mutex_free(sys_mutex_ptr& m);

// A thread with a stop event (auto-reset) that its routine may wait on.
struct sys_thread {
  using routine = unsigned long (*)(void* parameter);
  std::thread thread;
  void* parameter = nullptr;
  std::atomic<int> running{0};
  std::atomic<unsigned long> exit_code{0};
  std::mutex stop_lock;
  std::condition_variable stop_cv;
  bool stop_signalled = false;
};
using sys_thread_ptr = std::unique_ptr<sys_thread>;

// Starts routine(parameter); null when the thread cannot be started.
sys_thread_ptr sys_thread_create(sys_thread::routine start, void* parameter);
// True when the stop event was set within timeout_ms (negative: no limit); taking it resets it.
bool sys_thread_wait_stop(sys_thread* t, int timeout_ms);
// Clears the running flag, sets the stop event and waits for the routine to end: a thread is never
// killed, so its routine must watch the flag, the event or a wait that the caller cancels. Returns
// the routine's exit code.
unsigned long sys_thread_stop(sys_thread* t);
// Stops the thread when it still runs, then frees the record.
void sys_thread_free(sys_thread_ptr& t);

void sys_sleep(int milliseconds);

}  // namespace hiddev
