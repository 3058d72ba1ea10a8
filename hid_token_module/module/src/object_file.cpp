/*
 * Turns objects, names and container data into the byte layouts kept on the token and back,
 * without exchanging anything with the token itself: callers pass buffers in and take buffers out.
 * Numbers are little-endian whatever the host, through put32 and get32 or by hand in the map and
 * cache code. Handles are CRC-32 values over a file name or over class and id, so an object gets
 * the same handle each time it is loaded.
 */
#include "object_file.h"

#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace hidp11 {

namespace {

void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Record layout: magic at 0, id at 4 to 67, id length at 68, then six 32-byte names from 72, which
// end exactly at 264.
constexpr size_t kIdOffset = 4, kIdLengthOffset = 68, kNamesOffset = 72;

}  // namespace

uint32_t crc32_of(const uint8_t* data, size_t n) {
  uint32_t c = 0xFFFFFFFF;
  for (size_t i = 0; i < n; ++i) {
    c ^= data[i];
    // The mask is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch. The text "123456789" gives 0xCBF43926.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320 & (0u - (c & 1)));
  }
  return ~c;
}

bytes serialise(const pkcs11_object& o) {
  bytes out;
  for (const pkcs11_attribute& a : o.attributes().all()) {
    size_t at = out.size();
    out.resize(at + 8 + a.value.size());
    put32(&out[at], static_cast<uint32_t>(a.type));
    put32(&out[at + 4], static_cast<uint32_t>(a.value.size()));
    // An empty value adds only its 8-byte header, and out[at + 8] would then lie past the end.
    if (!a.value.empty()) std::memcpy(&out[at + 8], a.value.data(), a.value.size());
  }
  return out;
}

CK_RV parse_object_file(const bytes& data, object_ptr& out) {
  pkcs11_attribute_mgr m;
  size_t at = 0;
  while (at < data.size()) {
    // Both length tests subtract from the size, as at never exceeds it; adding n to at could wrap
    // on a 32-bit host.
    if (data.size() - at < 8) return CKR_DATA_LEN_RANGE;
    uint32_t type = get32(&data[at]), n = get32(&data[at + 4]);
    at += 8;
    if (n > data.size() - at) return CKR_DATA_LEN_RANGE;
    m.set(type, data.data() + at, n);
    at += n;
  }
  uint32_t cls = 0;
  // An empty file ends here too, as it holds no class. out is untouched on each failure.
  if (!m.ulong_of(CKA_CLASS, cls) || cls > CKO_SECRET_KEY) return CKR_TEMPLATE_INCONSISTENT;
  auto o = std::make_shared<pkcs11_object>(cls);
  // The stored order is kept as it was written.
  for (const pkcs11_attribute& a : m.all()) o->attributes().set(a.type, a.value.data(), a.value.size());
  out = std::move(o);
  return CKR_OK;
}

CK_OBJECT_HANDLE handle_of_file(const std::string& name) {
  return crc32_of(reinterpret_cast<const uint8_t*>(name.data()), name.size());
}

std::string object_file_name(bool is_private, uint32_t index) {
  return std::string(is_private ? kPrivatePrefix : kPublicPrefix) + std::to_string(index);
}

std::vector<std::string> split_list(const char* list, size_t length) {
  std::vector<std::string> names;
  size_t at = 0;
  // An empty name ends the list, as does length; strnlen covers a last name without its zero.
  while (at < length && list[at]) {
    size_t n = strnlen(list + at, length - at);
    names.emplace_back(list + at, n);
    at += n + 1;
  }
  return names;
}

// Public and private files share one sequence: PUBOBJ3 and PRIOBJ7 with counter 5 give 8, with
// counter 9 they give 10.
uint32_t next_object_index(const char* list, size_t length, uint32_t& counter) {
  uint32_t largest = 0;
  for (const std::string& name : split_list(list, length)) {
    if (name.compare(0, 6, kPublicPrefix) != 0 && name.compare(0, 6, kPrivatePrefix) != 0) continue;
    uint64_t v = 0;
    // The bound on v stops long digit runs well before 64 bits overflow.
    for (size_t i = 6; i < name.size() && name[i] >= '0' && name[i] <= '9' && v <= 0xFFFFFFFF; ++i)
      v = v * 10 + (name[i] - '0');
    if (v < 0xFFFFFFFF && v > largest) largest = static_cast<uint32_t>(v);
  }
  counter = std::max(counter, largest) + 1;
  return counter;
}

std::string new_container_name() {
  uint8_t r[10];
  if (RAND_bytes(r, sizeof r) != 1) throw std::runtime_error("no random bytes");
  static const char hex[] = "0123456789abcdef";
  std::string name = "cont_";
  for (uint8_t b : r) {
    name += hex[b >> 4];
    name += hex[b & 15];
  }
  return name;
}

std::array<uint8_t, kMapFileSize> build_container_map(const std::vector<map_entry>& containers) {
  std::array<uint8_t, kMapFileSize> map{};
  for (size_t i = 0; i < containers.size() && i < kMapRecords; ++i) {
    uint8_t* r = &map[i * kMapRecordSize];
    const std::string& name = containers[i].name;
    // Each character takes two bytes, the second left zero; 39 of them fill 78 bytes and leave a
    // zero pair before the flags at 80.
    if (name.size() <= kMapNameChars)
      for (size_t k = 0; k < name.size(); ++k) r[2 * k] = static_cast<uint8_t>(name[k]);
    r[80] = i == 0 ? 3 : 1;
    r[82] = uint8_t(containers[i].signature_bits);
    r[83] = uint8_t(containers[i].signature_bits >> 8);
    r[84] = uint8_t(containers[i].exchange_bits);
    r[85] = uint8_t(containers[i].exchange_bits >> 8);
  }
  return map;
}

// Counters wrap silently. A zeroed file becomes 01 01 01 00 01 00.
void bump_card_cache(std::array<uint8_t, kCardCacheSize>& cf) {
  cf[0] = 1;
  cf[1] = uint8_t(cf[1] + 1);
  for (size_t at : {2, 4}) {
    uint16_t v = uint16_t(cf[at] | cf[at + 1] << 8) + 1;
    cf[at] = uint8_t(v);
    cf[at + 1] = uint8_t(v >> 8);
  }
}

bool record_has_magic(const container_record& r) { return get32(r.data()) == kRecordMagic; }

container_record new_container_record() {
  container_record r{};
  put32(r.data(), kRecordMagic);
  return r;
}

bytes record_id(const container_record& r) {
  size_t n = std::min<size_t>(get32(&r[kIdLengthOffset]), kRecordIdMax);
  return bytes(r.begin() + kIdOffset, r.begin() + kIdOffset + n);
}

void set_record_id(container_record& r, const bytes& id) {
  size_t n = std::min(id.size(), kRecordIdMax);
  // Clearing the whole field keeps the tail of a longer, earlier id from surviving.
  std::memset(&r[kIdOffset], 0, kRecordIdMax);
  if (n) std::memcpy(&r[kIdOffset], id.data(), n);
  put32(&r[kIdLengthOffset], static_cast<uint32_t>(n));
}

int record_slot(CK_ULONG cls, uint32_t key_spec) {
  int base;
  switch (cls) {
    case CKO_PUBLIC_KEY:
      base = 0;
      break;
    case CKO_PRIVATE_KEY:
      base = 1;
      break;
    case CKO_CERTIFICATE:
      base = 2;
      break;
    default:
      return -1;
  }
  // Key spec 1 uses slots 0 to 2, other values 3 to 5: a certificate with key spec 2 gets slot 5.
  return key_spec == 1 ? base : base + 3;
}

std::string record_name(const container_record& r, int slot) {
  // slot must be 0 to 5, so callers have to sort out the -1 of record_slot first. A 32-byte name
  // has no terminator.
  const char* p = reinterpret_cast<const char*>(&r[kNamesOffset + slot * kRecordNameSize]);
  return std::string(p, strnlen(p, kRecordNameSize));
}

void set_record_name(container_record& r, int slot, const std::string& name) {
  uint8_t* p = &r[kNamesOffset + slot * kRecordNameSize];
  std::memset(p, 0, kRecordNameSize);
  std::memcpy(p, name.data(), std::min(name.size(), kRecordNameSize));
}

bytes built_object_id(const container_record* r, const std::string& container, uint32_t key_spec) {
  if (r && record_has_magic(*r)) {
    bytes id = record_id(*r);
    if (!id.empty()) return id;
  }
  // Without a stored id, one is derived from the container: "ab" with key spec 1 gives 61 62 00 FF
  // 01 00 00 00.
  bytes id(container.begin(), container.end());
  id.push_back(0);
  id.push_back(0xFF);
  uint8_t spec[4];
  put32(spec, key_spec);
  id.insert(id.end(), spec, spec + 4);
  return id;
}

CK_OBJECT_HANDLE built_object_handle(CK_ULONG cls, const bytes& id) {
  // The class goes in first so that a public and a private key with the same id get different
  // handles.
  bytes b(4);
  put32(b.data(), static_cast<uint32_t>(cls));
  b.insert(b.end(), id.begin(), id.end());
  return crc32_of(b.data(), b.size());
}

}  // namespace hidp11
