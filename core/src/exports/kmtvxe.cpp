// Set-up exports: start-up, result texts, module binding and engine loading.
#include "kmtvxe/kmtvxe.h"

#include <algorithm>
#include <cstring>

#include "exports/export_call.h"
#include "exports/outputs.h"
#include "frame/result_codes.h"
#include "ops/binding.h"
#include "ops/engine.h"
#include "ops/library.h"
#include "ops/state.h"

using namespace kmtvxe;

extern "C" {

KMTVXE_API int initVXE(int* status) {
  ExportCall call("initVXE", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    startLibrary();
    KX_SUCCEED(call, "initVXE has been run successfully.");
  });
}

KMTVXE_API int getEventLog(int code, char* message, int* status) {
  ExportCall call("getEventLog", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    // The 680-682 text is written under the lock; take its copy before letting go.
    std::string text = errorMessage(code);
    call.lock().release();
    if (!message) KX_FAIL(call, kNullOutput);
    // Cut to the room every caller provides, terminator included.
    const size_t n = std::min(text.size(), kRoomEventText - 1);
    std::memcpy(message, text.data(), n);
    message[n] = 0;
    KX_SUCCEED(call, nullptr);
  });
}

KMTVXE_API int setCryptoki(const char* modulePath, const char* configText, int* status) {
  ExportCall call("setCryptoki", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    // Lets waiting threads in before the (slow) load.
    if (int rc = call.startedThenUnlocked()) KX_FAIL(call, rc);
    call.lock().acquire();
    KX_END(call, bindModule(modulePath, configText), "setCryptoki has been run successfully.");
  });
}

KMTVXE_API int initENG(const char* engineDir, int* status) {
  ExportCall call("initENG", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (state().engine.loaded) return call.quietSuccess();
    std::string detail;
    int rc = loadEngine(engineDir, detail);
    if (rc != kOk) return call.fail(rc, __LINE__, detail);
    KX_SUCCEED(call, "initENG has been run successfully.");
  });
}

}  // extern "C"
