// The token's byte forms: object files, names and handles, the next index, the container map, the card
// cache file and the container record.
#include <gtest/gtest.h>

#include <cstring>

#include "object_file.h"

using namespace hidp11;

// Pins byte layouts offset by offset, so a change of field order, width or byte order fails here.
// Objects go through serialise and parse_object_file and must come back byte for byte; file names
// yield handles and the next index; the map, cache and record tests fill a buffer and then look at
// single bytes.
TEST(ObjectFiles, RoundTripAndBrokenFiles) {
  pkcs11_attribute_mgr t;
  t.set(CKA_LABEL, "label", 5);
  t.set_bool(CKA_TOKEN, true);
  object_ptr o = make_object(CKO_DATA, t, 0);
  bytes file = serialise(*o);
  EXPECT_EQ(file.size(), o->size());
  // The class entry comes first: type 0 (CKA_CLASS), length 4 and value 0 (CKO_DATA), each as four
  // little-endian bytes.
  EXPECT_EQ(bytes(file.begin(), file.begin() + 12), (bytes{0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}));

  object_ptr back;
  ASSERT_EQ(parse_object_file(file, back), CKR_OK);
  EXPECT_EQ(back->cls(), CKO_DATA);
  ASSERT_EQ(back->attributes().all().size(), o->attributes().all().size());
  EXPECT_EQ(serialise(*back), file);

  bytes cut(file.begin(), file.end() - 1);
  EXPECT_EQ(parse_object_file(cut, back), CKR_DATA_LEN_RANGE);
  // Twelve bytes are the whole class entry, so the rest still splits into entries but names no
  // class.
  bytes no_class(file.begin() + 12, file.end());
  EXPECT_EQ(parse_object_file(no_class, back), CKR_TEMPLATE_INCONSISTENT);
  bytes bad_class = file;
  bad_class[8] = 9;
  EXPECT_EQ(parse_object_file(bad_class, back), CKR_TEMPLATE_INCONSISTENT);
}

TEST(ObjectFiles, NamesAndHandles) {
  EXPECT_EQ(object_file_name(false, 0), "PUBOBJ0");
  EXPECT_EQ(object_file_name(true, 12), "PRIOBJ12");
  EXPECT_EQ(handle_of_file("PUBOBJ0"), 0x5CEF2242u);
  EXPECT_EQ(handle_of_file("PRIOBJ12"), 0x34208E9Fu);
}

TEST(ObjectFiles, NextIndexIsAboveEveryObjectFile) {
  struct row {
    std::string list;  // names separated by '|'
    uint32_t counter, want;
  } rows[] = {
      {"cmapfile|PUBOBJ3", 0, 4},          {"PUBOBJ7", 0, 8},
      {"PUBOBJ9|PRIOBJ2|cmapfile", 0, 10},  // not only the last name
      {"PRIOBJ12|PUBOBJ3", 20, 21},         // above the process counter
      {"cmapfile|cardcf", 0, 1},
  };
  for (const row& r : rows) {
    std::string list = r.list;
    for (char& c : list)
      if (c == '|') c = '\0';
    // Each name ends in a zero byte, the last one too, and size() has to count it.
    list.push_back('\0');
    uint32_t counter = r.counter;
    // The result is one above the larger of the counter and the highest listed index, so 20 and 12
    // give 21; the counter takes the same value.
    EXPECT_EQ(next_object_index(list.data(), list.size(), counter), r.want) << r.list;
    EXPECT_EQ(counter, r.want);
  }
}

TEST(ObjectFiles, ContainerNamesAreFresh) {
  std::string a = new_container_name(), b = new_container_name();
  EXPECT_EQ(a.size(), 25u);
  EXPECT_EQ(a.compare(0, 5, "cont_"), 0);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(ObjectFiles, ContainerMapAndCardCache) {
  EXPECT_EQ(build_container_map({}), (std::array<uint8_t, kMapFileSize>{}));
  std::vector<map_entry> nine;
  for (int i = 0; i < 9; ++i) nine.push_back({"c" + std::to_string(i), 2048, 1024});
  nine[1].name = std::string(40, 'x');
  auto map = build_container_map(nine);
  EXPECT_EQ(map[0], 'c');
  EXPECT_EQ(map[1], 0);
  EXPECT_EQ(map[2], '0');
  // A record is 86 bytes: 80 for the name at two bytes a character, flags at 80, little-endian
  // sizes at 82 and 84. Only this first record's flags are expected to be 3; the others checked
  // have 1.
  EXPECT_EQ(map[80], 3);
  EXPECT_EQ(map[82], 0x00);
  EXPECT_EQ(map[83], 0x08);
  EXPECT_EQ(map[85], 0x04);
  EXPECT_EQ(map[86], 0);  // a 40-character name leaves the field empty
  EXPECT_EQ(map[86 + 80], 1);
  EXPECT_EQ(map[7 * 86 + 80], 1);

  std::array<uint8_t, kCardCacheSize> cf{};
  cf[2] = 0xFF;
  bump_card_cache(cf);
  // Bytes 2 and 3 form one little-endian counter: FF 00 carries to 00 01.
  EXPECT_EQ(cf, (std::array<uint8_t, kCardCacheSize>{1, 1, 0, 1, 1, 0}));
}

TEST(ObjectFiles, ContainerRecordAndBuiltObjects) {
  container_record r = new_container_record();
  EXPECT_TRUE(record_has_magic(r));
  EXPECT_EQ(r[0], 0x54);
  EXPECT_EQ(r[3], 0x43);
  set_record_id(r, bytes(80, 0xAB));  // clamped to the field
  EXPECT_EQ(record_id(r).size(), 64u);
  r[68] = 200;  // a length written by other software past the field
  EXPECT_EQ(record_id(r).size(), 64u);

  EXPECT_EQ(record_slot(CKO_PUBLIC_KEY, 1), 0);
  EXPECT_EQ(record_slot(CKO_CERTIFICATE, 2), 5);
  EXPECT_EQ(record_slot(CKO_DATA, 1), -1);
  set_record_name(r, record_slot(CKO_PRIVATE_KEY, 1), "PRIOBJ4");
  EXPECT_EQ(r[104], 'P');
  EXPECT_EQ(record_name(r, 1), "PRIOBJ4");

  container_record plain{};
  // An all-zero record holds no id, so one is built: the name, 0, FF, then the number 2 in four
  // bytes.
  bytes id = built_object_id(&plain, "ab", 2);
  EXPECT_EQ(id, (bytes{'a', 'b', 0, 0xFF, 2, 0, 0, 0}));
  r[68] = 2;
  EXPECT_EQ(built_object_id(&r, "ab", 2), (bytes{0xAB, 0xAB}));
  bytes crc_input = {3, 0, 0, 0, 0xAB, 0xAB};
  EXPECT_EQ(built_object_handle(CKO_PRIVATE_KEY, {0xAB, 0xAB}), crc32_of(crc_input.data(), crc_input.size()));
}
