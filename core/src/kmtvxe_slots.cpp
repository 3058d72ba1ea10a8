// Slot, token and log exports.
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "apiwrapper.h"
#include "configlog.h"
#include "frame.h"
#include "kmtvxe/kmtvxe.h"
#include "pki/buf.h"
#include "resultcodes.h"

using namespace kmtvxe;

namespace {

// A 32-bit output cannot hold every native value; refuse rather than cut.
bool fitsInt32(CK_ULONG v) { return v <= 0xFFFFFFFFul; }

// The texts of one slot position. filled stays false when the slot id or the token information
// could not be read, which getSlotInfo reports as a missing token.
struct TokenInfoRecord {
  std::string label, manufacturerId, model, serialNumber;
  bool filled = false;
};

// out needs room for s.size() + 1 bytes. The copy goes by length, so padding blanks in the field
// are kept.
void copyField(char* out, const std::string& s) {
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = 0;
}

}  // namespace

extern "C" {

KMTVXE_API int getSlotCount(int* count, int* status) {
  ExportCall call("getSlotCount", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    CK_ULONG n = 0;
    int rc = countSlots(n, true);
    if (rc != 0) KX_FAIL(call, rc);
    // CK_ULONG can be wider than int, so a count above INT_MAX is refused before the cast.
    if (n > static_cast<CK_ULONG>(INT_MAX)) KX_FAIL(call, kGeneralError);
    if (!count) KX_FAIL(call, kNullOutput);
    *count = static_cast<int>(n);
    KX_SUCCEED(call, "getSlotCount has been run successfully.");
  });
}

// Reads the token information of every position up to slot and hands out the last record. The four
// outputs are checked and written one after the other, so a null one leaves those before it
// filled.
KMTVXE_API int getSlotInfo(int slot, char* label, char* manufacturerId, char* model, char* serialNumber,
                           int* status) {
  ExportCall call("getSlotInfo", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (!fl()) KX_FAIL(call, kNoFunctionList);
    CK_ULONG count = 0;
    int rc = countSlots(count, true);
    if (rc != 0) KX_FAIL(call, rc);
    if (count == 0) KX_FAIL(call, kTokenNotPresent);
    // The index is checked before any room is made for it.
    if (slot < 0 || static_cast<CK_ULONG>(slot) >= count) KX_FAIL(call, kTokenNotPresent);
    std::vector<TokenInfoRecord> records(static_cast<size_t>(slot) + 1);
    // For slot 2 this visits positions 0, 1 and 2. A failure at an earlier position does not end
    // the call; only the record of slot itself decides the outcome.
    for (int pos = 0; pos <= slot; ++pos) {
      CK_SLOT_ID id = 0;
      int r = getTokenSlotId(pos, id);
      if (r != 0) {
        logErrorCode(errorMessage(r), r);
        continue;
      }
      CK_TOKEN_INFO info{};
      if (fl()->C_GetTokenInfo(id, &info) != CKR_OK) continue;
      TokenInfoRecord& rec = records[static_cast<size_t>(pos)];
      // PKCS#11 token fields have a fixed width, are padded with blanks and carry no terminator,
      // so sizeof gives the length. The caller's buffers need 33 bytes for label and manufacturer
      // and 17 for model and serial number.
      rec.label.assign(reinterpret_cast<char*>(info.label), sizeof info.label);
      rec.manufacturerId.assign(reinterpret_cast<char*>(info.manufacturerID), sizeof info.manufacturerID);
      rec.model.assign(reinterpret_cast<char*>(info.model), sizeof info.model);
      rec.serialNumber.assign(reinterpret_cast<char*>(info.serialNumber), sizeof info.serialNumber);
      rec.filled = true;
    }
    const TokenInfoRecord& rec = records[static_cast<size_t>(slot)];
    if (!rec.filled) KX_FAIL(call, kTokenNotPresent);
    if (!label) KX_FAIL(call, kNullOutput);
    copyField(label, rec.label);
    if (!manufacturerId) KX_FAIL(call, kNullOutput);
    copyField(manufacturerId, rec.manufacturerId);
    if (!model) KX_FAIL(call, kNullOutput);
    copyField(model, rec.model);
    if (!serialNumber) KX_FAIL(call, kNullOutput);
    copyField(serialNumber, rec.serialNumber);
    KX_SUCCEED(call, "getSlotInfo has been run successfully.");
  });
}

KMTVXE_API int checkToken(int slot, int* present, int* status) {
  ExportCall call("checkToken", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    CK_ULONG count = 0;
    int rc = countSlots(count, true);
    if (rc != 0) KX_FAIL(call, rc);
    if (count == 0) KX_FAIL(call, kTokenNotPresent);
    // Only the upper end is checked here; a negative slot goes on to getTokenSerial as it is.
    if (slot >= 0 && static_cast<CK_ULONG>(slot) >= count) KX_FAIL(call, kTokenNotPresent);
    if (!present) KX_FAIL(call, kNullOutput);
    // Reading the serial serves as the probe and its text is dropped. A failed read gives present
    // = 0 and still counts as a successful call.
    std::string serial;
    *present = getTokenSerial(serial, slot) == 0 ? 1 : 0;
    KX_SUCCEED(call, "checkToken has been run successfully.");
  });
}

// Takes a session on the slot, reads its state and releases it again. info must have room for four
// ints: slot id, flags, state and device error, in that order.
KMTVXE_API int getTokenSessionInfo(int slot, int* info, int* status) {
  ExportCall call("getTokenSessionInfo", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    CK_SLOT_ID slotId = 0;
    int rc = getTokenSlotId(slot, slotId);
    if (rc != 0) KX_FAIL(call, rc);
    CK_SESSION_HANDLE session = 0;
    rc = getSlotSession(slotId, session);
    if (rc != 0) KX_FAIL(call, rc);
    CK_SLOT_ID sid = 0;
    CK_STATE st = 0;
    CK_FLAGS flags = 0;
    CK_ULONG devErr = 0;
    rc = getSessionInfo(session, sid, st, flags, devErr);
    // From here to the release, failures are kept in rc instead of leaving through KX_FAIL;
    // leaving early would skip releaseSession.
    if (rc == 0 && !info) rc = kNullOutput;
    if (rc == 0 && !(fitsInt32(sid) && fitsInt32(flags) && fitsInt32(st) && fitsInt32(devErr)))
      rc = kGeneralError;
    if (rc == 0) {
      // Going through uint32_t keeps all 32 bits, so 0xFFFFFFFF reaches the caller as -1.
      info[0] = static_cast<int>(static_cast<uint32_t>(sid));
      info[1] = static_cast<int>(static_cast<uint32_t>(flags));
      info[2] = static_cast<int>(static_cast<uint32_t>(st));
      info[3] = static_cast<int>(static_cast<uint32_t>(devErr));
    }
    int rel = releaseSession(session);
    // A failed release replaces the earlier code, and the call then fails even though info may
    // already be filled.
    if (rel != 0) rc = rel;
    if (rc != 0) KX_FAIL(call, rc);
    KX_SUCCEED(call, nullptr);
  });
}

// Lets the module's own entry write raw log bytes into buffer, then replaces them there with their
// encoded text. length carries the room in and the used length out.
KMTVXE_API int fetchLastLogs(int a1, int a2, int a3, char* buffer, int* length, int /*spare1*/,
                             int /*spare2*/, int* status) {
  ExportCall call("fetchLastLogs", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    // The entry is stored by bindModule and cleared when a binding fails, so it can be null.
    FetchLastLogsFn entry = state().binding.fetchLastLogsEntry;
    if (!entry) KX_FAIL(call, kBadFunctionPointer);
    if (!length) KX_FAIL(call, kNullOutput);
    // Taken before the entry call, which may overwrite *length.
    const int room = std::max(*length, 0);  // what the caller says the buffer holds
    CK_RV rv = entry(a1, a2, a3, buffer, length);
    if (rv != CKR_OK) KX_FAIL(call, static_cast<int>(rv));
    // With a null buffer nothing is encoded and *length stays as the entry left it.
    if (buffer) {
      int n = std::max(*length, 0);
      // A length beyond the declared room is refused before buffer is read, as the copy would run
      // past its end.
      if (n > room) KX_FAIL(call, kBufferTooSmall);
      PKI_Buf raw, text;
      if (n > 0) {
        if (raw.allocate(n) != 0) KX_FAIL(call, kNoMemory);
        std::memcpy(raw.start, buffer, static_cast<size_t>(n));
      }
      // Base64 grows the data: 300 raw bytes become at least 400 characters, so a room that held
      // the raw bytes can still be too small for the text.
      int e = PKI_Convert::der2Pem(&raw, &text, false);
      if (e != 0) {
        logErrorCode("PKI_Convert.der2Pem", e);
        KX_FAIL(call, kPkiBase64);
      }
      // Encoded apart and copied back only when it fits the room the caller declared.
      if (text.len > room) KX_FAIL(call, kBufferTooSmall);
      std::memcpy(buffer, text.start, static_cast<size_t>(text.len));
      *length = text.len;
    }
    KX_SUCCEED(call, nullptr);
  });
}

}  // extern "C"
