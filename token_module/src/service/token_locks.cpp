#include "token_locks.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "pki/rsa.h"
#include "plat/process.h"
#include "service_log.h"
#include "slot_table.h"
#include "status.h"

namespace tovelin {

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
  throw Error(rv::DeviceError, "device-owner block");
}

int32_t sharedDevPID::get() const {
  return __atomic_load_n(static_cast<int32_t*>(mem_.data()), __ATOMIC_SEQ_CST);
}

void sharedDevPID::set(int32_t pid) {
  __atomic_store_n(static_cast<int32_t*>(mem_.data()), pid, __ATOMIC_SEQ_CST);
}

TokenTransferLock::TokenTransferLock(std::recursive_mutex& slotTransferMutex, const std::string& tag)
    : slotLock_(slotTransferMutex), owner_(kDeviceOwnerStem + tag) {
  SecurityAttributes attributes;
  initSecAttr(attributes);
  if (deviceMutex_.open(kDeviceMutexStem + tag)) {
    if (!deviceMutex_.tryLock()) {
      // The holder's record is informative only: a dead holder's file lock went with it.
      TLOG_DEBUG("Process with PID : %d already trasfering...", owner_.get());
      deviceMutex_.lock();
    }
    owner_.set(plat::currentProcessId());
  } else {
    TLOG_WARN("Can't create named mutex ");
  }
  if (machineMutex_.open(kMachineMutexStem + tag))
    machineMutex_.lock();
  else
    TLOG_WARN("Creating mutex failed with code %d", errno);
}

TokenTransferLock::~TokenTransferLock() {
  if (deviceMutex_.held()) {
    owner_.set(-1);
    deviceMutex_.unlock();
  }
  machineMutex_.unlock();
}

}  // namespace tovelin
