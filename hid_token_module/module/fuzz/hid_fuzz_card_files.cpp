// The smart-card view of the token as the module keeps it: the card cache file read back from the token
// and stepped, and the container map rebuilt from the container list the token answers.
#include <algorithm>
#include <cstring>

#include "object_file.h"

using namespace hidp11;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  // cardcf: its first bytes as the token holds them.
  std::array<uint8_t, kCardCacheSize> cf{};
  std::memcpy(cf.data(), data, std::min(size, cf.size()));
  const std::array<uint8_t, kCardCacheSize> before = cf;
  bump_card_cache(cf);
  check(cf[0] == 1);
  check(cf[1] == static_cast<uint8_t>(before[1] + 1));
  check(le16(&cf[2]) == static_cast<uint16_t>(le16(&before[2]) + 1));
  check(le16(&cf[4]) == static_cast<uint16_t>(le16(&before[4]) + 1));

  // The rest: the EnumContainers list, each name's key sizes taken from its first bytes.
  const size_t skip = std::min(size, cf.size());
  const char* list = reinterpret_cast<const char*>(data) + skip;
  std::vector<map_entry> entries;
  for (const std::string& name : split_list(list, size - skip)) {
    map_entry e;
    e.name = name;
    e.signature_bits = static_cast<uint16_t>(name.size() * 8);
    e.exchange_bits = name.empty() ? 0 : static_cast<uint16_t>(static_cast<uint8_t>(name[0]) << 4);
    entries.push_back(e);
  }
  const auto map = build_container_map(entries);
  for (size_t i = 0; i < kMapRecords; ++i) {
    const uint8_t* r = &map[i * kMapRecordSize];
    if (i >= entries.size()) {
      check(std::all_of(r, r + kMapRecordSize, [](uint8_t b) { return b == 0; }));
      continue;
    }
    const map_entry& e = entries[i];
    check(r[80] == (i == 0 ? 3 : 1) && r[81] == 0);
    check(le16(r + 82) == e.signature_bits && le16(r + 84) == e.exchange_bits);
    // A name of at most 39 characters, widened; a longer one leaves the field empty.
    for (size_t k = 0; k < 40; ++k) {
      const uint8_t want = e.name.size() <= kMapNameChars && k < e.name.size() ? e.name[k] : 0;
      check(r[2 * k] == want && r[2 * k + 1] == 0);
    }
  }
  return 0;
}
