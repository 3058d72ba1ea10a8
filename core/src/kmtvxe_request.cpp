// The certificate request exports: the request builder does the locking and logging of the work;
// each export adds its own result entry afterwards.
#include "apiwrapper_request.h"
#include "configlog.h"
#include "kmtvxe/kmtvxe.h"
#include "resultcodes.h"

using namespace kmtvxe;

namespace {

// Builds one log entry for an export's outcome: errorMessage gives the text for code, while code
// itself is stored as decimal digits.
void logExportResult(const char* name, int code, int line) {
  LogEntry e;
  e.name = name;
  e.pid = currentPid();
  e.tid = currentTid();
  e.message = errorMessage(code);
  e.code = std::to_string(code);
  e.location = location("kmtvxe", line);
  writeLogEntry(e);
}

// Shared body of both exports. The outcome travels through status alone: the return value is 0
// even when the request fails.
int runGenCSR(const char* name, const char* keyId, const char* const* subjectFields,
              const char* const* altNames, int keyBits, int x931, int extractable, int resetSignMech,
              const char* keyUsage, const char* extendedKeyUsage, char* csrBase64, char* csrPem,
              int* status) {
  // Starting from an error means that an inGenCSR which leaves st unset is not reported as a
  // success.
  int st = kGeneralError;
  try {
    inGenCSR(keyId, subjectFields, altNames, keyBits, x931, extractable, resetSignMech, keyUsage,
             extendedKeyUsage, csrBase64, csrPem, &st);
    // Stands inside the try, so a throw while logging also ends in the catch and turns st into
    // kGeneralError.
    logExportResult(name, st, __LINE__);
  } catch (...) {
    // No exception may cross the extern "C" boundary into the host, so each one becomes a plain
    // code.
    st = kGeneralError;
  }
  // A null status is accepted; the caller then gets no outcome.
  if (status) *status = st;
  return 0;
}

}  // namespace

extern "C" {

// Takes no usage arguments and hands runGenCSR fixed text for both.
KMTVXE_API int genCSR(const char* keyId, const char* const* subjectFields, const char* const* altNames,
                      int keyBits, int x931, int extractable, int resetSignMech, char* csrBase64,
                      char* csrPem, int* status) {
  return runGenCSR("genCSR", keyId, subjectFields, altNames, keyBits, x931, extractable, resetSignMech, "",
                   "", csrBase64, csrPem, status);
}

KMTVXE_API int exGenCSR(const char* keyId, const char* const* subjectFields, const char* const* altNames,
                        int keyBits, int x931, int extractable, int resetSignMech, const char* keyUsage,
                        const char* extendedKeyUsage, char* csrBase64, char* csrPem, int* status) {
  return runGenCSR("exGenCSR", keyId, subjectFields, altNames, keyBits, x931, extractable, resetSignMech,
                   keyUsage, extendedKeyUsage, csrBase64, csrPem, status);
}

}  // extern "C"
