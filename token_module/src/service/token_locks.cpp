#include "token_locks.h"

#include <pthread.h>

#include <atomic>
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
                               bare(kLoginOwnerStem),  bare(kLoginMemoryStem), bare(kLoginMutexStem),
                               bare(kLinkKeyStem)};
  for (const auto& name : plat::globalObjectNames()) {
    const std::string flat = bare(name);
    for (const auto& stem : stems) {
      if (flat.size() != stem.size() + 16 || flat.compare(0, stem.size(), stem) != 0 ||
          flat.find_first_not_of("0123456789ABCDEF", stem.size()) != std::string::npos)
        continue;
      plat::SharedMemory::remove(name);
      plat::removeIfAbandoned(plat::lockFilePath(name));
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

LinkKeyRecord::LinkKeyRecord(const std::string& name) {
  if (!mem_.openOrCreate(name, sizeof(uint64_t))) throw Error(rv::DeviceError, "link-key record");
}

uint64_t LinkKeyRecord::get() const {
  return __atomic_load_n(static_cast<uint64_t*>(mem_.data()), __ATOMIC_SEQ_CST);
}

void LinkKeyRecord::set(uint64_t fingerprint) {
  __atomic_store_n(static_cast<uint64_t*>(mem_.data()), fingerprint, __ATOMIC_SEQ_CST);
}

namespace {

struct ForkState {
  std::atomic<unsigned> generation{0};
  std::atomic<int32_t> pid{0};
};
ForkState& forkState() {
  static ForkState state;
  static std::once_flag registered;
  std::call_once(registered, [] {
    state.pid = plat::currentProcessId();
    // glibc drops the handler when the module is unloaded.
    pthread_atfork(nullptr, nullptr, [] {
      forkState().generation.fetch_add(1);
      forkState().pid = plat::currentProcessId();
    });
  });
  return state;
}

}  // namespace

unsigned forkGeneration() { return forkState().generation.load(std::memory_order_relaxed); }

int32_t thisProcessId() { return forkState().pid.load(std::memory_order_relaxed); }

// ---- SharedMutex

namespace {

// The named block of a SharedMutex: a state word, then the mutex. It starts zero-filled; the first
// opener to find it so initialises the mutex while the others wait for the state to say ready.
struct SharedMutexBlock {
  uint32_t state;  // 0 blank, 1 being initialised, 2 ready
  uint32_t reserved;
  pthread_mutex_t mutex;
};
constexpr uint32_t kBlank = 0, kInitialising = 1, kReady = 2;

bool initialiseMutex(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutex_init(m, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

}  // namespace

SharedMutex::~SharedMutex() {
  // A forked child's copy names the parent's hold: only the mapping is its own.
  if (held_ && forkGeneration_ == forkGeneration()) pthread_mutex_unlock(mutex_);
}

bool SharedMutex::open(const std::string& windowsName) {
  mutex_ = nullptr;
  held_ = false;
  forkGeneration_ = forkGeneration();
  if (!mem_.openOrCreate(windowsName, sizeof(SharedMutexBlock))) return false;
  auto* block = static_cast<SharedMutexBlock*>(mem_.data());
  uint32_t state = kBlank;
  if (__atomic_compare_exchange_n(&block->state, &state, kInitialising, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    if (!initialiseMutex(&block->mutex)) {
      __atomic_store_n(&block->state, kBlank, __ATOMIC_RELEASE);
      mem_.close();
      return false;
    }
    __atomic_store_n(&block->state, kReady, __ATOMIC_RELEASE);
  } else {
    // Another opener is initialising it: a matter of microseconds, unless it died meanwhile.
    for (int i = 0; i < 1000 && state != kReady; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      state = __atomic_load_n(&block->state, __ATOMIC_ACQUIRE);
    }
    if (state != kReady) {
      mem_.close();
      return false;
    }
  }
  mutex_ = &block->mutex;
  return true;
}

bool SharedMutex::take(bool wait) {
  if (!mutex_) return false;
  if (held_) return true;
  int rc = wait ? pthread_mutex_lock(mutex_) : pthread_mutex_trylock(mutex_);
  if (rc == EOWNERDEAD) {
    // The holder died with it: what it guarded is the token's exchange, which the next one redoes.
    TLOG_DEBUG("%s: the previous holder died", "SharedMutex");
    rc = pthread_mutex_consistent(mutex_);
    if (rc != 0) pthread_mutex_unlock(mutex_);
  }
  held_ = rc == 0;
  return held_;
}

void SharedMutex::unlock() {
  if (held_) pthread_mutex_unlock(mutex_);
  held_ = false;
}

// ---- the exchange's locks

TokenLockObjects::TokenLockObjects(const std::string& tag)
    : deviceMutexName(kDeviceMutexStem + tag),
      machineMutexName(kMachineMutexStem + tag),
      owner(kDeviceOwnerStem + tag),
      linkKey(kLinkKeyStem + tag) {
  deviceMutex.open(deviceMutexName);
  machineMutex.open(machineMutexName);
}

TokenTransferLock::TokenTransferLock(std::unique_lock<std::recursive_mutex> slotTransferLock,
                                     TokenLockObjects& objects)
    : slotLock_(std::move(slotTransferLock)), objects_(objects) {
  SecurityAttributes attributes;
  initSecAttr(attributes);
  SharedMutex& device = objects.deviceMutex;
  // A mutex that could not be opened at the binding's first exchange is tried again at every one.
  if (device.valid() || device.open(objects.deviceMutexName)) {
    if (!device.held()) {
      if (!device.tryLock()) {
        // The holder's record is informative only: the kernel frees a dead holder's mutex.
        TLOG_DEBUG("Process with PID : %d already trasfering...", objects.owner.get());
        device.lock();
      }
      deviceHeld_ = device.held();
      if (deviceHeld_) objects.owner.set(thisProcessId());
    }
  } else {
    TLOG_WARN("Can't create named mutex ");
  }
  SharedMutex& machine = objects.machineMutex;
  if (machine.valid() || machine.open(objects.machineMutexName)) {
    if (!machine.held()) machineHeld_ = machine.lock();
  } else {
    TLOG_WARN("Creating mutex failed with code %d", errno);
  }
}

TokenTransferLock::~TokenTransferLock() {
  if (deviceHeld_) {
    objects_.owner.set(-1);
    objects_.deviceMutex.unlock();
  }
  if (machineHeld_) objects_.machineMutex.unlock();
}

}  // namespace tovelin
