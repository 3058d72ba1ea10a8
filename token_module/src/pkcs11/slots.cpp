// Slot, token and mechanism queries.
#include "p11.h"  // first: it exports the prototypes of the standard header

#include <cstring>
#include <vector>

#include "frame.h"
#include "module.h"
#include "plat/process.h"
#include "session_table.h"
#include "slot_table.h"
#include "token_cache.h"
#include "token_commands.h"

using namespace tovelin11;

namespace {

// Mechanism groups in list order; each present under its own condition.
struct MechanismGroup {
  // Appended to the caller's list as one block, in this order, when `present` says yes.
  std::vector<CK_MECHANISM_TYPE> types;
  // Asked on each C_GetMechanismList call. One answer covers all types of the group, so a type
  // that needs a different condition has to move to another group.
  bool (*present)(int slot, bool mozilla);
};

// The groups are walked from top to bottom, so their order is the order the caller sees. For
// example, a Mozilla process on a token with firmware 2.54 gets only the eight types of the first
// group. The firmware conditions are repeated in kInfos through Need, so a change here usually
// needs the same change there, or the list and the details disagree.
const MechanismGroup kGroups[] = {
    {{CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_MD5, CKM_SHA_1, CKM_SHA256, CKM_SHA384,
      CKM_SHA512},
     [](int, bool) { return true; }},
    {{CKM_DES_ECB, CKM_DES_CBC, CKM_DES3_ECB, CKM_DES3_CBC, CKM_AES_ECB, CKM_AES_CBC, CKM_AES_KEY_GEN,
      CKM_DES3_KEY_GEN, CKM_DES_KEY_GEN, CKM_DES3_CBC_PAD, CKM_AES_CBC_PAD},
     [](int, bool mozilla) { return !mozilla; }},
    {{CKM_DES_OFB8, CKM_DES_OFB64, CKM_DES_CFB8, CKM_DES_CFB64, CKM_GENERIC_SECRET_KEY_GEN},
     [](int slot, bool mozilla) { return !mozilla && tovelin::isFirmwareAtLeast_3_93(slot); }},
    {{CKM_RSA_X9_31_KEY_PAIR_GEN}, [](int slot, bool) { return tovelin::isFirmwareAbove_3_76(slot); }},
    {{CKM_RSA_X_509}, [](int slot, bool) { return tovelin::isFirmwareAbove_3_80(slot); }},
    {{CKM_EC_KEY_PAIR_GEN, CKM_ECDSA, CKM_ECDSA_SHA1},
     [](int slot, bool) { return tovelin::isFirmwareMajorAbove_4(slot); }},
    {{CKM_MD5_HMAC, CKM_SHA_1_HMAC, CKM_SHA256_HMAC, CKM_SHA384_HMAC, CKM_SHA512_HMAC},
     [](int slot, bool) { return !tovelin::isFirmware_2_54_OrOlder(slot); }},
    {{CKM_MD5_HMAC_GENERAL, CKM_SHA_1_HMAC_GENERAL, CKM_SHA256_HMAC_GENERAL, CKM_SHA384_HMAC_GENERAL,
      CKM_SHA512_HMAC_GENERAL, CKM_RSA_PKCS_PSS, CKM_SHA1_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS,
      CKM_SHA384_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS_PSS, CKM_RSA_PKCS_OAEP},
     [](int slot, bool) { return tovelin::isFirmwareAtLeast_3_93(slot); }},
};

// Firmware conditions as plain data, so that a row of kInfos can name one. A new value needs its
// own case in met(), which otherwise answers false and makes the mechanism invalid.
enum class Need { None, Above376, Above380, AtLeast393, Above254, MajorAbove4 };

struct MechanismInfo {
  CK_MECHANISM_TYPE type;
  CK_ULONG min, max, flags;  // flags 0: the symmetric cipher flags, which depend on the firmware
  Need need;
  // Rows with Need::None hold 0 here, as their condition cannot fail and the number is never used.
  int exitId;  // exit number when the condition is not met
};

// A marker and not a real flag set. It works because no row with fixed flags has the value 0;
// C_GetMechanismInfo replaces it before anything reaches the caller.
constexpr CK_ULONG kCipherFlags = 0;

// Searched by type, so the order of the rows does not matter as long as each type stands once. The
// calling process plays no part here: a Mozilla process is not shown CKM_AES_CBC in the list, yet
// it still gets the details when it asks for them. The digests take no key, hence their sizes of
// 0.
const MechanismInfo kInfos[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 512, 4096, 0x10001, Need::None, 0},
    {CKM_RSA_PKCS, 512, 4096, 0x62B01, Need::None, 0},
    {CKM_RSA_X_509, 512, 4096, 0x2B01, Need::Above380, 6},
    {CKM_SHA1_RSA_PKCS, 512, 4096, 0x2800, Need::None, 0},
    {CKM_RSA_PKCS_OAEP, 512, 4096, 0x301, Need::AtLeast393, 5},
    {CKM_RSA_X9_31_KEY_PAIR_GEN, 512, 4096, 0x10001, Need::Above376, 4},
    {CKM_RSA_PKCS_PSS, 512, 4096, 0x2801, Need::AtLeast393, 5},
    {CKM_SHA1_RSA_PKCS_PSS, 512, 4096, 0x2801, Need::AtLeast393, 5},
    {CKM_SHA256_RSA_PKCS_PSS, 512, 4096, 0x2801, Need::AtLeast393, 5},
    {CKM_SHA384_RSA_PKCS_PSS, 512, 4096, 0x2801, Need::AtLeast393, 5},
    {CKM_SHA512_RSA_PKCS_PSS, 512, 4096, 0x2801, Need::AtLeast393, 5},
    {CKM_DES_KEY_GEN, 64, 64, 0x8001, Need::None, 0},
    {CKM_DES_ECB, 64, 64, kCipherFlags, Need::None, 0},
    {CKM_DES_CBC, 64, 64, kCipherFlags, Need::None, 0},
    {CKM_DES3_KEY_GEN, 192, 192, 0x8001, Need::None, 0},
    {CKM_DES3_ECB, 192, 192, kCipherFlags, Need::None, 0},
    {CKM_DES3_CBC, 192, 192, kCipherFlags, Need::None, 0},
    {CKM_DES3_CBC_PAD, 192, 192, kCipherFlags, Need::None, 0},
    {CKM_DES_OFB64, 64, 64, 0x301, Need::AtLeast393, 7},
    {CKM_DES_OFB8, 64, 64, 0x301, Need::AtLeast393, 7},
    {CKM_DES_CFB64, 64, 64, 0x301, Need::AtLeast393, 7},
    {CKM_DES_CFB8, 64, 64, 0x301, Need::AtLeast393, 7},
    {CKM_MD5, 0, 0, 0x400, Need::None, 0},
    {CKM_SHA_1, 0, 0, 0x400, Need::None, 0},
    {CKM_SHA256, 0, 0, 0x400, Need::None, 0},
    {CKM_SHA384, 0, 0, 0x400, Need::None, 0},
    {CKM_SHA512, 0, 0, 0x400, Need::None, 0},
    {CKM_MD5_HMAC, 64, 256, 0x2801, Need::Above254, 9},
    {CKM_SHA_1_HMAC, 64, 256, 0x2801, Need::Above254, 9},
    {CKM_SHA256_HMAC, 64, 256, 0x2801, Need::Above254, 9},
    {CKM_SHA384_HMAC, 64, 256, 0x2801, Need::Above254, 9},
    {CKM_SHA512_HMAC, 64, 256, 0x2801, Need::Above254, 9},
    {CKM_MD5_HMAC_GENERAL, 64, 512, 0x2801, Need::AtLeast393, 10},
    {CKM_SHA_1_HMAC_GENERAL, 64, 512, 0x2801, Need::AtLeast393, 10},
    {CKM_SHA256_HMAC_GENERAL, 64, 512, 0x2801, Need::AtLeast393, 10},
    {CKM_SHA384_HMAC_GENERAL, 64, 512, 0x2801, Need::AtLeast393, 10},
    {CKM_SHA512_HMAC_GENERAL, 64, 512, 0x2801, Need::AtLeast393, 10},
    {CKM_GENERIC_SECRET_KEY_GEN, 64, 512, 0x8001, Need::AtLeast393, 8},
    {CKM_EC_KEY_PAIR_GEN, 112, 521, 0x1910001, Need::MajorAbove4, 11},
    {CKM_ECDSA, 112, 521, 0x1902801, Need::MajorAbove4, 12},
    {CKM_ECDSA_SHA1, 112, 521, 0x1902801, Need::MajorAbove4, 13},
    {CKM_AES_KEY_GEN, 128, 256, 0x8001, Need::None, 0},
    {CKM_AES_ECB, 128, 256, kCipherFlags, Need::None, 0},
    {CKM_AES_CBC, 128, 256, kCipherFlags, Need::None, 0},
    {CKM_AES_CBC_PAD, 128, 256, kCipherFlags, Need::None, 0},
};

// Turns a row's condition into the firmware query for the slot. These are the same queries that
// the conditions of kGroups use.
bool met(Need need, int slot) {
  switch (need) {
    case Need::None:
      return true;
    case Need::Above376:
      return tovelin::isFirmwareAbove_3_76(slot);
    case Need::Above380:
      return tovelin::isFirmwareAbove_3_80(slot);
    case Need::AtLeast393:
      return tovelin::isFirmwareAtLeast_3_93(slot);
    case Need::Above254:
      return !tovelin::isFirmware_2_54_OrOlder(slot);
    case Need::MajorAbove4:
      return tovelin::isFirmwareMajorAbove_4(slot);
  }
  // Reached only with a value that has no case above; the mechanism then counts as unavailable.
  return false;
}

}  // namespace

extern "C" {

// Serves both steps of the usual two-call pattern: a null pSlotList gives only the number of
// slots, and a second call with an array fills it. The list is built in full before the caller's
// count is compared with it.
CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  return exportCall({"C_GetSlotList", 5}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (pulCount == nullptr) return fail(2, rv::ArgumentsBad);
    // The ones stand when the caller wants slots with and without a token; otherwise s_GetSlotList
    // gets the array to fill in. If kSlotCount grew, the added entries would start at 0 and their
    // slots would be missing from the full list.
    uint8_t present[tovelin::kSlotCount] = {1, 1, 1, 1};
    if (tokenPresent) {
      Rv rc = tovelin::s_GetSlotList(present);
      if (rc.failed()) return fail(3, rc);
    }
    std::vector<CK_SLOT_ID> slots;
    // The index is the slot ID, so {1, 0, 1, 0} gives the list 0, 2.
    for (int i = 0; i < tovelin::kSlotCount; ++i)
      if (present[i]) slots.push_back(static_cast<CK_SLOT_ID>(i));
    if (pSlotList != nullptr) {
      // Never write past the caller's array.
      if (*pulCount < slots.size()) {
        *pulCount = slots.size();
        // The count already holds the size needed, so the caller can enlarge its array and call
        // again. With room for 2 and 4 slots to report, the count becomes 4 and the array stays
        // untouched.
        return fail(4, rv::BufferTooSmall);
      }
      std::copy(slots.begin(), slots.end(), pSlotList);
    }
    *pulCount = slots.size();
    return done();
  });
}

// Answers for an empty slot too, since only CKF_TOKEN_PRESENT depends on a token. The one query
// that can fail comes before the first write, so a failure leaves pInfo as it was.
CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  return exportCall({"C_GetSlotInfo", 5}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!isSlotId(slotID)) return fail(2, rv::SlotIdInvalid);
    if (pInfo == nullptr) return fail(3, rv::ArgumentsBad);
    uint8_t version[2] = {};
    Rv rc = tovelin::s_GetServiceVersion(version);
    if (rc.failed()) return fail(4, rc);
    padText(pInfo->slotDescription, sizeof pInfo->slotDescription, "Tovelin Token Slot");
    padText(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Velmorin Corp.");
    pInfo->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (tokenPresent(slotID) ? CKF_TOKEN_PRESENT : 0);
    // The slot's hardware version is the version the service reports, while the firmware version
    // below is a fixed 3.103; neither is read from the token.
    pInfo->hardwareVersion.major = version[0];
    pInfo->hardwareVersion.minor = version[1];
    pInfo->firmwareVersion.major = 3;
    pInfo->firmwareVersion.minor = 103;
    return done();
  });
}

// Collects everything in locals and writes pInfo only after the last query that can fail, so the
// caller never gets a half-filled structure. Each of the three parts (identity, flags, attributes)
// tries the cache first, then asks the token and stores the answer for the next call.
CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  return exportCall({"C_GetTokenInfo", 9, slotID}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!isSlotId(slotID)) return fail(2, rv::SlotIdInvalid);
    if (!tokenPresent(slotID)) return fail(3, rv::TokenNotPresent);
    if (pInfo == nullptr) return fail(4, rv::ArgumentsBad);
    const int slot = static_cast<int>(slotID);

    // With caching off the cache finds nothing and keeps nothing.
    tovelin::ipCache& cache = tovelin::theCache();
    // label and serial have no starting value: either the cache fills them or both token queries
    // below must succeed before they are copied out.
    uint8_t label[32], serial[16], firmware[2] = {}, hardware[2] = {};
    Rv rc;
    if (!cache.readTokenInfo(slot, firmware, hardware, serial, label)) {
      rc = tovelin::s_GetTokenLabel(slot, label);
      if (rc.failed()) return fail(5, rc);
      rc = tovelin::s_GetTokenSerialNumber(slot, serial);
      if (rc.failed()) return fail(6, rc);
      tovelin::s_GetTokenVersion(slot, firmware, hardware);
      cache.writeTokenInfo(slot, firmware, hardware, serial, label);
    }

    // Assumed for firmware that is not above 3.80. From there on the token's own word replaces
    // this set as a whole and is not added to it.
    CK_FLAGS flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    if (tovelin::isFirmwareAbove_3_80(slot)) {
      uint32_t word = 0;
      if (!cache.readTokenFlag(slot, &word)) {
        rc = tovelin::s_GetTokenFlags(slot, &word);
        if (rc.failed()) return fail(7, rc);
        cache.writeTokenFlag(slot, word);
      }
      flags = word;
    }
    // Values for firmware before 3.87, which is not asked: 0x20000 bytes (128 KiB) of memory and
    // PIN lengths from 4 to 32.
    uint32_t total = 0x20000, freeMemory = 0xFFFFFFFF, minPin = 4, maxPin = 32;
    // The order of the two conditions matters: old firmware skips both the cache and the token and
    // keeps the defaults, while a cache hit fills the four numbers and skips only the token.
    if (tovelin::isFirmwareAtLeast_3_87(slot) &&
        !cache.readTokenAttrs(slot, &total, &freeMemory, &minPin, &maxPin)) {
      rc = tovelin::s_GetTokenAttrs(slot, &total, &freeMemory, &minPin, &maxPin);
      if (rc.failed()) return fail(8, rc);
      cache.writeTokenAttrs(slot, total, freeMemory, minPin, maxPin);
    }

    std::memcpy(pInfo->label, label, sizeof pInfo->label);
    padText(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Velmorin Corp.");
    // The model letter follows from the firmware alone: 2.49 stays A, 2.50 up to any 4.x is B, and
    // 5.0 or later is C.
    const char* model = "A";
    if (firmware[0] >= 5)
      model = "C";
    else if (firmware[0] == 3 || firmware[0] == 4 || (firmware[0] == 2 && firmware[1] >= 50))
      model = "B";
    padText(pInfo->model, sizeof pInfo->model, model);
    std::memcpy(pInfo->serialNumber, serial, sizeof pInfo->serialNumber);
    pInfo->flags = flags;
    pInfo->ulMaxSessionCount = pInfo->ulMaxRwSessionCount = kMaxSessions;
    // One call gives both numbers: the return value counts the sessions on the slot, and the
    // read-write ones come back through the pointer.
    int readWrite = 0;
    pInfo->ulSessionCount = static_cast<CK_ULONG>(sessionTable().countOnSlot(slotID, &readWrite));
    pInfo->ulRwSessionCount = static_cast<CK_ULONG>(readWrite);
    pInfo->ulMaxPinLen = hostUlong(maxPin);
    pInfo->ulMinPinLen = hostUlong(minPin);
    pInfo->ulTotalPublicMemory = pInfo->ulTotalPrivateMemory = hostUlong(total);
    // Old tokens do not tell their free memory: unavailable.
    pInfo->ulFreePublicMemory = pInfo->ulFreePrivateMemory = hostUlong(freeMemory);
    pInfo->hardwareVersion.major = hardware[0];
    pInfo->hardwareVersion.minor = hardware[1];
    pInfo->firmwareVersion.major = firmware[0];
    pInfo->firmwareVersion.minor = firmware[1];
    // A filler in place of a time; the field is fixed-size text and gets no terminator.
    std::memset(pInfo->utcTime, '?', sizeof pInfo->utcTime);
    return done();
  });
}

// The caller's flags go on unchanged, so s_WaitForSlotEvent decides how to wait. *pSlot is written
// only on success.
CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR) {
  return exportCall({"C_WaitForSlotEvent", 3}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (pSlot == nullptr) return fail(2, rv::HostMemory);
    unsigned long slot = 0;
    Rv rc = tovelin::s_WaitForSlotEvent(flags, &slot);
    if (rc.ok()) *pSlot = slot;
    return {0, rc};  // exit 0 whatever the wait gave
  });
}

// Joins the groups whose condition holds for this slot and process. The result can differ between
// two processes on the same token, so a list must not be shared between them.
CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
  return exportCall({"C_GetMechanismList", 6}, [&]() -> Exit {
    const bool mozilla = isMozillaProcess(plat::currentProcessId());
    TLOG_DEBUG(" ###### moz = %d", mozilla ? 1 : 0);
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!isSlotId(slotID)) return fail(4, rv::SlotIdInvalid);
    if (!tokenPresent(slotID)) return fail(2, rv::TokenNotPresent);
    if (pulCount == nullptr) return fail(5, rv::ArgumentsBad);
    const int slot = static_cast<int>(slotID);
    std::vector<CK_MECHANISM_TYPE> list;
    for (const auto& g : kGroups)
      if (g.present(slot, mozilla)) list.insert(list.end(), g.types.begin(), g.types.end());
    // With a null pMechanismList only the count is returned, for the caller to size its array.
    if (pMechanismList != nullptr) {
      TLOG_DEBUG("mechnum = %d", static_cast<int>(list.size()));
      if (*pulCount < list.size()) return fail(3, rv::BufferTooSmall);
      std::copy(list.begin(), list.end(), pMechanismList);
    }
    *pulCount = list.size();
    return done();
  });
}

// Looks the type up in kInfos and checks its firmware condition before pInfo is touched. A token
// must be present, because the conditions depend on its firmware.
CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  return exportCall({"C_GetMechanismInfo", 16}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (pInfo == nullptr) return fail(2, rv::ArgumentsBad);
    if (!isSlotId(slotID)) return fail(15, rv::SlotIdInvalid);
    if (!tokenPresent(slotID)) return fail(3, rv::TokenNotPresent);
    const int slot = static_cast<int>(slotID);
    for (const auto& m : kInfos) {
      if (m.type != type) continue;
      // A known type on too old a token gives the same error as an unknown type; only the exit
      // number tells them apart. CKM_ECDSA leaves with 12 here, a type without a row with 14
      // below.
      if (!met(m.need, slot)) return fail(m.exitId, rv::MechanismInvalid);
      pInfo->ulMinKeySize = m.min;
      pInfo->ulMaxKeySize = m.max;
      // The symmetric ciphers get the additional bits 0x60000 when the firmware is above 3.76;
      // rows with flags of their own report them on any firmware that passes.
      pInfo->flags =
          m.flags != kCipherFlags ? m.flags : (tovelin::isFirmwareAbove_3_76(slot) ? 0x60301 : 0x301);
      return done();
    }
    return fail(14, rv::MechanismInvalid);
  });
}

}  // extern "C"
