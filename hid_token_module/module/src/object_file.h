// The byte forms the module keeps on the token: object files and their names and handles, the
// container map, the card cache file and the key-container record.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "object.h"

namespace hidp11 {

inline constexpr char kPublicPrefix[] = "PUBOBJ";
inline constexpr char kPrivatePrefix[] = "PRIOBJ";
inline constexpr uint32_t kPublicFileRights = 0xFF, kPrivateFileRights = 0x10;
inline constexpr char kContainerMapFile[] = "cmapfile";
inline constexpr char kCardCacheFile[] = "cardcf";
inline constexpr char kCounterFile[] = "CacheFile";
inline constexpr size_t kMapRecords = 8, kMapRecordSize = 86, kMapFileSize = kMapRecords * kMapRecordSize;
inline constexpr size_t kCardCacheSize = 6;
inline constexpr size_t kMapNameChars = 39;

uint32_t crc32_of(const uint8_t* data, size_t n);

// An object's attributes back to back: type and length as 32-bit little-endian, then the value.
bytes serialise(const pkcs11_object& o);
// Parses an object file; CKR_DATA_LEN_RANGE for an entry that runs past the end, CKR_TEMPLATE_INCONSISTENT
// without a CKA_CLASS of data..secret key.
CK_RV parse_object_file(const bytes& data, object_ptr& out);

// The handle of an object kept in a file: CRC-32 of the file name.
CK_OBJECT_HANDLE handle_of_file(const std::string& name);
std::string object_file_name(bool is_private, uint32_t index);

// The index after every PUBOBJn and PRIOBJn of a zero-separated file list, and above the counter,
// which takes the new value.
uint32_t next_object_index(const char* list, size_t length, uint32_t& counter);
// The names of a zero-separated list.
std::vector<std::string> split_list(const char* list, size_t length);

// "cont_" and 20 lower-case hexadecimal digits from a fresh random source.
std::string new_container_name();

struct map_entry {
  std::string name;
  uint16_t signature_bits = 0, exchange_bits = 0;
};
// The container map: at most 8 valid records, the first flagged default; a name longer than 39
// characters leaves its name field empty.
std::array<uint8_t, kMapFileSize> build_container_map(const std::vector<map_entry>& containers);
// One freshness step of the card cache file (created as zeros when absent).
void bump_card_cache(std::array<uint8_t, kCardCacheSize>& cf);

// The record at the start of a key container's extended information.
inline constexpr size_t kRecordSize = 264, kRecordIdMax = 64, kRecordNameSize = 32;
inline constexpr uint32_t kRecordMagic = 0x434F4E54;
using container_record = std::array<uint8_t, kRecordSize>;
bool record_has_magic(const container_record& r);
container_record new_container_record();
// The record's CKA_ID: at most 64 bytes whatever length it states.
bytes record_id(const container_record& r);
void set_record_id(container_record& r, const bytes& id);
// The name slot of a class (certificate, public key, private key) and key spec; -1 for other classes.
int record_slot(CK_ULONG cls, uint32_t key_spec);
std::string record_name(const container_record& r, int slot);
void set_record_name(container_record& r, int slot, const std::string& name);

// The CKA_ID and handle of an object built from a container without an object file.
bytes built_object_id(const container_record* r, const std::string& container, uint32_t key_spec);
CK_OBJECT_HANDLE built_object_handle(CK_ULONG cls, const bytes& id);

}  // namespace hidp11
