// Set-up exports: start-up, result texts, module binding and engine loading.
#include "kmtvxe/kmtvxe.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "apiwrapper.h"
#include "apiwrapper_engine.h"
#include "frame.h"
#include "pki/pkilib.h"
#include "resultcodes.h"

using namespace kmtvxe;

extern "C" {

KMTVXE_API int initVXE(int* status) {
  ExportCall call("initVXE", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    initPkiLibrary();
    // All ciphers and digests by name and the error texts (initPkiLibrary asks for the first already).
    OPENSSL_init_crypto(
        OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
        nullptr);
    setLibraryStarted();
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
    constexpr size_t kRoom = 4096;  // what every caller provides, terminator included
    size_t n = std::min(text.size(), kRoom - 1);
    std::memcpy(message, text.data(), n);
    message[n] = 0;
    KX_SUCCEED(call, nullptr);
  });
}

KMTVXE_API int setCryptoki(const char* modulePath, const char* configText, int* status) {
  ExportCall call("setCryptoki", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (!libraryStarted()) KX_FAIL(call, kNotStarted);
    call.lock().release();  // lets waiting threads in before the (slow) load
    call.lock().acquire();
    int rc = bindModule(modulePath, configText);
    if (rc != 0) KX_FAIL(call, rc);
    KX_SUCCEED(call, "setCryptoki has been run successfully.");
  });
}

KMTVXE_API int initENG(const char* engineDir, int* status) {
  ExportCall call("initENG", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (state().engine.loaded) return call.quietSuccess();
    std::string detail;
    int rc = loadEngine(engineDir, detail);
    if (rc != 0) return call.fail(rc, __LINE__, detail);
    KX_SUCCEED(call, "initENG has been run successfully.");
  });
}

}  // extern "C"
