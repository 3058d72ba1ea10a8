/*
 * Lets the processes of one user take turns on a token and share its link key, through shared
 * memory and kernel locks. A hash of the device path completes the object names, so processes that
 * open the same path meet at the same objects. TokenTransferLock brackets an exchange: the slot
 * mutex comes first, the device mutex second, and the link-key record relies on that pair because
 * it has no lock of its own. Who is logged in is not stored in the record; it shows as shared
 * locks on one byte of its file, which vanish with their processes.
 */
#include "token_locks.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "pki/rsa.h"
#include "plat/process.h"
#include "service_log.h"
#include "shared_section.h"
#include "slot_table.h"
#include "status.h"

namespace tovelin {

// An empty path or a failed hash yields sixteen zeros instead of an error, so all such devices
// share one set of named objects.
std::string deviceTag(const char* devicePath) {
  PKI_Buf path, digest;
  size_t n = strnlen(devicePath, kDevicePathSize);
  std::string tag;
  if (path.allocate(static_cast<int>(n)) == 0 && n > 0) std::memcpy(path.start, devicePath, n);
  if (n == 0 || PKI_Hash::hash(&path, &digest, 2) != 0 || digest.len < 8) return std::string(16, '0');
  char hex[3];
  // Two digits per byte keep the tag at 16 characters (0x0A gives "0A", not "A");
  // removeTokenLockObjects matches on that length.
  for (int i = 0; i < 8; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", digest.start[i]);
    tag += hex;
  }
  return tag;
}

void removeTokenLockObjects() {
  // Drops the 7-character "Global\" prefix from stems and found names alike, so that both compare
  // in one form.
  auto bare = [](const std::string& stem) { return stem.rfind("Global\\", 0) == 0 ? stem.substr(7) : stem; };
  const std::string stems[] = {bare(kDeviceOwnerStem), bare(kDeviceMutexStem), bare(kLoginOwnerStem),
                               bare(kLoginMutexStem), bare(kLinkKeyStem)};
  for (const auto& name : plat::globalObjectNames()) {
    const std::string flat = bare(name);
    for (const auto& stem : stems) {
      // The name must be the stem plus exactly 16 upper-case hex digits: for "login" that is 21
      // characters. Objects of other programs that merely begin alike are left.
      if (flat.size() != stem.size() + 16 || flat.compare(0, stem.size(), stem) != 0 ||
          flat.find_first_not_of("0123456789ABCDEF", stem.size()) != std::string::npos)
        continue;
      // The name alone does not tell a memory block from a lock, so both removals are tried.
      plat::SharedMemory::remove(name);
      plat::removeIfAbandoned(plat::lockFilePath(name));
      break;
    }
  }
}

sharedDevPID::sharedDevPID(const std::string& name) {
  // The rounds and their pauses share the call's one wait (see ObjectEventBlock).
  plat::WaitBudget budget;
  int error = 0;
  for (int round = 1; round <= 100; ++round) {
    if (mem_.openOrCreate(name, sizeof(int32_t),
                          [](void* p) { __atomic_store_n(static_cast<int32_t*>(p), -1, __ATOMIC_SEQ_CST); }))
      return;
    // Saved at once, since logging and pausing may change errno before the throw below uses it.
    error = errno;
    TLOG_WARN("Can't create or open shared memory for cond var. number %d ", round);
    // A hundred pauses of 300 ms would come to 30 s; a spent budget ends the loop sooner, with the
    // last error kept.
    if (!plat::WaitBudget::pause(std::chrono::milliseconds(300))) break;
  }
  TLOG_ERROR("Can't create shared cond variable final");
  throw sharedMemoryFailure("device-owner block", error, rv::DeviceError);
}

// Atomic because a process still waiting for the device mutex reads this while the holder may be
// writing it.
int32_t sharedDevPID::get() const {
  return __atomic_load_n(static_cast<int32_t*>(mem_.data()), __ATOMIC_SEQ_CST);
}

void sharedDevPID::set(int32_t pid) {
  __atomic_store_n(static_cast<int32_t*>(mem_.data()), pid, __ATOMIC_SEQ_CST);
}

// ---- LinkKeyRecord

namespace {

// The record's block: state, login kind, key; little-endian words, as every host this builds for.
constexpr size_t kRecordState = 0, kRecordKind = 4, kRecordKey = 8;
constexpr size_t kRecordSize = kRecordKey + kRc5KeyBytes;

}  // namespace

LinkKeyRecord::Snapshot::Snapshot(const Snapshot& o) : state(o.state), kind(o.kind) {
  std::memcpy(key, o.key, sizeof key);
}

LinkKeyRecord::Snapshot& LinkKeyRecord::Snapshot::operator=(const Snapshot& o) {
  state = o.state;
  kind = o.kind;
  std::memcpy(key, o.key, sizeof key);
  return *this;
}

// Every copy has its own key bytes, so each one wipes them when it goes.
LinkKeyRecord::Snapshot::~Snapshot() { secureWipe(key, sizeof key); }

LinkKeyRecord::LinkKeyRecord(const std::string& name) {
  if (!mem_.openOrCreate(name, kRecordSize, {}))
    throw sharedMemoryFailure("link-key record", errno, rv::DeviceError);
}

LinkKeyRecord::Snapshot LinkKeyRecord::read() const {
  const auto* b = static_cast<const uint8_t*>(mem_.data());
  Snapshot s;
  uint32_t state = 0;
  std::memcpy(&state, b + kRecordState, 4);
  // Anything but the states this module writes is no key.
  s.state = state == static_cast<uint32_t>(State::Known) || state == static_cast<uint32_t>(State::Proving)
                ? static_cast<State>(state)
                : State::Unknown;
  std::memcpy(&s.kind, b + kRecordKind, 4);
  // In any other state the snapshot's key stays zero, so callers must test the state before using
  // it.
  if (s.state == State::Known) std::memcpy(s.key, b + kRecordKey, kRc5KeyBytes);
  return s;
}

// The state goes in last: on the step from Proving to Known, the record does not claim a key until
// its bytes are in place.
void LinkKeyRecord::write(const Snapshot& s) {
  auto* b = static_cast<uint8_t*>(mem_.data());
  const uint32_t state = static_cast<uint32_t>(s.state);
  std::memcpy(b + kRecordKind, &s.kind, 4);
  if (s.state == State::Known)
    std::memcpy(b + kRecordKey, s.key, kRc5KeyBytes);
  else
    secureWipe(b + kRecordKey, kRc5KeyBytes);
  std::memcpy(b + kRecordState, &state, 4);
}

// Going through write() also wipes the old key and resets the kind to -1, before the token changes
// over.
void LinkKeyRecord::beginProof() {
  Snapshot s;
  s.state = State::Proving;
  write(s);
}

void LinkKeyRecord::set(int32_t kind, const uint8_t key[kRc5KeyBytes]) {
  Snapshot s;
  s.state = State::Known;
  s.kind = kind;
  std::memcpy(s.key, key, kRc5KeyBytes);
  write(s);
}

void LinkKeyRecord::forget() { write(Snapshot()); }

// The byte of the record's file that the logged-in processes hold shared locks on.
constexpr off_t kLoginByte = plat::ObjectHold::kFirstFreeByte;

// A repeated login finds loggedIn_ set and takes no second lock, so a single endLogin() is enough
// to give the byte back.
bool LinkKeyRecord::holdLogin() {
  // A forked child shares the parent's file description, and so its lock: it never logged in itself.
  if (!loggedIn_ && !plat::shareByte(mem_.fd(), kLoginByte)) {
    TLOG_WARN("link-key record: this login is not counted (%d); another process's logout may end it", errno);
    return false;
  }
  loggedIn_ = true;
  return true;
}

bool LinkKeyRecord::othersLoggedIn() const { return plat::othersHoldByte(mem_.fd(), kLoginByte); }

void LinkKeyRecord::endLogin() {
  if (!loggedIn_) return;
  plat::unlockByte(mem_.fd(), kLoginByte);
  loggedIn_ = false;
  // With processes A and B logged in, A's logout still finds B's lock and keeps the key; B's then
  // finds none and wipes it. The transfer lock keeps a new login from slipping in between check
  // and wipe.
  if (!othersLoggedIn()) forget();
}

void LinkKeyRecord::forgetUnlessLoggedIn() {
  uint32_t state = 0;
  std::memcpy(&state, static_cast<const uint8_t*>(mem_.data()) + kRecordState, 4);
  // Tests the raw word rather than read()'s result, so a state value this module does not know is
  // cleared too. An Unknown record costs no lock query.
  if (state != static_cast<uint32_t>(State::Unknown) && !loggedIn_ && !othersLoggedIn()) forget();
}

namespace {

struct ForkState {
  std::atomic<unsigned> generation{0};
  std::atomic<int32_t> pid{0};
};
ForkState& forkState() {
  static ForkState state;
  static std::once_flag registered;
  // Registered on first use: a fork before that is not counted, but the child then records its own
  // id here.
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

// ---- the exchange's locks

TokenLockObjects::TokenLockObjects(const std::string& tag)
    : deviceMutexName(kDeviceMutexStem + tag), owner(kDeviceOwnerStem + tag), linkKey(kLinkKeyStem + tag) {
  // A failure is not reported here; TokenTransferLock checks valid() and tries again.
  deviceMutex.open(deviceMutexName);
}

TokenTransferLock::TokenTransferLock(std::unique_lock<std::recursive_mutex> slotTransferLock,
                                     TokenLockObjects& objects)
    : slotLock_(std::move(slotTransferLock)), objects_(objects) {
  plat::NamedLock& device = objects.deviceMutex;
  // A mutex that could not be opened at the binding's first exchange is tried again at every one.
  if (!device.valid() && !device.open(objects.deviceMutexName)) {
    TLOG_WARN("Can't create named mutex ");
    return;
  }
  // deviceHeld_ stays false, so the inner destructor leaves both the mutex and the owner block to
  // the outer exchange.
  if (device.held()) return;  // this thread's outer exchange holds it
  // Trying first serves the log alone: it can name the current holder before this thread blocks.
  if (!device.tryLock()) {
    TLOG_DEBUG("Process with PID : %d already trasfering...", objects.owner.get());
    device.lock();  // the kernel gives it back when its holder dies
  }
  deviceHeld_ = device.held();
  if (deviceHeld_) objects.owner.set(thisProcessId());
}

TokenTransferLock::~TokenTransferLock() {
  if (!deviceHeld_) return;
  // Cleared before the unlock; afterwards the -1 could overwrite the id of the next holder. The
  // slot mutex is a member and so is released last, after this body.
  objects_.owner.set(-1);
  objects_.deviceMutex.unlock();
}

}  // namespace tovelin
