// Slot-event waiting across modules: one long-lived waiter thread per module, a bounded stack of
// pending events without duplicates, and a condition variable that a host's wait and C_Finalize share.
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
  // Wakes every blocked wait (C_Finalize, unload); they answer CKR_NO_EVENT.
  void wakeAll();

 private:
  struct Event {
    CK_FUNCTION_LIST_PTR module;
    CK_SLOT_ID slot;
  };
  struct Waiter {
    CK_FUNCTION_LIST_PTR module;
    int position;
    // The waiter calls its module again once a host call newer than this one waits.
    uint64_t readyAfter = 0;
  };

  void push(const Event& e);                                    // lock held
  bool startWaiter(CK_FUNCTION_LIST_PTR module, int position);  // lock held
  void waiterLoop(Waiter* w);
  CK_RV report(unsigned tag, CK_SLOT_ID_PTR pSlot, bool afterWait);

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Event> pending_;  // the top is at the back
  std::vector<std::unique_ptr<Waiter>> waiters_;
  uint64_t callSeq_ = 0;
  int activeCalls_ = 0;
  unsigned activeTag_ = 0;
  uint64_t endedWaits_ = 0;
  uint64_t wakeSeq_ = 0;
};

}  // namespace junction
