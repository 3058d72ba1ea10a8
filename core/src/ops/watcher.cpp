#include "ops/watcher.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "frame/call.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/result_codes.h"
#include "ops/slots.h"
#include "ops/state.h"

namespace kmtvxe {
namespace {

constexpr size_t kMaxContexts = 100;

struct SlotWatcher {
  CK_SLOT_ID slotId = 0;
  std::vector<void*> contexts;
  SlotEventCallback callback = nullptr;
  std::string authIdList;  // the JSON array so far, without its closing bracket
  std::string tokenSerial;
};

// Keyed by slot ID; read and written under apiMutex only. Never destroyed: the watcher thread
// lives until the process ends, exit handlers included.
std::map<CK_SLOT_ID, SlotWatcher>& watchers() {
  static auto* table = new std::map<CK_SLOT_ID, SlotWatcher>();
  return *table;
}

std::atomic<bool> watcherStarted{false};

void eventLog(const std::string& text) { writeEventLog(text.c_str()); }

// A JSON string literal of the ID.
std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void logCleared(CK_SLOT_ID slotId) {
  eventLog("The detached Token history in slot id " + std::to_string(slotId) + "is removed");
}

// Answers every registration that holds the serial of the token removed from `slot`.
void answerRemoval(CK_SLOT_ID slot) {
  ApiLock lock;
  auto& table = watchers();
  auto it = table.find(slot);
  const std::string serial = it == table.end() ? std::string() : it->second.tokenSerial;
  eventLog("Serial number of detached Token is " + serial);
  if (serial.empty()) return;
  // Taken out of the table before any callback runs: a callback may register again. The record's
  // removal is logged once its callbacks have run.
  std::vector<SlotWatcher> answered;
  for (auto r = table.begin(); r != table.end();) {
    const SlotWatcher& w = r->second;
    if (!w.contexts.empty() && w.callback && !w.tokenSerial.empty() && w.tokenSerial == serial) {
      eventLog("There is History recored of the detached token with serial number " + serial);
      answered.push_back(w);
      answered.back().slotId = r->first;
      r = table.erase(r);
    } else {
      ++r;
    }
  }
  for (SlotWatcher& w : answered) {
    const std::string list = (w.authIdList.empty() ? "[" : w.authIdList) + "]";
    while (!w.contexts.empty()) {
      eventLog("Response of thread " + std::to_string(w.contexts.size()) +
               " is callback for the detached Token with serial number " + serial);
      void* context = w.contexts.back();
      w.contexts.pop_back();
      w.callback(context, list.c_str());
    }
    logCleared(w.slotId);
  }
}

void pause(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

void detectSlotEvent() {
  logOperationEntry("detectSlotEvent", __LINE__);
  eventLog("C_WaitForSlotEvent is triggered");
  bool first = true;
  CK_RV lastRv = CKR_OK;
  CK_SLOT_ID lastSlot = 0;
  for (;;) {
    CK_FUNCTION_LIST_PTR f = nullptr;
    {
      ApiLock lock;
      f = fl();
    }
    // Nothing bound yet, or a module without the entry: look again later rather than spin.
    if (!f || !f->C_WaitForSlotEvent || !f->C_GetTokenInfo) {
      pause(std::chrono::seconds(1));
      continue;
    }
    CK_SLOT_ID slot = 0;
    const CK_RV rv = f->C_WaitForSlotEvent(0, &slot, nullptr);
    // A failing wait repeats itself; its records are written when the answer changes.
    const bool changed = first || rv != lastRv || slot != lastSlot;
    first = false;
    lastRv = rv;
    lastSlot = slot;
    const std::string where = std::to_string(slot);
    if (changed || rv == CKR_OK) eventLog("Even is changed in slot number" + where);
    if (rv == CKR_OK) {
      eventLog("Remove/Insert Event is occurred in slot number" + where);
      CK_TOKEN_INFO info{};
      if (f->C_GetTokenInfo(slot, &info) == CKR_OK) {
        pause(std::chrono::milliseconds(10));
        continue;
      }
      eventLog("Token is removed in slot number" + where);
      answerRemoval(slot);
      continue;
    }
    if (rv == CKR_GENERAL_ERROR || rv == CKR_NO_EVENT) {
      if (changed) eventLog("Remove/Insert Event is not occurred in slot number" + where);
      pause(std::chrono::milliseconds(10));
      continue;
    }
    // A module without slot events answers at once; asking every 10 ms would only burn time.
    if (rv == CKR_FUNCTION_NOT_SUPPORTED || rv == CKR_CRYPTOKI_NOT_INITIALIZED) {
      pause(std::chrono::seconds(1));
      continue;
    }
    pause(std::chrono::milliseconds(10));
  }
}

}  // namespace

void initializeSlotWatcher() {
  logOperationEntry("initializeSlotWatcher", __LINE__);
  bool expected = false;
  if (!watcherStarted.compare_exchange_strong(expected, true)) return;
  {
    ApiLock lock;
    watchers().clear();
  }
  std::thread(detectSlotEvent).detach();
}

int addSlotWatcher(int slotIndex, const char* tokenSerial, const char* authId, SlotEventCallback callback,
                   void* context) {
  logOperationEntry("addSlotWatcher", __LINE__);
  eventLog("addSlotWatcher for slot id " + std::to_string(slotIndex) + "is removed");
  ApiLock lock;
  CK_SLOT_ID slotId = 0;
  if (getTokenSlotId(slotIndex, slotId) != kOk) return kWatchRefused;
  eventLog("addSlotWatcher for main slot id " + std::to_string(slotId));
  SlotWatcher& w = watchers()[slotId];
  if (w.contexts.size() >= kMaxContexts) return kWatchRefused;
  const std::string id = authId ? authId : "";
  const std::string quoted = jsonString(id);
  eventLog("Token Uniq ID is" + id);
  // An empty ID is never listed; an ID already in the list (even inside a longer one) is not listed again.
  if (!id.empty() && w.authIdList.find(quoted.substr(1, quoted.size() - 2)) == std::string::npos)
    w.authIdList += (w.authIdList.empty() ? "[" : ", ") + quoted;
  eventLog("Token Uniq IDs are for the slot" + w.authIdList);
  w.tokenSerial = tokenSerial ? tokenSerial : "";
  w.callback = callback;
  w.slotId = slotId;
  w.contexts.push_back(context);
  return kWatchRegistered;
}

}  // namespace kmtvxe
