// Slot-event waiting across modules: one long-lived waiter thread per module, a bounded stack of
// pending events without duplicates, and a condition variable that a host's wait and C_Finalize share.
//
// Any number of host threads may block at once: each event goes to exactly one of them, and a blocked
// wait ends only with an event, with C_Finalize, or when no module is left that can wait for it.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "p11.h"

namespace junction {

// Whether waiter threads keep the junction loaded for the rest of the process.
bool junctionPinned();

class SlotEvents {
 public:
  static constexpr size_t kMaxPending = 150;

  // C_WaitForSlotEvent.
  CK_RV wait(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot);
  // Ends every blocked wait (C_Finalize, unload); they answer CKR_CRYPTOKI_NOT_INITIALIZED.
  void wakeAll();

 private:
  struct Event {
    CK_FUNCTION_LIST_PTR module;
    CK_SLOT_ID slot;
  };
  struct Waiter {
    CK_FUNCTION_LIST_PTR module;
    int position;
    // After a failed wait the module is asked again only for host calls newer than this one; the calls
    // that were waiting count it as gone.
    uint64_t readyAfter = 0;
  };

  void push(const Event& e);                                    // lock held
  bool startWaiter(CK_FUNCTION_LIST_PTR module, int position);  // lock held
  void waiterLoop(Waiter* w);
  CK_RV report(unsigned tag, CK_SLOT_ID_PTR pSlot, bool afterWait);
  // Hands the event to the host; false when its slot has no virtual slot.
  bool deliver(unsigned tag, const Event& e, CK_SLOT_ID_PTR pSlot);
  CK_RV block(unsigned tag, const std::vector<CK_FUNCTION_LIST_PTR>& modules, CK_SLOT_ID_PTR pSlot);

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Event> pending_;  // the top is at the back
  std::vector<std::unique_ptr<Waiter>> waiters_;
  uint64_t callSeq_ = 0;
  int activeCalls_ = 0;
  unsigned activeTag_ = 0;
  uint64_t wakeSeq_ = 0;
};

}  // namespace junction
