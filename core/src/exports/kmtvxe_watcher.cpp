// The slot watcher export: a client registers its token and is called back when it is removed.
#include <string>

#include "exports/export_call.h"
#include "frame/log.h"
#include "kmtvxe/kmtvxe.h"
#include "ops/watcher.h"

using namespace kmtvxe;

extern "C" {

// Unlike the other exports the result is the return value: 0 registered, 1 refused.
KMTVXE_API int waitForSlotEvent(int slot, const char* tokenSerial, const char* tokenAuthId,
                                SlotEventCallback callback, void* context) {
  try {
    {
      ExportCall call("waitForSlotEvent", nullptr, __LINE__);
      writeEventLog(("waitForSlotEvent is started with token " + std::string(tokenSerial ? tokenSerial : "") +
                     "in  slot number" + std::to_string(slot))
                        .c_str());
      initializeSlotWatcher();
      call.quietSuccess();
    }
    return addSlotWatcher(slot, tokenSerial, tokenAuthId, callback, context);
  } catch (...) {
    return kWatchRefused;
  }
}

}  // extern "C"
