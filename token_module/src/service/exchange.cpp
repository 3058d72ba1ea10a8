#include "forever.h"
#include "exchange.h"

#include <array>
#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "pki/rsa.h"
#include "plat/ipc.h"
#include "plat/process.h"
#include "service_log.h"
#include "slot_table.h"
#include "wire.h"

namespace tovelin {
namespace {

// Per-slot exchange state; never destroyed, since exchanges may still run while the process exits.
struct SlotExchange {
  std::recursive_mutex transferMutex;      // slotTransferMutex
  std::atomic<bool> isMassStorage{false};  // the transport last chosen for the slot
  std::shared_ptr<const KeySchedule> sessionKey;
};
SlotExchange* exchangeState() {
  static Forever<std::array<SlotExchange, kSlotCount>> state;
  return state.get().data();
}

TokenWriter writerFor(int slot) {
  return exchangeState()[slot].isMassStorage ? TokenWrite_MSD : TokenWrite_old;
}
TokenReader readerFor(int slot) {
  return exchangeState()[slot].isMassStorage ? TokenRead_MSD : TokenRead_old;
}

// A local reply: cipher byte 0, the status, then the payload.
int localReply(PKI_Buf& reply, uint32_t status, const uint8_t* payload = nullptr, int payloadLength = 0) {
  if (reply.allocate(kReplyHeadLength + payloadLength) != 0) return kRvHostMemory;
  reply.start[0] = 0;
  putLE32(reply.start + 1, status);
  if (payloadLength > 0)
    std::memcpy(reply.start + kReplyHeadLength, payload, static_cast<size_t>(payloadLength));
  return 0;
}

uint32_t replyStatus(const PKI_Buf& reply) { return getLE32(reply.start + 1); }

// The handles of one exchange. One connection serves as read and write handle: the device
// answers on the connection that carried the request.
struct ExchangeHandles {
  int slot;
  bool hid;
  std::unique_ptr<plat::Device> device;

  bool open(const std::string& path) {
    device = plat::openDevice(path, plat::DeviceAccess::ReadWrite);
    if (!device) {
      if (hid) TLOG_WARN("Cant create readhdl error %d  ", errno);
      return false;
    }
    if (hid) bindReadEvent(slot);
    return true;
  }
  void close() {
    if (device && hid) unbindReadEvent(slot);
    device.reset();
  }
  ~ExchangeHandles() { close(); }
};

}  // namespace

std::shared_ptr<const KeySchedule> slotSessionKey(int slot) {
  return std::atomic_load(&exchangeState()[slot].sessionKey);
}

void setSlotSessionKey(int slot, std::shared_ptr<const KeySchedule> schedule) {
  std::atomic_store(&exchangeState()[slot].sessionKey, std::move(schedule));
}

void clearSlotSessionKey(int slot) {
  if (slot >= 0 && slot < kSlotCount) setSlotSessionKey(slot, nullptr);
}

void resetExchangeState() {
  for (int i = 0; i < kSlotCount; ++i) {
    setSlotSessionKey(i, nullptr);
    exchangeState()[i].isMassStorage = false;
  }
  resetTransportState();
}

int initSecAttr(SecurityAttributes& attributes) {
  attributes.length = 24;
  attributes.inheritHandle = false;
  attributes.mode = 0666;  // every user may take the lock
  return 0;
}

sharedDevPID::sharedDevPID(const std::string& name) {
  for (int round = 1; round <= 100; ++round) {
    if (mem_.openOrCreate(name, sizeof(int32_t),
                          [](void* p) { __atomic_store_n(static_cast<int32_t*>(p), -1, __ATOMIC_SEQ_CST); }))
      return;
    TLOG_WARN("Can't create or open shared memory for cond var. number %d ", round);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  TLOG_ERROR("Can't create shared cond variable final");
  throw kOwnerBlockFailure;
}

int32_t sharedDevPID::get() const {
  return __atomic_load_n(static_cast<int32_t*>(mem_.data()), __ATOMIC_SEQ_CST);
}

void sharedDevPID::set(int32_t pid) {
  __atomic_store_n(static_cast<int32_t*>(mem_.data()), pid, __ATOMIC_SEQ_CST);
}

std::string deviceTag(const char* devicePath) {
  PKI_Buf path, digest;
  size_t n = strnlen(devicePath, kDevicePathSize);
  std::string tag;
  if (path.allocate(static_cast<int>(n)) == 0 && n > 0) std::memcpy(path.start, devicePath, n);
  if (n == 0 || PKI_Hash::hash(&path, &digest, 2) != 0 || digest.len < 8) return std::string(16, '0');
  char hex[3];
  for (int i = 0; i < 8; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", digest.start[i]);
    tag += hex;
  }
  return tag;
}

void removeTokenLockObjects() {
  auto bare = [](const std::string& stem) { return stem.rfind("Global\\", 0) == 0 ? stem.substr(7) : stem; };
  const std::string stems[] = {bare(kDeviceOwnerStem), bare(kDeviceMutexStem), bare(kMachineMutexStem),
                               bare(kLoginOwnerStem),  bare(kLoginMemoryStem), bare(kLoginMutexStem)};
  for (const auto& name : plat::globalObjectNames()) {
    const std::string flat = bare(name);
    for (const auto& stem : stems) {
      if (flat.size() != stem.size() + 16 || flat.compare(0, stem.size(), stem) != 0 ||
          flat.find_first_not_of("0123456789ABCDEF", stem.size()) != std::string::npos)
        continue;
      plat::SharedMemory::remove(name);
      std::remove(plat::lockFilePath(name).c_str());
      break;
    }
  }
}

int transfer(PKI_Buf& request, PKI_Buf& reply, int encipher, int slot, int timeoutMs) {
  TLOG_INFO("%s slot %u", "transfer", static_cast<unsigned>(slot));
  if (request.len > kMaxRequestLength) return kRvDeviceMemory;
  if (slot < 0 || slot >= kSlotCount) return localReply(reply, kStatusBadSlot);

  char path[kDevicePathSize];
  {
    std::lock_guard<std::recursive_mutex> g(serviceLock());
    std::memcpy(path, slotEntry(slot).devicePath, sizeof path);
  }
  path[kDevicePathSize - 1] = '\0';
  const std::string tag = deviceTag(path);
  SecurityAttributes attributes;
  initSecAttr(attributes);

  // The schedule of this exchange: a proof that replaces it meanwhile does not pull it away.
  std::shared_ptr<const KeySchedule> key;
  if (encipher) {
    key = slotSessionKey(slot);
    static const KeySchedule kNoKey;
    const uint32_t* words = key ? key->words : kNoKey.words;
    if (request.len > 1) rc5StreamCrypt(words, request.start + 1, request.start + 1, request.len - 1);
  }

  int rc;
  {
    std::lock_guard<std::recursive_mutex> slotLock(exchangeState()[slot].transferMutex);
    sharedDevPID owner(kDeviceOwnerStem + tag);

    plat::NamedLock deviceMutex;
    bool haveDeviceMutex = deviceMutex.open(kDeviceMutexStem + tag);
    if (!haveDeviceMutex) {
      TLOG_WARN("Can't create named mutex ");
    } else {
      while (!deviceMutex.lockFor(1)) {
        // A dead holder's file lock is already gone with it; only its record remains to clear.
        int32_t holder = owner.get();
        if (holder != -1 && !isProcessRunning(holder)) owner.set(-1);
        TLOG_DEBUG("Process with PID : %d already trasfering...", holder);
      }
      owner.set(plat::currentProcessId());
    }

    plat::NamedLock machineMutex;
    bool haveMachineMutex = machineMutex.open(kMachineMutexStem + tag);
    if (haveMachineMutex) {
      while (!machineMutex.lockFor(1)) {
      }
    } else {
      TLOG_WARN("Creating mutex failed with code %d", errno);
      if (!haveDeviceMutex) return kRvGeneralError;
    }

    rc = SendReqReciveRep(request, reply, slot, timeoutMs);

    if (haveDeviceMutex) {
      owner.set(-1);
      deviceMutex.unlock();
    }
    machineMutex.unlock();
    if (rc != 0) return rc;
    if (reply.len < kReplyHeadLength) return kErrReplyLength;
    if (reply.start[0] != (encipher ? 1 : 0))
      TLOG_WARN("%s: request buffer is encrypted the reply buffer should be too and vice versa", "transfer");
  }
  if (encipher) {
    static const KeySchedule kNoKey;
    const uint32_t* words = key ? key->words : kNoKey.words;
    if (reply.len > kReplyHeadLength)
      rc5StreamCrypt(words, reply.start + kReplyHeadLength, reply.start + kReplyHeadLength,
                     reply.len - kReplyHeadLength);
  }
  TLOG_INFO("Transfer : this is error code: %u", replyStatus(reply));
  return 0;
}

int SendReqReciveRep(const PKI_Buf& request, PKI_Buf& reply, int slot, int timeoutMs) {
  TLOG_DEBUG("SendReqReciveRep");
  std::string path;
  bool massStorage;
  bool bound;
  uint8_t boundMask = 0;
  {
    std::lock_guard<std::recursive_mutex> g(serviceLock());
    const SlotEntry& e = slotEntry(slot);
    path.assign(e.devicePath, strnlen(e.devicePath, kDevicePathSize));
    massStorage = e.isMassStorage != 0;
    bound = e.isPresent();
    for (int i = 0; i < kSlotCount; ++i)
      if (slotEntry(i).isPresent()) boundMask |= static_cast<uint8_t>(1u << i);
  }

  ExchangeHandles handles{slot, !massStorage, nullptr};
  if (!handles.open(path)) {
    TLOG_WARN("error code = %d", errno);
    return kRvGeneralError;
  }

  const uint8_t mode = request.len > 0 ? request.start[0] : 0xFF;
  if (mode != 5) {
    if (request.len < 2 && mode != 2) return localReply(reply, kStatusRequestTooShort);
    if (mode > 2) return localReply(reply, kStatusBadMode);
  }
  if (mode == 0) {
    switch (request.start[1]) {
      case 28:
        return localReply(reply, 0);
      case 22: {
        static const uint8_t version[2] = {3, 103};
        return localReply(reply, 0, version, 2);
      }
      case 5:
        return localReply(reply, 0, &boundMask, 1);
      default:
        break;
    }
  }
  if (!bound) {
    TLOG_WARN("Error: corresponding device handle is NULL");
    return 10;
  }

  exchangeState()[slot].isMassStorage = massStorage;
  TokenWriter write = writerFor(slot);
  TokenReader read = readerFor(slot);
  int w = write(request, slot, timeoutMs, handles.device.get(), handles.device.get());
  if (w != 0) {
    TLOG_WARN("Error in writing to token, going to try again iRET = %x", w);
    bool good = false;
    for (int attempt = 1; attempt <= 20 && !good; ++attempt) {
      good = isTransferable(slot, handles.device.get(), handles.device.get());
      if (!good) {
        handles.close();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        handles.open(path);
        TLOG_WARN("istransfrable failed number %d trying again ", attempt);
      }
    }
    if (!good) return localReply(reply, kStatusTokenGone);
    // Drop whatever the failed exchange left on the old connection.
    handles.close();
    if (!handles.open(path)) return kRvGeneralError;
    w = write(request, slot, timeoutMs, handles.device.get(), handles.device.get());
    if (w != 0) {
      TLOG_WARN("Error: TokenWrite returned -> %d", w);
      TLOG_WARN("Error in writing to token, giving up");
      return kRvGeneralError;
    }
  }
  int r = read(reply, slot, timeoutMs, handles.device.get());
  if (r != 0) {
    TLOG_WARN("Error in reading from token, Error number : %d", r);
    localReply(reply, kStatusTokenGone);
    return kRvGeneralError;
  }
  return 0;
}

bool isTransferable(int slot, DeviceHandle readHandle, DeviceHandle writeHandle) {
  TLOG_DEBUG("%s: checking if token io endpoints is transferable", "isTransferable");
  PKI_Buf probe, reply;
  if (probe.allocate(1) != 0) return false;
  probe.start[0] = 2;
  writerFor(slot)(probe, slot, 5000, readHandle, writeHandle);
  readerFor(slot)(reply, slot, 300, readHandle);
  if (reply.len <= 0) {
    TLOG_DEBUG("%s: no data recieved", "isTransferable");
    return false;
  }
  if (reply.len >= 8 && std::memcmp(reply.start, "Q-Lineup", 8) == 0) {
    TLOG_DEBUG("%s: token seems to be ok", "isTransferable");
    return true;
  }
  TLOG_DEBUG("%s: sorry, there is a problem here", "isTransferable");
  return false;
}

CK_MECHANISM_TYPE unpaddedMechanism(CK_MECHANISM_TYPE mechanism) {
  if (mechanism == CKM_DES3_CBC_PAD) return CKM_DES3_CBC;
  if (mechanism == CKM_AES_CBC_PAD) return CKM_AES_CBC;
  return mechanism;
}

int normalizeUlongAttribute(CK_ATTRIBUTE& attribute) {
  switch (attribute.type) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
    case CKA_KEY_TYPE:
    case CKA_MODULUS_BITS:
    case CKA_VALUE_LEN:
      attribute.ulValueLen = 4;
      return 0;
    default:
      return 1;
  }
}

}  // namespace tovelin
