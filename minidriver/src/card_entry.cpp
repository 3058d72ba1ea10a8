/*
 * Turns the caller's card data block into a live token session. CardAcquireContext checks the
 * block field by field, matches its ATR to one of four built-in cards and starts the token module
 * once per process. It then allocates the vendor context, and bindContext picks the slot by card
 * name and fills in the session, containers, card id and container map. The function table is
 * written last, so a failed acquisition leaves it untouched. The context hangs from
 * pvVendorSpecific until CardDeleteContext gives back the containers, the session and the memory.
 */
#include <array>
#include <cstring>
#include <string>

#include "api_trace.h"
#include "containers.h"
#include "cryptool.h"
#include "entry_points.h"
#include "pkcs.h"
#include "trace_log.h"
#include "vendor_context.h"

namespace quill {
namespace {

// Declared ahead because acquire calls it before its definition further down.
bool attachOnce();

// Five fixed bytes plus 13 characters of text, "Tovelin V R " and one digit. The length must
// change with that text, because makeCard copies the whole text after the fixed bytes.
constexpr size_t kAtrLength = 18;
constexpr size_t kUnits = 4;
// Older blocks are refused, while newer ones are lowered to kMaxVersion and accepted.
constexpr DWORD kMinVersion = 4;
constexpr DWORD kMaxVersion = 7;

// The array is larger than the ATR it holds. Its unused tail is zero, and comparisons stop at
// atrLength.
struct VirtualCard {
  std::array<uint8_t, 32> atr;
  size_t atrLength;
  const char16_t* name;
};

VirtualCard makeCard(char digit, const char16_t* name) {
  VirtualCard c{{0x3B, 0x8E, 0x40, 0x14, 0x48}, kAtrLength, name};
  std::string text = std::string("Tovelin V R ") + digit;
  memcpy(c.atr.data() + 5, text.data(), text.size());
  return c;
}

// Built on first use, so it does not depend on the order in which static objects are constructed.
// The position in the array matters: bindContext passes it to GetSlotWithToken as the unit number.
const std::array<VirtualCard, kUnits>& virtualCards() {
  static const std::array<VirtualCard, kUnits> cards = {
      makeCard('0', u"Tovelin Token 0"), makeCard('1', u"Tovelin Token 1"), makeCard('2', u"Tovelin Token 2"),
      makeCard('3', u"Tovelin Token 3")};
  return cards;
}

}  // namespace

// Frees the context memory alone. It fits the failures that come before a session is open; after
// that, discardContext has to be used, or the session and containers would be lost.
void releaseContext(PCARD_DATA card) {
  card->pfnCspFree(card->pvVendorSpecific);
  card->pvVendorSpecific = nullptr;
}

// Undoes an acquisition at whatever stage it stopped, and does nothing without a context. The
// memory goes last because the session handle is read from it.
void discardContext(PCARD_DATA card) {
  auto* vs = vendorOf(card);
  if (!vs) return;
  freeContainers(vs);
  // Zero means that no session was opened. The test keeps contextClosed paired with the
  // contextOpened call in bindContext.
  if (vs->sessionHandle != 0) {
    Cryptool::functions()->C_CloseSession(vs->sessionHandle);
    vs->sessionHandle = 0;
    Pkcs::contextClosed();
  }
  releaseContext(card);
}

namespace {

DWORD unsupported(const char* name) {
  ApiTrace t(name);
  return SCARD_E_UNSUPPORTED_FEATURE;
}

// Makes one function per name, so the trace shows which entry point was called even though they
// share one body.
#define QUILL_UNSUPPORTED(name) \
  DWORD name() { return unsupported(#name); }
QUILL_UNSUPPORTED(CardGetChallenge)
QUILL_UNSUPPORTED(CardAuthenticateChallenge)
QUILL_UNSUPPORTED(CardUnblockPin)
QUILL_UNSUPPORTED(CardCreateDirectory)
QUILL_UNSUPPORTED(CardDeleteDirectory)
QUILL_UNSUPPORTED(CardGetChallengeEx)
QUILL_UNSUPPORTED(CardSetContainerProperty)
QUILL_UNSUPPORTED(MDImportSessionKey)
QUILL_UNSUPPORTED(MDEncryptData)
QUILL_UNSUPPORTED(CardGetSharedKeyHandle)
QUILL_UNSUPPORTED(CardDestroyKey)
QUILL_UNSUPPORTED(CardGetAlgorithmProperty)
QUILL_UNSUPPORTED(CardGetKeyProperty)
QUILL_UNSUPPORTED(CardSetKeyProperty)
QUILL_UNSUPPORTED(CardImportSessionKey)
QUILL_UNSUPPORTED(CardProcessEncryptedData)
QUILL_UNSUPPORTED(CardCreateContainerEx)
#undef QUILL_UNSUPPORTED

// Entry points whose behaviour lives with the containers, files and key operations are left null until
// those are built.
void writeFunctionTable(PCARD_DATA c) {
  // The version after acquire has capped it, so it lies between 4 and 7.
  DWORD v = c->dwVersion;
  c->pfnCardDeleteContext = CardDeleteContext;
  c->pfnCardQueryCapabilities = CardQueryCapabilities;
  c->pfnCardDeleteContainer = CardDeleteContainer;
  c->pfnCardGetContainerInfo = CardGetContainerInfo;
  c->pfnCardAuthenticatePin = CardAuthenticatePin;
  c->pfnCardGetChallenge = CardGetChallenge;
  c->pfnCardAuthenticateChallenge = CardAuthenticateChallenge;
  c->pfnCardUnblockPin = CardUnblockPin;
  c->pfnCardChangeAuthenticator = CardChangeAuthenticator;
  c->pfnCardDeauthenticate = CardDeauthenticate;
  c->pfnCardCreateDirectory = CardCreateDirectory;
  c->pfnCardDeleteDirectory = CardDeleteDirectory;
  c->pfnCardCreateFile = CardCreateFile;
  c->pfnCardReadFile = CardReadFile;
  c->pfnCardWriteFile = CardWriteFile;
  c->pfnCardDeleteFile = CardDeleteFile;
  c->pfnCardEnumFiles = CardEnumFiles;
  c->pfnCardGetFileInfo = CardGetFileInfo;
  c->pfnCardQueryFreeSpace = CardQueryFreeSpace;
  c->pfnCardQueryKeySizes = CardQueryKeySizes;
  c->pfnCardCreateContainer = CardCreateContainer;
  c->pfnCardSignData = CardSignData;
  c->pfnCardRSADecrypt = CardRSADecrypt;
  c->pfnCardConstructDHAgreement = nullptr;
  // The table is filled only as far as the block's version reaches, because an older caller's
  // block may end earlier. A version 6 block gets this group and the next, and its version 7
  // members are not touched.
  if (v >= 5) {
    c->pfnCardDeriveKey = nullptr;
    c->pfnCardDestroyDHAgreement = nullptr;
    c->pfnCspGetDHAgreement = nullptr;
  }
  if (v >= 6) {
    c->pfnCardGetChallengeEx = CardGetChallengeEx;
    c->pfnCardAuthenticateEx = CardAuthenticateEx;
    c->pfnCardChangeAuthenticatorEx = CardChangeAuthenticatorEx;
    c->pfnCardDeauthenticateEx = CardDeauthenticateEx;
    c->pfnCardGetContainerProperty = CardGetContainerProperty;
    c->pfnCardSetContainerProperty = CardSetContainerProperty;
    c->pfnCardGetProperty = CardGetProperty;
    c->pfnCardSetProperty = CardSetProperty;
  }
  if (v >= 7) {
    c->pfnCspUnpadData = nullptr;
    c->pfnMDImportSessionKey = MDImportSessionKey;
    c->pfnMDEncryptData = MDEncryptData;
    c->pfnCardImportSessionKey = CardImportSessionKey;
    c->pfnCardGetSharedKeyHandle = CardGetSharedKeyHandle;
    c->pfnCardGetAlgorithmProperty = CardGetAlgorithmProperty;
    c->pfnCardGetKeyProperty = CardGetKeyProperty;
    c->pfnCardSetKeyProperty = CardSetKeyProperty;
    c->pfnCardDestroyKey = CardDestroyKey;
    c->pfnCardProcessEncryptedData = CardProcessEncryptedData;
    c->pfnCardCreateContainerEx = CardCreateContainerEx;
  }
}

DWORD invalid(const char* tag, const char* what) {
  rdrsvc::traceLog(tag, "Invalid parameter [%s]", what);
  return SCARD_E_INVALID_PARAMETER;
}

// Steps after the context exists; any failure leaves no context behind.
DWORD bindContext(PCARD_DATA c, const char* tag) {
  auto* vs = static_cast<VendorContext*>(c->pvVendorSpecific);
  const auto& cards = virtualCards();
  // kUnits stands for "not found" and also ends the loop at the first match.
  size_t unit = kUnits;
  for (size_t i = 0; i < kUnits && unit == kUnits; ++i)
    if (sameWide(c->pwszCardName, cards[i].name)) unit = i;
  if (unit == kUnits) {
    rdrsvc::traceLog(tag, "reader names not equal !!!!");
    releaseContext(c);
    return SCARD_E_INVALID_HANDLE;
  }
  CK_SLOT_ID slot = 0;
  unsigned long count = 0;
  Pkcs::GetSlotWithToken(static_cast<unsigned>(unit), &slot, &count);
  if (count == 0 || count > 255) {
    rdrsvc::traceLog(tag, "GetSlotWithToken Returns '0' Token Connected To Computer");
    releaseContext(c);
    // The token module is restarted here directly, because attachOnce does its work a single time
    // per process and would not call Initialize again.
    Pkcs::FreePkcs();
    Pkcs::Initialize();
    return SCARD_E_NO_SMARTCARD;
  }
  vs->tokenSlotID = slot;
  rdrsvc::traceLog(tag, "vs->tokenSlotID = %d", static_cast<int>(slot));
  if (!Pkcs::OpenSession(vs->tokenSlotID, &vs->sessionHandle)) {
    rdrsvc::traceLog(tag, "Pkcs::OpenSession() Failed");
    // The context was not yet counted with contextOpened, so releaseContext is the right way out
    // and discardContext is not.
    vs->sessionHandle = 0;
    releaseContext(c);
    return SCARD_E_INVALID_HANDLE;
  }
  Pkcs::contextOpened();
  // From here on a failure gives back the session and the containers with the context.
  if (!Pkcs::CreateContainerTable(vs->tokenSlotID, vs->sessionHandle, vs)) {
    rdrsvc::traceLog(tag, "Pkcs::CreateContainerTable() Failed");
    discardContext(c);
    return SCARD_E_INVALID_HANDLE;
  }
  std::array<uint8_t, kCardIdSize> serial{};
  if (!Pkcs::DoGetSerialNumber(vs->tokenSlotID, &serial)) {
    rdrsvc::traceLog(tag, "Pkcs::DoGetSerialNumber FAILED");
    discardContext(c);
    return SCARD_E_INVALID_PARAMETER;
  }
  // These bytes are what CardReadFile later returns as the file "cardid".
  memcpy(vs->cardid, serial.data(), kCardIdSize);
  // Zero is success here, unlike the Pkcs calls above, which return true.
  if (CreateCMapFile(vs) != 0) {
    rdrsvc::traceLog(tag, "CreateCMapFile FAILED");
    discardContext(c);
    return SCARD_F_INTERNAL_ERROR;
  }
  return SCARD_S_SUCCESS;
}

DWORD acquire(PCARD_DATA c, DWORD dwFlags) {
  ApiTrace t("CardAcquireContext");
  const char* tag = t.tag();
  if (!c) return invalid(tag, "pCardData");
  if (dwFlags != 0) return invalid(tag, "dwFlags");
  if (c->dwVersion < kMinVersion) {
    rdrsvc::traceLog(tag, "Invalid parameter [pCardData->dwVersion][%d]", static_cast<int>(c->dwVersion));
    return ERROR_REVISION_MISMATCH;
  }
  // The cap is written into the caller's own block, which is how the caller learns the version in
  // use. It must come before writeFunctionTable, which goes by this field.
  if (c->dwVersion > kMaxVersion) c->dwVersion = kMaxVersion;
  if (!c->pbAtr) return invalid(tag, "pCardData->pbAtr");
  // Two flags tell two failures apart. An 18-byte ATR that ends in '7' has the right length but
  // matches no card, so it is an unknown card; a 17-byte one is an invalid parameter.
  bool sameLength = false, matched = false;
  for (const auto& card : virtualCards()) {
    // Comparing lengths first keeps memcmp inside the caller's ATR buffer.
    if (c->cbAtr != card.atrLength) continue;
    sameLength = true;
    if (memcmp(c->pbAtr, card.atr.data(), card.atrLength) == 0) matched = true;
  }
  if (!matched) {
    if (sameLength) {
      rdrsvc::traceLog(tag, "Unknown card");
      return SCARD_E_UNKNOWN_CARD;
    }
    return invalid(tag, "pCardData->cbAtr");
  }
  if (!c->pwszCardName) return invalid(tag, "pCardData->pwszCardName");
  rdrsvc::traceLog(tag, " [pCardData->pwszCardName] = %s", narrow(c->pwszCardName).c_str());
  if (!c->pfnCspAlloc) return invalid(tag, "pCardData->pfnCspAlloc");
  if (!c->pfnCspReAlloc) return invalid(tag, "pCardData->pfnCspReAlloc");
  if (!c->pfnCspFree) return invalid(tag, "pCardData->pfnCspFree");
  rdrsvc::traceLog(tag, "Context, handle:[0x%02lX][0x%02lX]", static_cast<unsigned long>(c->hSCardCtx),
                   static_cast<unsigned long>(c->hScard));
  if (c->hSCardCtx == 0) {
    rdrsvc::traceLog(tag, "[pCardData->hSCardCtx = 0] not Fatal...");
    return SCARD_E_INVALID_HANDLE;
  }
  if (c->hScard == 0) {
    rdrsvc::traceLog(tag, "Invalid parameter [pCardData->hScard]");
    return SCARD_E_INVALID_HANDLE;
  }
  if (!attachOnce()) {
    // Stands for the module that refused to load when its token module could not be bound.
    rdrsvc::traceLog(tag, "token module not bound");
    return SCARD_F_INTERNAL_ERROR;
  }
  // The caller reaches this through a C interface, so no exception may leave it.
  try {
    void* mem = c->pfnCspAlloc(sizeof(VendorContext));
    if (!mem) {
      rdrsvc::traceLog(tag, "Error allocating memory for [*pContainerMapRecords]");
      return SCARD_E_NO_MEMORY;
    }
    // Cleanup relies on the zero fill: a session handle of 0 tells discardContext that there is
    // nothing to close, even if bindContext throws early.
    memset(mem, 0, sizeof(VendorContext));
    c->pvVendorSpecific = mem;
    DWORD rv = bindContext(c, tag);
    // bindContext has already released the context on this path, so nothing is left to undo.
    if (rv != SCARD_S_SUCCESS) return rv;
  } catch (...) {
    rdrsvc::traceLog(tag, "ERROR : Catch the Error");
    discardContext(c);
    return SCARD_F_INTERNAL_ERROR;
  }
  writeFunctionTable(c);
  rdrsvc::traceLog(tag, "Version of card minidriver is %d", static_cast<int>(c->dwVersion));
  return SCARD_S_SUCCESS;
}

// Binds the token module once per process. The load notification of the platform this was designed for
// runs here, at the first acquisition, because a load-time constructor would run before this module's
// own static objects are built.
bool attachOnce() {
  // Initialization of a local static runs once, and threads that arrive meanwhile wait for it. The
  // result is kept as well: after a failure, later acquisitions fail here without another attempt.
  static const bool attached = [] {
    rdrsvc::traceLog("DllMain", "DLL_PROCESS_ATTACH...");
    return Pkcs::Initialize();
  }();
  return attached;
}

}  // namespace

// A block without a context also counts as success, because discardContext then returns at once.
DWORD CardDeleteContext(PCARD_DATA pCardData) {
  ApiTrace t("CardDeleteContext");
  if (!pCardData) return invalid(t.tag(), "pCardData");
  try {
    discardContext(pCardData);
    rdrsvc::traceLog(t.tag(), "CPReleaseContext TRUE ");
    return SCARD_S_SUCCESS;
  } catch (...) {
    rdrsvc::traceLog(t.tag(), "CPReleaseContext ERROR : Catch");
    return SCARD_F_INTERNAL_ERROR;
  }
}

// Answers with constants and does not look at the context. The version check comes before any
// write, so a refused structure keeps its contents.
DWORD CardQueryCapabilities(PCARD_DATA pCardData, PCARD_CAPABILITIES pCardCapabilities) {
  ApiTrace t("CardQueryCapabilities");
  if (!pCardData) return invalid(t.tag(), "pCardData");
  if (!pCardCapabilities) return invalid(t.tag(), "pCardCapabilities");
  if (pCardCapabilities->dwVersion != 0 && pCardCapabilities->dwVersion != 1) {
    rdrsvc::traceLog(t.tag(), "Invalid parameter [pCardCapabilities->dwVersion]");
    return ERROR_REVISION_MISMATCH;
  }
  pCardCapabilities->dwVersion = 1;
  pCardCapabilities->fCertificateCompression = 1;
  pCardCapabilities->fKeyGen = 1;
  return SCARD_S_SUCCESS;
}

}  // namespace quill

extern "C" __attribute__((visibility("default"))) DWORD CardAcquireContext(PCARD_DATA pCardData,
                                                                           DWORD dwFlags) {
  // Every other entry point is reached through a context made here: from here on, every line is ours.
  rdrsvc::setTraceFileName(rdrsvc::kMinidriverTraceFile);
  // acquire writes its entry line as soon as it starts, which is why the trace file has to be
  // chosen before this call.
  return quill::acquire(pCardData, dwFlags);
}
