// Slot, token and log exports.
#include <cstring>
#include <string>

#include "exports/export_call.h"
#include "frame/result_codes.h"
#include "kmtvxe/kmtvxe.h"
#include "ops/slots.h"

using namespace kmtvxe;

namespace {

// A 32-bit output cannot hold every native value; refuse rather than cut.
bool fitsInt32(CK_ULONG v) { return v <= 0xFFFFFFFFul; }

// Writes s.size() + 1 bytes with no bound, so out must be non-null and have room for the
// terminator.
void copyField(char* out, const std::string& s) {
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = 0;
}

}  // namespace

extern "C" {

// The tokens are counted before the pointer is checked, so a counting error is reported ahead of
// kNullOutput. On either error nothing is written to count.
KMTVXE_API int getSlotCount(int* count, int* status) {
  ExportCall call("getSlotCount", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    int n = 0;
    int rc = countTokens(n);
    if (rc != kOk) KX_FAIL(call, rc);
    if (!count) KX_FAIL(call, kNullOutput);
    *count = n;
    KX_SUCCEED(call, "getSlotCount has been run successfully.");
  });
}

KMTVXE_API int getSlotInfo(int slot, char* label, char* manufacturerId, char* model, char* serialNumber,
                           int* status) {
  ExportCall call("getSlotInfo", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    TokenInfoTexts info;
    int rc = tokenInfoAt(slot, info);
    if (rc != kOk) KX_FAIL(call, rc);
    // The pairs tie each output to its source text and fix the order of checking and copying.
    const std::pair<char*, const std::string*> fields[] = {{label, &info.label},
                                                           {manufacturerId, &info.manufacturerId},
                                                           {model, &info.model},
                                                           {serialNumber, &info.serialNumber}};
    for (const auto& f : fields) {
      // Each pointer is checked just before its own copy. With a label buffer but a null
      // manufacturerId, the label is already filled when the call ends with kNullOutput.
      if (!f.first) KX_FAIL(call, kNullOutput);
      copyField(f.first, *f.second);
    }
    KX_SUCCEED(call, "getSlotInfo has been run successfully.");
  });
}

KMTVXE_API int checkToken(int slot, int* present, int* status) {
  ExportCall call("checkToken", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    // A bad index is an error, while a token that does not answer at a good index is a success
    // with 0 in present.
    int rc = checkTokenIndex(slot);
    if (rc != kOk) KX_FAIL(call, rc);
    if (!present) KX_FAIL(call, kNullOutput);
    *present = tokenAnswers(slot) ? 1 : 0;
    KX_SUCCEED(call, "checkToken has been run successfully.");
  });
}

// info must have room for four ints, filled in the order slot ID, flags, state, device error.
KMTVXE_API int getTokenSessionInfo(int slot, int* info, int* status) {
  ExportCall call("getTokenSessionInfo", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    int rc = withSlotSessionInfo(slot, [&](const CK_SESSION_INFO& s) -> int {
      if (!info) return kNullOutput;
      // All four values are tested before the first is stored, so a refusal leaves info untouched.
      // Where CK_ULONG has 64 bits, a device error of 0x100000000 ends in kGeneralError instead of
      // being stored as 0.
      if (!(fitsInt32(s.slotID) && fitsInt32(s.flags) && fitsInt32(s.state) && fitsInt32(s.ulDeviceError)))
        return kGeneralError;
      // The step through uint32_t keeps the low 32 bits as they are: 0xFFFFFFFF is stored as -1,
      // and a caller gets the value back by reading the int as unsigned.
      info[0] = static_cast<int>(static_cast<uint32_t>(s.slotID));
      info[1] = static_cast<int>(static_cast<uint32_t>(s.flags));
      info[2] = static_cast<int>(static_cast<uint32_t>(s.state));
      info[3] = static_cast<int>(static_cast<uint32_t>(s.ulDeviceError));
      return kOk;
    });
    KX_END(call, rc, nullptr);
  });
}

// Both spare arguments are ignored; they only hold their places in the exported signature.
KMTVXE_API int fetchLastLogs(int a1, int a2, int a3, char* buffer, int* length, int /*spare1*/,
                             int /*spare2*/, int* status) {
  ExportCall call("fetchLastLogs", status, __LINE__);
  return guardedExport(call, __LINE__,
                       [&] { KX_END(call, fetchModuleLogs(a1, a2, a3, buffer, length), nullptr); });
}

}  // extern "C"
