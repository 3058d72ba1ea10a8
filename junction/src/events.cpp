#include "events.h"

#include <dlfcn.h>

#include <atomic>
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
    if (!self.empty()) dlopen(self.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  });
}

}  // namespace

bool junctionPinned() { return pinned; }

void SlotEvents::push(const Event& e) {
  for (const Event& p : pending_)
    if (p.module == e.module && p.slot == e.slot) return;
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
  Waiter* raw = w.get();
  try {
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
      changed_.wait(lk, [&] { return activeCalls_ > 0 && callSeq_ > w->readyAfter; });
      tag = activeTag_;
    }
    tagged(tag, formatLogText("C_WaitForSlotEvent in CryptoKi %d Starts\n", w->position));
    CK_SLOT_ID slot = 0;
    const CK_RV rv = w->module->C_WaitForSlotEvent(0, &slot, nullptr);
    {
      std::lock_guard<std::mutex> g(lock_);
      if (rv == CKR_OK) {
        push({w->module, slot});
        w->readyAfter = 0;
      } else {
        // The calls waiting now end; the module is asked again by a later call only.
        ++endedWaits_;
        w->readyAfter = callSeq_;
      }
    }
    changed_.notify_all();
    if (rv == CKR_NO_EVENT)
      tagged(tag, formatLogText("CryptoKi %d Returend CKR_NO_EVENT\n", w->position));
    else if (rv != CKR_OK)
      tagged(tag, formatLogText("CryptoKi %d Failed: %d\n", w->position, static_cast<int>(rv)));
  }
}

void SlotEvents::wakeAll() {
  {
    std::lock_guard<std::mutex> g(lock_);
    ++wakeSeq_;
  }
  changed_.notify_all();
}

CK_RV SlotEvents::report(unsigned tag, CK_SLOT_ID_PTR pSlot, bool afterWait) {
  JunctionState& st = junctionState();
  std::unique_lock<std::mutex> lk(lock_);
  if (afterWait) {
    const size_t n = pending_.size();
    lk.unlock();
    tagged(tag, formatLogText("StackPtr %d\n", static_cast<int>(n)));
    if (logActive()) tagged(tag, n ? "Availble Slots in Stack\n" : "No Availble Slots in Stack\n");
    lk.lock();
  }
  while (!pending_.empty()) {
    const Event e = pending_.back();
    pending_.pop_back();
    lk.unlock();
    const int position = st.modules.positionOf(e.module);
    auto virtualSlot = st.tables.virtualSlotOf(st.modules.functionLists(), e.module, e.slot);
    if (virtualSlot) {
      tagged(tag, formatLogText("Module Number %d\n", position));
      tagged(tag, formatLogText("Fake Slot ID %d\n", static_cast<int>(e.slot)));
      *pSlot = *virtualSlot;
      tagged(tag, formatLogText("[out] *pSlot %d\n", static_cast<int>(*virtualSlot)));
      return logReturnValue(CKR_OK, tag);
    }
    tagged(tag, formatLogText("Slot %lu of module %d has no virtual slot\n", e.slot, position));
    lk.lock();
  }
  lk.unlock();
  return logReturnValue(CKR_NO_EVENT, tag);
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
  std::vector<bool> waitable(positions.size(), false);
  for (size_t i = 0; i < positions.size(); ++i) {
    CK_FUNCTION_LIST_PTR f = positions[i].functions;
    if (!f || !f->C_WaitForSlotEvent) continue;
    CK_SLOT_ID slot = 0;
    const CK_RV rv = f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
    if (rv == CKR_FUNCTION_FAILED || rv == CKR_FUNCTION_NOT_SUPPORTED) continue;
    waitable[i] = true;
    if (rv == CKR_OK) {
      std::lock_guard<std::mutex> g(lock_);
      push({f, slot});
    }
  }
  if (st.finalizing) return logReturnValue(CKR_FUNCTION_NOT_SUPPORTED, tag);
  if (flags == CKF_DONT_BLOCK) return report(tag, pSlot, true);

  std::unique_lock<std::mutex> lk(lock_);
  if (!pending_.empty()) {
    lk.unlock();
    return report(tag, pSlot, false);
  }
  activeTag_ = tag;
  bool any = false;
  for (size_t i = 0; i < positions.size(); ++i) {
    if (!waitable[i]) continue;
    any = true;
    if (!startWaiter(positions[i].functions, static_cast<int>(i))) {
      lk.unlock();
      return logReturnValue(CKR_FUNCTION_FAILED, tag);
    }
  }
  if (!any) {
    lk.unlock();
    tagged(tag, formatLogText("Wait failed error %x\n", 0u));
    return logReturnValue(CKR_FUNCTION_FAILED, tag);
  }
  lk.unlock();
  tagged(tag, "Waiting Starts\n");
  lk.lock();
  ++callSeq_;
  ++activeCalls_;
  activeTag_ = tag;
  const uint64_t endedAtStart = endedWaits_;
  const uint64_t wakeAtStart = wakeSeq_;
  changed_.notify_all();
  changed_.wait(lk,
                [&] { return !pending_.empty() || endedWaits_ != endedAtStart || wakeSeq_ != wakeAtStart; });
  --activeCalls_;
  lk.unlock();
  tagged(tag, "Waiting Ends\n");
  return report(tag, pSlot, true);
}

}  // namespace junction
