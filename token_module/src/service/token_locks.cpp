#include "token_locks.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

// ---- KeptLock

namespace {

// As plat::NamedLock opens its files: a new file gets mode 0666 whatever the umask, so every user's
// processes may take the lock.
int openLockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0) {
    if (::fchmod(fd, 0666) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  if (errno != EEXIST) return -1;
  return ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

KeptLock::~KeptLock() {
  // A forked child's copy shares the parent's lock: only closing its own descriptor is safe.
  if (fd_ >= 0 && held_ && forkGeneration_ == forkGeneration()) ::flock(fd_, LOCK_UN);
  if (fd_ >= 0) ::close(fd_);
}

bool KeptLock::open(const std::string& windowsName) {
  if (fd_ >= 0) ::close(fd_);
  held_ = checked_ = false;
  path_ = plat::lockFilePath(windowsName);
  forkGeneration_ = forkGeneration();
  fd_ = openLockFile(path_);
  return fd_ >= 0;
}

bool KeptLock::lockedFileIsCurrent() {
  struct stat held {
  }, named{};
  if (::fstat(fd_, &held) == 0 && ::stat(path_.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
      held.st_dev == named.st_dev)
    return true;
  ::close(fd_);
  fd_ = openLockFile(path_);
  return false;
}

bool KeptLock::take(bool wait) {
  if (held_) return true;
  while (fd_ >= 0) {
    int r;
    do {
      r = ::flock(fd_, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return false;
    if (checked_ || lockedFileIsCurrent()) {
      checked_ = held_ = true;
      return true;
    }
  }
  return false;
}

void KeptLock::unlock() {
  if (fd_ >= 0 && held_) ::flock(fd_, LOCK_UN);
  held_ = false;
}

// ---- the exchange's locks

TokenLockObjects::TokenLockObjects(const std::string& tag)
    : deviceMutexName(kDeviceMutexStem + tag),
      machineMutexName(kMachineMutexStem + tag),
      owner(kDeviceOwnerStem + tag) {
  deviceMutex.open(deviceMutexName);
  machineMutex.open(machineMutexName);
}

TokenTransferLock::TokenTransferLock(std::unique_lock<std::recursive_mutex> slotTransferLock,
                                     TokenLockObjects& objects)
    : slotLock_(std::move(slotTransferLock)), objects_(objects) {
  SecurityAttributes attributes;
  initSecAttr(attributes);
  KeptLock& device = objects.deviceMutex;
  // A file that could not be opened at the binding's first exchange is tried again at every one.
  if (device.valid() || device.open(objects.deviceMutexName)) {
    if (!device.held()) {
      if (!device.tryLock()) {
        // The holder's record is informative only: a dead holder's file lock went with it.
        TLOG_DEBUG("Process with PID : %d already trasfering...", objects.owner.get());
        device.lock();
      }
      deviceHeld_ = device.held();
      if (deviceHeld_) objects.owner.set(thisProcessId());
    }
  } else {
    TLOG_WARN("Can't create named mutex ");
  }
  KeptLock& machine = objects.machineMutex;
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
