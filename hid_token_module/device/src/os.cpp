#include "hiddev/os.h"

#include <chrono>
#include <system_error>

namespace hiddev {

sys_mutex_ptr sys_mutex_new() { return std::make_unique<sys_mutex>(); }

int sys_mutex_create(sys_mutex* m, const std::string& name) {
  if (!m || m->created) return 0;
  // Every process of every user shares it, as a null access-control list gives on Windows.
  if (!m->handle.open(name)) return 3;
  m->created = 1;
  return 0;
}

int sys_mutex_lock(sys_mutex* m, int timeout_ms) {
  if (!m || !m->created) return 0;
  // An abandoned mutex (its holder died) is taken like a released one.
  if (m->handle.lock(timeout_ms) != plat::NamedMutex::Wait::Acquired) return -1;
  return ++m->lock_count;
}

int sys_mutex_unlock(sys_mutex* m) {
  if (!m || !m->created || m->lock_count <= 0) return 0;
  if (!m->handle.unlock()) return m->lock_count;
  return --m->lock_count;
}

int sys_mutex_free(sys_mutex_ptr& m) {
  if (!m) return 0;
  while (m->lock_count > 0 && m->handle.unlock()) --m->lock_count;
  m->handle.close();
  m.reset();
  return 0;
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
