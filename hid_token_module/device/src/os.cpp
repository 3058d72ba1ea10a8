#include "hiddev/os.h"

#include <algorithm>
#include <chrono>
#include <vector>
#include <system_error>

namespace hiddev {

sys_mutex_ptr sys_mutex_new() { return std::make_unique<sys_mutex>(); }

int sys_mutex_create(sys_mutex* m, const std::string& name) {
  if (!m || m->created) return 0;
  // Shared by this user's processes only: another user can neither open, hold nor block it.
  if (!m->handle.open(name)) return 3;
  m->created = 1;
  return 0;
}

namespace {

struct deferred {
  const void* key;
  std::function<void()> release;
  bool named_mutex;  // a sys_mutex's own release, rather than a caller's
};
// The releases the thread's outermost deferred-release scope keeps; null outside one. Initial-exec:
// eight bytes of the static TLS reserve, no dynamic TLS block, which the leak checker of our clang
// misreads (and crashes on) when a process that loaded the module exits.
__attribute__((tls_model("initial-exec"))) thread_local std::vector<deferred>* t_kept = nullptr;

bool owned_here(const sys_mutex* m) { return m->owner.load() == std::this_thread::get_id(); }

void release(sys_mutex* m) {
  m->owner = std::thread::id();
  m->lock_count = 0;
  m->handle.unlock();
}

bool defer(const void* key, std::function<void()> release, bool named_mutex) {
  if (!t_kept) return false;
  for (const deferred& d : *t_kept)
    if (d.key == key) return true;
  t_kept->push_back({key, std::move(release), named_mutex});
  return true;
}

// Before it waits for a lock, a thread lets go of the named mutexes it only keeps: two threads or
// processes that each kept one device's lock would otherwise wait for each other's.
void release_kept_mutexes() {
  if (!t_kept) return;
  std::vector<deferred> kept;
  for (auto it = t_kept->begin(); it != t_kept->end();) {
    if (it->named_mutex) {
      kept.push_back(std::move(*it));
      it = t_kept->erase(it);
    } else {
      ++it;
    }
  }
  for (deferred& d : kept) d.release();
}

}  // namespace

bool sys_defer_release(const void* key, std::function<void()> release) {
  return defer(key, std::move(release), false);
}

void sys_forget_release(const void* key) {
  if (!t_kept) return;
  t_kept->erase(
      std::remove_if(t_kept->begin(), t_kept->end(), [key](const deferred& d) { return d.key == key; }),
      t_kept->end());
}

int sys_mutex_lock(sys_mutex* m, int timeout_ms) {
  if (!m || !m->created) return 0;
  if (owned_here(m)) return ++m->lock_count;
  release_kept_mutexes();
  // An abandoned mutex (its holder died) is taken like a released one.
  if (m->handle.lock(timeout_ms) != plat::NamedMutex::Wait::Acquired) return -1;
  m->owner = std::this_thread::get_id();
  return ++m->lock_count;
}

int sys_mutex_unlock(sys_mutex* m) {
  if (!m || !m->created || m->lock_count <= 0) return 0;
  if (!owned_here(m)) return m->lock_count;
  if (m->lock_count > 1) return --m->lock_count;
  // Within a scope the caller's hold ends here and the system's lock stays until the scope ends.
  if (defer(
          m,
          [m] {
            if (owned_here(m) && m->lock_count == 1) release(m);
          },
          true))
    return 0;
  release(m);
  return 0;
}

int sys_mutex_free(sys_mutex_ptr& m) {
  if (!m) return 0;
  sys_forget_release(m.get());
  if (m->lock_count > 0 && owned_here(m.get())) release(m.get());
  m->handle.close();
  m.reset();
  return 0;
}

sys_mutex_deferred_release::sys_mutex_deferred_release() : outermost_(t_kept == nullptr) {
  if (outermost_) t_kept = new std::vector<deferred>;
}

sys_mutex_deferred_release::~sys_mutex_deferred_release() {
  if (!outermost_) return;
  std::unique_ptr<std::vector<deferred>> kept(t_kept);
  t_kept = nullptr;
  // The lock order's reverse: the named locks (a device's) first, then the releases callers handed over
  // (the smart-key API's mutex), last handed first. A caller's release can be handed over before a
  // device's lock is taken (an earlier call of the scope touched no device); let go of first, it would
  // let another thread prune that device and free its lock while this thread still holds it.
  for (deferred& d : *kept)
    if (d.named_mutex) d.release();
  for (auto it = kept->rbegin(); it != kept->rend(); ++it)
    if (!it->named_mutex) it->release();
}

sys_thread_ptr sys_thread_create(sys_thread::routine start, void* parameter) {
  auto t = std::make_unique<sys_thread>();
  t->parameter = parameter;
  t->running = 1;
  sys_thread* raw = t.get();
  try {
    t->thread = std::thread([raw, start] { raw->exit_code = start(raw->parameter); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return t;
}

bool sys_thread_wait_stop(sys_thread* t, int timeout_ms) {
  if (!t) return false;
  std::unique_lock<std::mutex> lk(t->stop_lock);
  auto set = [t] { return t->stop_signalled; };
  if (timeout_ms < 0)
    t->stop_cv.wait(lk, set);
  else if (!t->stop_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), set))
    return false;
  t->stop_signalled = false;
  return true;
}

unsigned long sys_thread_stop(sys_thread* t) {
  if (!t) return 0;
  t->running = 0;
  {
    std::lock_guard<std::mutex> lk(t->stop_lock);
    t->stop_signalled = true;
  }
  t->stop_cv.notify_all();
  // The routine cannot wait for its own end.
  if (t->thread.joinable() && t->thread.get_id() != std::this_thread::get_id()) t->thread.join();
  return t->exit_code;
}

void sys_thread_free(sys_thread_ptr& t) {
  if (!t) return;
  if (t->thread.joinable()) sys_thread_stop(t.get());
  t.reset();
}

void sys_sleep(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

}  // namespace hiddev
