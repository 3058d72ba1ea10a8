// The token-data cache (ipCache) that every process loading the module shares.
//
// Cache: named shared memory of four slot areas; each area holds 128 records, record 0 carries the
// token's data, records 1-127 the cached attributes of one object each (layout in ip_cache.cpp).
// Two named locks guard it: the reader lock around every lookup, the reader then the writer lock
// around every change. They are file locks, so a process that dies holding one releases it, and
// their waits are bounded: a lock not had in time makes a read miss and a write store nothing.
//
// The cache and its locks belong to the user who created them (0600); another user's, or one that
// others may open, is not used. Private-key components are never stored, and CKA_VALUE only for a
// record known to be a certificate, public key or data object that is neither private nor sensitive.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include <p11-kit/pkcs11.h>

#include "bounded_lock.h"
#include "plat/ipc.h"

namespace tovelin {

inline constexpr size_t kCacheRecordSize = 21144;
inline constexpr size_t kCacheRecords = 128;
inline constexpr size_t kCacheAreaSize = 2706432;  // kCacheRecords records
inline constexpr size_t kCacheSize = 4 * kCacheAreaSize;
inline constexpr uint32_t kCacheEmpty = 10000;
inline constexpr uint32_t kCacheDeleted = 10001;
inline constexpr uint32_t kCacheWholeArea = 10002;  // deleteData: wipe the slot's area

class ipCache {
 public:
  ipCache() = default;
  virtual ~ipCache();
  ipCache(const ipCache&) = delete;
  ipCache& operator=(const ipCache&) = delete;

  // Opens (in the first process: recreates and empties) the cache. False when the named objects
  // cannot be had; the cache then stays off.
  bool alloc(bool firstProcess);
  // Unmaps once this process's users are out (the cache is off afterwards); the named objects stay.
  void release();
  bool enabled() const { return base_.load() != nullptr; }
  // Removes the cache's named objects (mappings stay valid).
  static void removeNamedObjects();

  void init(int slot);
  bool readData(int slot, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* attribute);
  void writeData(int slot, CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* attribute);
  void deleteData(int slot, CK_OBJECT_HANDLE handle);

  // Versions are {major, minor}.
  bool readTokenInfo(int slot, uint8_t firmware[2], uint8_t hardware[2], uint8_t serial[16],
                     uint8_t label[32]);
  void writeTokenInfo(int slot, const uint8_t firmware[2], const uint8_t hardware[2],
                      const uint8_t serial[16], const uint8_t label[32]);
  bool readTokenAttrs(int slot, uint32_t* totalMemory, uint32_t* freeMemory, uint32_t* minPinLength,
                      uint32_t* maxPinLength);
  void writeTokenAttrs(int slot, uint32_t totalMemory, uint32_t freeMemory, uint32_t minPinLength,
                       uint32_t maxPinLength);
  bool readTokenFlag(int slot, uint32_t* flags);
  void writeTokenFlag(int slot, uint32_t flags);

  // Holders of the cache locks, reader first, each wait bounded; public so that tests can hold them
  // across a crash.
  static constexpr int kLockWaitMs = 500;
  class ReadGuard {
   public:
    // needMapping: held only while the cache is mapped (every access but the set-up's).
    explicit ReadGuard(ipCache& c, bool needMapping = true);
    ~ReadGuard();
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    bool held() const { return held_; }

   private:
    ipCache& c_;
    bool held_ = false;
  };
  class WriteGuard {
   public:
    explicit WriteGuard(ipCache& c, bool needMapping = true);
    ~WriteGuard();
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    bool held() const { return held_; }

   private:
    ReadGuard reader_;
    ipCache& c_;
    bool held_ = false;
  };

 private:
  uint8_t* area(int slot) const;
  // Record search in records 1-127: the handle's record, else the first empty one; null when
  // neither. lastDeleted receives the last deleted record passed over.
  uint8_t* findRecord(int slot, uint32_t handle, uint8_t** lastDeleted) const;
  void emptyArea(int slot);

  plat::SharedMemory mem_;
  // Read without a lock by enabled(); every access to the area checks it again under the locks.
  std::atomic<uint8_t*> base_{nullptr};
  std::optional<plat::NamedLock> reader_, writer_;
  // One file description per lock is shared by the process's threads, and a file lock does not
  // exclude them from each other: these do.
  BoundedLock readerThreads_, writerThreads_;
};

// The module's one cache (off until alloc).
ipCache& theCache();

}  // namespace tovelin
