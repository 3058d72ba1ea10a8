/*
 * Joins the modules' separate slot waits into one wait for the host. A call first polls the
 * modules without blocking, then answers from the pending stack or makes sure waiters run and
 * sleeps in block(). A waiter pushes its module's event under lock_ and signals changed_; a
 * sleeping call pops it, and deliver() turns the module's slot into a virtual one. lock_ guards
 * the stack, the waiters and the counters, and is not held during calls into modules or during
 * delivery.
 */
#include "events.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <system_error>
#include <thread>

#include "calllog.h"
#include "plat/dynload.h"
#include "state.h"

namespace junction {
namespace {

// A number that marks the log lines of one call; never 0.
unsigned drawTag() {
  static std::mutex lock;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard<std::mutex> g(lock);
  // The remainder is 0 to 65529, so the tag is 1 to 65530.
  return static_cast<unsigned>(generator() % 65530 + 1);
}

void tagged(unsigned tag, const std::string& text) { writeLogLine(tag, text, false); }

std::atomic<bool> pinned{false};

// Waiter threads run junction code for the rest of the process: the junction must stay mapped even when
// the host unloads it.
void pinJunction() {
  static std::once_flag once;
  std::call_once(once, [] {
    pinned = true;
    const std::string self = plat::modulePathOf(reinterpret_cast<const void*>(&pinJunction));
    // RTLD_NOLOAD touches only the copy already mapped, and RTLD_NODELETE keeps it mapped after
    // later dlclose calls, so the handle need not be kept.
    if (!self.empty()) dlopen(self.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  });
}

}  // namespace

bool junctionPinned() { return pinned; }

void SlotEvents::push(const Event& e) {
  for (const Event& p : pending_)
    if (p.module == e.module && p.slot == e.slot) return;
  // When the stack is full the new event is dropped and the older ones stay.
  if (pending_.size() >= kMaxPending) return;
  pending_.push_back(e);
}

bool SlotEvents::startWaiter(CK_FUNCTION_LIST_PTR module, int position) {
  for (const auto& w : waiters_)
    if (w->module == module) return true;
  pinJunction();
  auto w = std::make_unique<Waiter>();
  w->module = module;
  w->position = position;
  // The Waiter lives on the heap, so this pointer stays good when the vector grows and moves its
  // unique_ptrs.
  Waiter* raw = w.get();
  try {
    // The caller holds lock_, so the thread cannot pass its first wait before the waiter is in
    // waiters_. It is detached because it may sit inside a module's blocking call indefinitely.
    std::thread([this, raw] { waiterLoop(raw); }).detach();
  } catch (const std::system_error& e) {
    tagged(activeTag_, formatLogText("CreateThread error: %d\n", e.code().value()));
    return false;
  }
  waiters_.push_back(std::move(w));
  return true;
}

void SlotEvents::waiterLoop(Waiter* w) {
  for (;;) {
    unsigned tag;
    {
      std::unique_lock<std::mutex> lk(lock_);
      // A new waiter has readyAfter 0 and sleeps until block() counts a call. With no active call
      // it stays parked here and leaves the module alone.
      changed_.wait(lk, [&] { return activeCalls_ > 0 && callSeq_ > w->readyAfter; });
      tag = activeTag_;
    }
    tagged(tag, formatLogText("C_WaitForSlotEvent in CryptoKi %d Starts\n", w->position));
    CK_SLOT_ID slot = 0;
    // This call may outlast the host call that prompted it; its event then stays on the stack for
    // a later call.
    const CK_RV rv = w->module->C_WaitForSlotEvent(0, &slot, nullptr);
    if (rv == CKR_NO_EVENT) {
      // Nothing happened after all: wait on, without spinning on a module that answers at once.
      tagged(tag, formatLogText("CryptoKi %d Returend CKR_NO_EVENT\n", w->position));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      if (rv == CKR_OK)
        push({w->module, slot});
      else
        w->readyAfter = callSeq_;
    }
    // Failures are signalled too, since a blocked call must notice when its last module is gone.
    changed_.notify_all();
    if (rv != CKR_OK)
      tagged(tag, formatLogText("CryptoKi %d Failed: %d\n", w->position, static_cast<int>(rv)));
  }
}

void SlotEvents::wakeAll() {
  {
    std::lock_guard<std::mutex> g(lock_);
    // A counter rather than a flag: calls already blocked see it change, while later calls start
    // from the new value and need no reset.
    ++wakeSeq_;
  }
  changed_.notify_all();
}

// Runs without lock_. On false *pSlot is untouched, and the event, already popped by the caller,
// is lost.
bool SlotEvents::deliver(unsigned tag, const Event& e, CK_SLOT_ID_PTR pSlot) {
  JunctionState& st = junctionState();
  const int position = st.modules.positionOf(e.module);
  auto virtualSlot = st.tables.virtualSlotOf(st.modules.functionLists(), e.module, e.slot);
  if (!virtualSlot) {
    tagged(tag, formatLogText("Slot %lu of module %d has no virtual slot\n", e.slot, position));
    return false;
  }
  tagged(tag, formatLogText("Module Number %d\n", position));
  tagged(tag, formatLogText("Fake Slot ID %d\n", static_cast<int>(e.slot)));
  *pSlot = *virtualSlot;
  tagged(tag, formatLogText("[out] *pSlot %d\n", static_cast<int>(*virtualSlot)));
  return true;
}

CK_RV SlotEvents::report(unsigned tag, CK_SLOT_ID_PTR pSlot, bool afterWait) {
  std::unique_lock<std::mutex> lk(lock_);
  if (afterWait) {
    const size_t n = pending_.size();
    lk.unlock();
    tagged(tag, formatLogText("StackPtr %d\n", static_cast<int>(n)));
    if (logActive()) tagged(tag, n ? "Availble Slots in Stack\n" : "No Availble Slots in Stack\n");
    lk.lock();
  }
  // The newest event goes first. Those without a virtual slot are discarded until one is delivered
  // or the stack is empty.
  while (!pending_.empty()) {
    const Event e = pending_.back();
    pending_.pop_back();
    lk.unlock();
    if (deliver(tag, e, pSlot)) return logReturnValue(CKR_OK, tag);
    lk.lock();
  }
  lk.unlock();
  return logReturnValue(CKR_NO_EVENT, tag);
}

CK_RV SlotEvents::block(unsigned tag, const std::vector<CK_FUNCTION_LIST_PTR>& modules,
                        CK_SLOT_ID_PTR pSlot) {
  JunctionState& st = junctionState();
  std::unique_lock<std::mutex> lk(lock_);
  const uint64_t seq = ++callSeq_;
  const uint64_t wakeAtStart = wakeSeq_;
  ++activeCalls_;
  activeTag_ = tag;
  changed_.notify_all();
  // A module still waits for this call until its wait fails after the call began.
  auto anyModuleLeft = [&] {
    for (const auto& w : waiters_)
      if (w->readyAfter < seq && std::find(modules.begin(), modules.end(), w->module) != modules.end())
        return true;
    return false;
  };
  CK_RV rv = CKR_FUNCTION_FAILED;
  for (;;) {
    changed_.wait(lk, [&] {
      return !pending_.empty() || wakeSeq_ != wakeAtStart || st.finalizing || !anyModuleLeft();
    });
    // Tested before the stack, so finalizing wins over a pending event, which is left in place.
    if (wakeSeq_ != wakeAtStart || st.finalizing) {
      rv = CKR_CRYPTOKI_NOT_INITIALIZED;
      break;
    }
    // No wake and no event means no module is left, so rv keeps CKR_FUNCTION_FAILED.
    if (pending_.empty()) {
      lk.unlock();
      tagged(tag, formatLogText("Wait failed error %x\n", 0u));
      lk.lock();
      break;
    }
    // Each event goes to one waiting call; the others wait on.
    const size_t n = pending_.size();
    const Event e = pending_.back();
    pending_.pop_back();
    lk.unlock();
    tagged(tag, "Waiting Ends\n");
    tagged(tag, formatLogText("StackPtr %d\n", static_cast<int>(n)));
    if (logActive()) tagged(tag, "Availble Slots in Stack\n");
    const bool delivered = deliver(tag, e, pSlot);
    lk.lock();
    if (delivered) {
      rv = CKR_OK;
      break;
    }
  }
  // Every way out of the loop holds lock_ again, as this count needs.
  --activeCalls_;
  lk.unlock();
  return logReturnValue(rv, tag);
}

CK_RV SlotEvents::wait(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot) {
  JunctionState& st = junctionState();
  const unsigned tag = drawTag();
  logCallBanner(formatLogText("[%x] C_WaitForSlotEvent", tag).c_str());
  tagged(tag, formatLogText("\t[in] flags %d\n", static_cast<int>(flags)));
  tagged(tag, formatLogText("\t[in] Total CryptoKi %d\n", static_cast<int>(st.modules.count())));
  if (!pSlot) return logReturnValue(CKR_ARGUMENTS_BAD, tag);

  // Preliminary poll: modules that cannot wait are left out of this call; events they report are kept.
  const std::vector<ModulePosition> positions = st.modules.snapshot();
  std::vector<CK_FUNCTION_LIST_PTR> waitable;
  std::vector<int> waitablePositions;
  for (size_t i = 0; i < positions.size(); ++i) {
    CK_FUNCTION_LIST_PTR f = positions[i].functions;
    if (!f || !f->C_WaitForSlotEvent) continue;
    CK_SLOT_ID slot = 0;
    const CK_RV rv = f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
    // Other results, CKR_NO_EVENT among them, keep the module in the call.
    if (rv == CKR_FUNCTION_FAILED || rv == CKR_FUNCTION_NOT_SUPPORTED) continue;
    waitable.push_back(f);
    waitablePositions.push_back(static_cast<int>(i));
    if (rv == CKR_OK) {
      std::lock_guard<std::mutex> g(lock_);
      push({f, slot});
    }
  }
  if (st.finalizing) return logReturnValue(CKR_FUNCTION_NOT_SUPPORTED, tag);
  if (flags == CKF_DONT_BLOCK) return report(tag, pSlot, true);

  {
    std::unique_lock<std::mutex> lk(lock_);
    // An event already pending answers the call without starting any thread.
    if (!pending_.empty()) {
      lk.unlock();
      return report(tag, pSlot, false);
    }
    activeTag_ = tag;
    for (size_t i = 0; i < waitable.size(); ++i) {
      if (!startWaiter(waitable[i], waitablePositions[i])) {
        lk.unlock();
        return logReturnValue(CKR_FUNCTION_FAILED, tag);
      }
    }
  }
  if (waitable.empty()) {
    tagged(tag, formatLogText("Wait failed error %x\n", 0u));
    return logReturnValue(CKR_FUNCTION_FAILED, tag);
  }
  tagged(tag, "Waiting Starts\n");
  // An event pushed since lock_ was released is not missed: block() checks the stack before it
  // sleeps.
  return block(tag, waitable, pSlot);
}

}  // namespace junction
