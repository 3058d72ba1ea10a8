#include "object_events.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "forever.h"
#include "service_log.h"
#include "status.h"
#include "shared_section.h"
#include "token_locks.h"
#include "wire.h"

namespace tovelin {
namespace {
const char* const kEventBlockName = "OBJCondSTR1";
}  // namespace

ObjectEventBlock::ObjectEventBlock() {
  auto initialise = [](void* p) {
    auto* b = static_cast<uint8_t*>(p);
    std::memset(b, 0, kEventBlockSize);
    putLE32(b + 4, 0xFFFFFFFFu);
    putLE32(b + 8, 1000);
    putLE32(b + 12, 0xFFFFFFFFu);
    putLE32(b + 32, 0xFFFFFFFFu);
  };
  // The tries and their pauses share the call's one wait: a stopped holder of the block's gate, or a
  // /dev/shm without room, ends them within it.
  plat::WaitBudget budget;
  int error = 0;
  for (int attempt = 1; attempt <= 100; ++attempt) {
    if (mem_.openOrCreate(kEventBlockName, kEventBlockSize, initialise)) {
      created_ = mem_.created();
      return;
    }
    error = errno;
    TLOG_WARN("Can't create or open shared memory for cond var. number %d ", attempt);
    if (attempt == 100 || !plat::WaitBudget::pause(std::chrono::milliseconds(300))) break;
  }
  TLOG_ERROR("Can't create shared cond variable final");
  throw sharedMemoryFailure("object-event block", error, rv::HostMemory);
}

ObjectEventBlock::~ObjectEventBlock() = default;

void ObjectEventBlock::removeNamedObject() { plat::SharedMemory::remove(kEventBlockName); }

// Single aligned 32-bit accesses: the fields are shared without a lock. The block is little-endian,
// as is every host this builds for.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the object-event block is little-endian");

int32_t ObjectEventBlock::load(size_t offset) const {
  auto* w = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(mem_.data()) + offset);
  return static_cast<int32_t>(__atomic_load_n(w, __ATOMIC_SEQ_CST));
}

void ObjectEventBlock::store(size_t offset, int32_t value) {
  auto* w = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(mem_.data()) + offset);
  __atomic_store_n(w, static_cast<uint32_t>(value), __ATOMIC_SEQ_CST);
}

uint8_t ObjectEventBlock::eventPending() const {
  return __atomic_load_n(static_cast<uint8_t*>(mem_.data()), __ATOMIC_SEQ_CST);
}
int32_t ObjectEventBlock::objectClass() const { return load(4); }
int32_t ObjectEventBlock::slotId() const { return load(8); }
int32_t ObjectEventBlock::eventCode() const { return load(12); }
int32_t ObjectEventBlock::iconOwnerPid() const { return load(32); }
void ObjectEventBlock::setIconOwnerPid(int32_t pid) { store(32, pid); }

bool ObjectEventBlock::exchangeIconOwnerPid(int32_t expected, int32_t desired) {
  auto* w = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(mem_.data()) + 32);
  uint32_t e = static_cast<uint32_t>(expected);
  return __atomic_compare_exchange_n(w, &e, static_cast<uint32_t>(desired), false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

void ObjectEventBlock::postEvent(int32_t objectClass, int32_t slotId, int32_t eventCode) {
  store(4, objectClass);
  store(8, slotId);
  store(12, eventCode);
  __atomic_store_n(static_cast<uint8_t*>(mem_.data()), uint8_t{1}, __ATOMIC_SEQ_CST);
}

bool ObjectEventBlock::takeEvent(int32_t* objectClass, int32_t* slotId, int32_t* eventCode) {
  // Only one taker wins the pending mark, even across processes.
  if (__atomic_exchange_n(static_cast<uint8_t*>(mem_.data()), uint8_t{0}, __ATOMIC_SEQ_CST) != 1)
    return false;
  const int32_t cls = load(4), slot = load(8), code = load(12);
  if (objectClass) *objectClass = cls;
  if (slotId) *slotId = slot;
  if (eventCode) *eventCode = code;
  // Reset what was taken; a newer event posted meanwhile keeps its fields.
  resetIf(8, slot, 1000);
  resetIf(4, cls, -1);
  resetIf(12, code, -1);
  return true;
}

void ObjectEventBlock::discardEventCode() { store(12, -1); }

void ObjectEventBlock::resetIf(size_t offset, int32_t expected, int32_t reset) {
  auto* w = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(mem_.data()) + offset);
  uint32_t e = static_cast<uint32_t>(expected);
  __atomic_compare_exchange_n(w, &e, static_cast<uint32_t>(reset), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

namespace {
// The module's block. Not destroyed with the process's statics: the unload code gives up the icon
// through it after they ran.
struct BlockRef {
  std::mutex lock;
  ObjectEventBlock* block = nullptr;
};
BlockRef& blockRef() {
  static Forever<BlockRef> ref;
  return ref.get();
}
}  // namespace

ObjectEventBlock* objectEventBlock() {
  std::lock_guard<std::mutex> g(blockRef().lock);
  return blockRef().block;
}

void createObjectEventBlock() {
  std::unique_ptr<ObjectEventBlock> block(new ObjectEventBlock);
  std::lock_guard<std::mutex> g(blockRef().lock);
  delete blockRef().block;
  blockRef().block = block.release();
}

void destroyObjectEventBlock() {
  std::lock_guard<std::mutex> g(blockRef().lock);
  delete blockRef().block;
  blockRef().block = nullptr;
}

}  // namespace tovelin
