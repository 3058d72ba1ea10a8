#include "token_cache.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "forever.h"
#include "service_log.h"
#include "wire.h"

namespace tovelin {
namespace {

const char* const kMappingName = "TovelinCachedFileMappingObject";
const char* const kReaderName = "TovelinMMReaderSemaphore";
const char* const kWriterName = "TovelinMMWriterSemaphore";

enum class Kind { Word, Flag, Bytes };

struct Field {
  CK_ATTRIBUTE_TYPE type;
  Kind kind;
  size_t value;     // offset of the value
  size_t capacity;  // bytes of a byte string
  size_t length;    // offset of the length word (byte strings)
  size_t valid;     // offset of the valid byte
};

// Where each cacheable attribute lives in an object record.
constexpr Field kFields[] = {
    {CKA_CLASS, Kind::Word, 4, 4, 0, 8},
    {CKA_TOKEN, Kind::Flag, 9, 1, 0, 10},
    {CKA_PRIVATE, Kind::Flag, 11, 1, 0, 12},
    {CKA_MODIFIABLE, Kind::Flag, 13, 1, 0, 14},
    {CKA_LABEL, Kind::Bytes, 15, 101, 116, 120},
    {CKA_APPLICATION, Kind::Bytes, 121, 35, 156, 160},
    // CKA_VALUE shares its length word with the value of CKA_VALUE_LEN.
    {CKA_VALUE, Kind::Bytes, 161, 11000, 21056, 11161},
    {CKA_OBJECT_ID, Kind::Bytes, 11168, 100, 11272, 11268},
    {CKA_CERTIFICATE_TYPE, Kind::Word, 11280, 4, 0, 11276},
    {CKA_ISSUER, Kind::Bytes, 11284, 1500, 12788, 12784},
    {CKA_SERIAL_NUMBER, Kind::Bytes, 12792, 20, 12816, 12812},
    {CKA_TRUSTED, Kind::Flag, 12820, 1, 0, 12821},
    {CKA_KEY_TYPE, Kind::Word, 12824, 4, 0, 12828},
    {CKA_SUBJECT, Kind::Bytes, 12829, 5000, 17832, 17829},
    {CKA_ID, Kind::Bytes, 17836, 32, 17872, 17868},
    {CKA_SENSITIVE, Kind::Flag, 17876, 1, 0, 17877},
    {CKA_ENCRYPT, Kind::Flag, 17878, 1, 0, 17879},
    {CKA_DECRYPT, Kind::Flag, 17880, 1, 0, 17881},
    {CKA_WRAP, Kind::Flag, 17882, 1, 0, 17883},
    {CKA_UNWRAP, Kind::Flag, 17884, 1, 0, 17885},
    {CKA_SIGN, Kind::Flag, 17886, 1, 0, 17887},
    {CKA_SIGN_RECOVER, Kind::Flag, 17888, 1, 0, 17889},
    {CKA_VERIFY, Kind::Flag, 17890, 1, 0, 17891},
    {CKA_VERIFY_RECOVER, Kind::Flag, 17892, 1, 0, 17893},
    {CKA_DERIVE, Kind::Flag, 17894, 1, 0, 17895},
    {CKA_MODULUS, Kind::Bytes, 17896, 512, 18412, 18408},
    {CKA_MODULUS_BITS, Kind::Word, 18416, 4, 0, 18420},
    {CKA_PUBLIC_EXPONENT, Kind::Bytes, 18421, 20, 18444, 18441},
    {CKA_PRIVATE_EXPONENT, Kind::Bytes, 18448, 512, 18964, 18960},
    {CKA_PRIME_1, Kind::Bytes, 18968, 256, 19228, 19224},
    {CKA_PRIME_2, Kind::Bytes, 19232, 256, 19492, 19488},
    {CKA_EXPONENT_1, Kind::Bytes, 19496, 512, 20012, 20008},
    {CKA_EXPONENT_2, Kind::Bytes, 20016, 512, 20532, 20528},
    {CKA_COEFFICIENT, Kind::Bytes, 20536, 512, 21052, 21048},
    {CKA_VALUE_LEN, Kind::Word, 21056, 4, 0, 21060},
    {CKA_EXTRACTABLE, Kind::Flag, 21061, 1, 0, 21062},
    {CKA_LOCAL, Kind::Flag, 21063, 1, 0, 21064},
    {CKA_NEVER_EXTRACTABLE, Kind::Flag, 21065, 1, 0, 21066},
    {CKA_ALWAYS_SENSITIVE, Kind::Flag, 21067, 1, 0, 21068},
};

const Field* fieldOf(CK_ATTRIBUTE_TYPE type) {
  for (const auto& f : kFields)
    if (f.type == type) return &f;
  return nullptr;
}

// Private-key components have their places in the layout, but are never stored or answered.
bool isPrivateKeyComponent(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
      return true;
    default:
      return false;
  }
}

// The field an attribute is cached in; none for attributes the cache does not hold.
const Field* cachedField(CK_ATTRIBUTE_TYPE type) {
  return isPrivateKeyComponent(type) ? nullptr : fieldOf(type);
}

// A record may hold CKA_VALUE only while it shows an object whose value is public: a certificate,
// public key or data object, known not to be private and not marked sensitive. Secret and private
// keys, and objects whose class or privacy is not known yet, keep their values on the token.
bool valueMayBeCached(const uint8_t* rec) {
  static const Field* const cls = fieldOf(CKA_CLASS);
  static const Field* const priv = fieldOf(CKA_PRIVATE);
  static const Field* const sens = fieldOf(CKA_SENSITIVE);
  if (rec[cls->valid] != 1) return false;
  const uint32_t c = getLE32(rec + cls->value);
  if (c != CKO_CERTIFICATE && c != CKO_PUBLIC_KEY && c != CKO_DATA) return false;
  if (rec[priv->valid] != 1 || rec[priv->value] != 0) return false;
  return !(rec[sens->valid] == 1 && rec[sens->value] != 0);
}

// Forgets a record's CKA_VALUE; the length word stays while it is CKA_VALUE_LEN's.
void dropValue(uint8_t* rec) {
  static const Field* const value = fieldOf(CKA_VALUE);
  static const Field* const valueLen = fieldOf(CKA_VALUE_LEN);
  std::memset(rec + value->value, 0, value->capacity);
  rec[value->valid] = 0;
  if (rec[valueLen->valid] != 1) putLE32(rec + value->length, 0);
}

// Token record (record 0 of an area).
constexpr size_t kFlagsValid = 21069, kInfoValid = 21070, kSizesValid = 21071, kFlagsWord = 21072,
                 kLabel = 21076, kSerial = 21108, kFirmware = 21124, kHardware = 21126, kFreeMemory = 21128,
                 kTotalMemory = 21132, kMinPin = 21136, kMaxPin = 21140;

bool validSlot(int slot) { return slot >= 0 && slot < 4; }

}  // namespace

// ---- locks

ipCache::ReadGuard::ReadGuard(ipCache& c, bool needMapping) : c_(c) {
  if (!c_.readerThreads_.lockFor(kLockWaitMs)) return;
  // The cache may have been released while this thread waited.
  held_ = (!needMapping || c_.enabled()) && c_.reader_ && c_.reader_->lockFor(kLockWaitMs);
  if (!held_) c_.readerThreads_.unlock();
}

ipCache::ReadGuard::~ReadGuard() {
  if (!held_) return;
  c_.reader_->unlock();
  c_.readerThreads_.unlock();
}

ipCache::WriteGuard::WriteGuard(ipCache& c, bool needMapping) : reader_(c, needMapping), c_(c) {
  if (!reader_.held() || !c_.writerThreads_.lockFor(kLockWaitMs)) return;
  held_ = c_.writer_ && c_.writer_->lockFor(kLockWaitMs);
  if (!held_) c_.writerThreads_.unlock();
}

ipCache::WriteGuard::~WriteGuard() {
  if (!held_) return;
  c_.writer_->unlock();
  c_.writerThreads_.unlock();
}

// ---- set-up

ipCache::~ipCache() = default;

bool ipCache::alloc(bool firstProcess) {
  release();
  if (firstProcess) removeNamedObjects();  // stale objects of an earlier run
  // The user's own: the cache holds what the user's sessions read from the token.
  reader_.emplace(kReaderName);
  writer_.emplace(kWriterName);
  if (!reader_->valid() || !writer_->valid()) {
    TLOG_ERROR("%s: can't open the cache locks", "ipCache::alloc");
    release();
    return false;
  }
  if (!mem_.openOrCreate(kMappingName, kCacheSize, {})) {
    TLOG_ERROR("%s: can't open the cache mapping", "ipCache::alloc");
    release();
    return false;
  }
  if (firstProcess) {
    TLOG_INFO("%s writng zero to cache handle", "ipCache::alloc");
    bool emptied = false;
    {
      WriteGuard g(*this, false);
      if (g.held()) {
        base_ = static_cast<uint8_t*>(mem_.data());
        for (int s = 0; s < 4; ++s) emptyArea(s);
        emptied = true;
      }
    }
    if (!emptied) release();
    return emptied;
  }
  base_ = static_cast<uint8_t*>(mem_.data());
  return true;
}

void ipCache::removeNamedObjects() {
  plat::SharedMemory::remove(kMappingName);
  plat::removeIfAbandoned(plat::lockFilePath(kReaderName));
  plat::removeIfAbandoned(plat::lockFilePath(kWriterName));
}

void ipCache::release() {
  // Every user holds the reader thread lock for a bounded time: once it is had, none is inside.
  std::lock_guard<BoundedLock> g(readerThreads_);
  base_ = nullptr;
  mem_.close();
  // Destroyed, not closed: nothing of them stays behind in the module's never-destroyed cache.
  reader_.reset();
  writer_.reset();
}

uint8_t* ipCache::area(int slot) const { return base_ + static_cast<size_t>(slot) * kCacheAreaSize; }

void ipCache::emptyArea(int slot) {
  uint8_t* a = area(slot);
  std::memset(a, 0, kCacheAreaSize);
  for (size_t r = 0; r < kCacheRecords; ++r) putLE32(a + r * kCacheRecordSize, kCacheEmpty);
}

void ipCache::init(int slot) {
  if (!enabled() || !validSlot(slot)) return;
  WriteGuard g(*this);
  if (!g.held()) return;
  emptyArea(slot);
}

uint8_t* ipCache::findRecord(int slot, uint32_t handle, uint8_t** lastDeleted) const {
  uint8_t* a = area(slot);
  for (size_t r = 1; r < kCacheRecords; ++r) {
    uint8_t* rec = a + r * kCacheRecordSize;
    uint32_t word = getLE32(rec);
    if (word == handle || word == kCacheEmpty) return rec;
    if (word == kCacheDeleted && lastDeleted) *lastDeleted = rec;
  }
  return nullptr;
}

// ---- objects

bool ipCache::readData(int slot, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* attribute) {
  if (!enabled() || !validSlot(slot) || !attribute || handle == 0 || handle > 0xFFFFFFFFu) return false;
  const Field* f = cachedField(attribute->type);
  if (!f) return false;
  ReadGuard g(*this);
  if (!g.held()) return false;
  uint8_t* rec = findRecord(slot, static_cast<uint32_t>(handle), nullptr);
  if (!rec || getLE32(rec) != handle || rec[f->valid] != 1) return false;
  if (f->type == CKA_VALUE && !valueMayBeCached(rec)) return false;
  switch (f->kind) {
    case Kind::Flag:
      if (attribute->pValue) {
        if (attribute->ulValueLen < 1) return false;
        *static_cast<CK_BBOOL*>(attribute->pValue) = rec[f->value];
      }
      attribute->ulValueLen = 1;
      return true;
    case Kind::Word: {
      // Hosts read these as CK_ULONG, whatever width it has here.
      CK_ULONG v = getLE32(rec + f->value);
      if (attribute->pValue) {
        if (attribute->ulValueLen < sizeof v) return false;
        std::memcpy(attribute->pValue, &v, sizeof v);
      }
      attribute->ulValueLen = sizeof v;
      return true;
    }
    case Kind::Bytes: {
      uint32_t len = getLE32(rec + f->length);
      if (len > f->capacity) return false;  // a CKA_VALUE_LEN beyond the value field
      if (attribute->pValue) {
        if (attribute->ulValueLen < len) return false;  // let the token answer
        std::memcpy(attribute->pValue, rec + f->value, len);
      }
      attribute->ulValueLen = len;
      return true;
    }
  }
  return false;
}

void ipCache::writeData(int slot, CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* attribute) {
  if (!enabled() || !validSlot(slot) || !attribute) return;
  // Handles that would read as record markers, or not fit the handle word, are never stored.
  if (handle == 0 || handle > 0xFFFFFFFFu || handle == kCacheEmpty || handle == kCacheDeleted ||
      handle == kCacheWholeArea)
    return;
  const Field* f = cachedField(attribute->type);
  WriteGuard g(*this);
  if (!g.held()) return;
  uint8_t* lastDeleted = nullptr;
  uint8_t* rec = findRecord(slot, static_cast<uint32_t>(handle), &lastDeleted);
  if (!rec) rec = lastDeleted;
  if (!rec) return;
  if (getLE32(rec) != handle) {
    // A reused deleted record starts clean.
    std::memset(rec, 0, kCacheRecordSize);
    putLE32(rec, static_cast<uint32_t>(handle));
  }
  if (!f || attribute->ulValueLen == CK_UNAVAILABLE_INFORMATION || !attribute->pValue) return;
  if (f->type == CKA_VALUE && !valueMayBeCached(rec)) return;
  switch (f->kind) {
    case Kind::Flag:
      if (attribute->ulValueLen != 1) return;
      rec[f->value] = *static_cast<const uint8_t*>(attribute->pValue);
      break;
    case Kind::Word: {
      uint64_t v;
      if (attribute->ulValueLen == sizeof(CK_ULONG)) {
        CK_ULONG u;
        std::memcpy(&u, attribute->pValue, sizeof u);
        v = u;
      } else if (attribute->ulValueLen == 4) {
        uint32_t u;
        std::memcpy(&u, attribute->pValue, sizeof u);
        v = u;
      } else {
        return;
      }
      if (v > 0xFFFFFFFFu) return;
      putLE32(rec + f->value, static_cast<uint32_t>(v));
      break;
    }
    case Kind::Bytes:
      if (attribute->ulValueLen > f->capacity) return;
      std::memcpy(rec + f->value, attribute->pValue, attribute->ulValueLen);
      putLE32(rec + f->length, static_cast<uint32_t>(attribute->ulValueLen));
      break;
  }
  rec[f->valid] = 1;
  // What makes an object's value secret may become known after its value was stored.
  if ((f->type == CKA_CLASS || f->type == CKA_PRIVATE || f->type == CKA_SENSITIVE) && !valueMayBeCached(rec))
    dropValue(rec);
}

void ipCache::deleteData(int slot, CK_OBJECT_HANDLE handle) {
  if (!enabled() || !validSlot(slot)) return;
  WriteGuard g(*this);
  if (!g.held()) return;
  if (handle == kCacheWholeArea) {
    std::memset(area(slot), 0, kCacheAreaSize);
    return;
  }
  if (handle == 0 || handle > 0xFFFFFFFFu || handle == kCacheEmpty || handle == kCacheDeleted) return;
  uint8_t* rec = findRecord(slot, static_cast<uint32_t>(handle), nullptr);
  if (!rec || getLE32(rec) != handle) return;
  std::memset(rec, 0, kCacheRecordSize);
  putLE32(rec, kCacheDeleted);
}

// ---- token data

bool ipCache::readTokenInfo(int slot, uint8_t firmware[2], uint8_t hardware[2], uint8_t serial[16],
                            uint8_t label[32]) {
  if (!enabled() || !validSlot(slot)) return false;
  ReadGuard g(*this);
  if (!g.held()) return false;
  const uint8_t* r = area(slot);
  if (r[kInfoValid] != 1) return false;
  std::memcpy(firmware, r + kFirmware, 2);
  std::memcpy(hardware, r + kHardware, 2);
  std::memcpy(serial, r + kSerial, 16);
  std::memcpy(label, r + kLabel, 32);
  return true;
}

void ipCache::writeTokenInfo(int slot, const uint8_t firmware[2], const uint8_t hardware[2],
                             const uint8_t serial[16], const uint8_t label[32]) {
  if (!enabled() || !validSlot(slot)) return;
  WriteGuard g(*this);
  if (!g.held()) return;
  uint8_t* r = area(slot);
  std::memcpy(r + kFirmware, firmware, 2);
  std::memcpy(r + kHardware, hardware, 2);
  std::memcpy(r + kSerial, serial, 16);
  std::memcpy(r + kLabel, label, 32);
  r[kInfoValid] = 1;
}

bool ipCache::readTokenAttrs(int slot, uint32_t* totalMemory, uint32_t* freeMemory, uint32_t* minPinLength,
                             uint32_t* maxPinLength) {
  if (!enabled() || !validSlot(slot)) return false;
  ReadGuard g(*this);
  if (!g.held()) return false;
  const uint8_t* r = area(slot);
  if (r[kSizesValid] != 1) return false;
  if (totalMemory) *totalMemory = getLE32(r + kTotalMemory);
  if (freeMemory) *freeMemory = getLE32(r + kFreeMemory);
  if (minPinLength && maxPinLength) {
    *minPinLength = getLE32(r + kMinPin);
    *maxPinLength = getLE32(r + kMaxPin);
  }
  return true;
}

void ipCache::writeTokenAttrs(int slot, uint32_t totalMemory, uint32_t freeMemory, uint32_t minPinLength,
                              uint32_t maxPinLength) {
  if (!enabled() || !validSlot(slot)) return;
  WriteGuard g(*this);
  if (!g.held()) return;
  uint8_t* r = area(slot);
  if (totalMemory) putLE32(r + kTotalMemory, totalMemory);
  if (freeMemory) putLE32(r + kFreeMemory, freeMemory);
  if (minPinLength) putLE32(r + kMinPin, minPinLength);
  if (maxPinLength) putLE32(r + kMaxPin, maxPinLength);
  r[kSizesValid] = 1;
}

bool ipCache::readTokenFlag(int slot, uint32_t* flags) {
  if (!enabled() || !validSlot(slot) || !flags) return false;
  ReadGuard g(*this);
  if (!g.held()) return false;
  const uint8_t* r = area(slot);
  if (r[kFlagsValid] != 1) return false;
  *flags = getLE32(r + kFlagsWord);
  return true;
}

void ipCache::writeTokenFlag(int slot, uint32_t flags) {
  if (!enabled() || !validSlot(slot)) return;
  WriteGuard g(*this);
  if (!g.held()) return;
  uint8_t* r = area(slot);
  putLE32(r + kFlagsWord, flags);
  r[kFlagsValid] = 1;
}

ipCache& theCache() {
  // Never destroyed: the module's unload code and late host threads may use it during exit.
  static Forever<ipCache> cache;
  return cache.get();
}

}  // namespace tovelin
