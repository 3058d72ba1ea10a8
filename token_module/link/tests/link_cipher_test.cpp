/*
 * Checks the RC5 block routine against known answers and the stream routine by its properties.
 * Both tests expand a key with rc5SetupKey before ciphering. The stream test works in place, so it
 * also covers input and output that share a buffer.
 */
#include "link_cipher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Two digits make one byte: "21a5" gives 0x21, 0xa5. An odd last digit is dropped, and stoul
// throws if a pair does not begin with a number.
std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
  return v;
}

// The published RC5-32/12/16 test vectors; each plaintext is the previous ciphertext.
TEST(Rc5, PublishedVectors) {
  struct Case {
    const char* key;
    const char* pt;
    const char* ct;
  };
  const Case cases[] = {
      {"00000000000000000000000000000000", "0000000000000000", "21a5dbee154b8f6d"},
      {"915f4619be41b2516355a50110a9ce91", "21a5dbee154b8f6d", "f7c013ac5b2b8952"},
      {"783348e75aeb0f2fd7b169bb8dc16787", "f7c013ac5b2b8952", "2f42b3b70369fc92"},
      {"dc49db1375a5584f6485b413b5f12baf", "2f42b3b70369fc92", "65c178b284d197cc"},
      {"5269f149d41ba0152497574d7f153125", "65c178b284d197cc", "eb44e415da319824"},
  };
  for (const auto& c : cases) {
    uint32_t s[tovelin::kRc5ScheduleWords];
    tovelin::rc5SetupKey(s, hex(c.key).data());
    auto p = hex(c.pt);
    uint32_t in[2], out[2];
    // RC5 loads its words little-endian: bytes 21 a5 db ee become 0xeedba521. The output words are
    // unpacked in the same order, so the comparison is byte for byte.
    for (int w = 0; w < 2; ++w)
      in[w] = p[4 * w] | p[4 * w + 1] << 8 | p[4 * w + 2] << 16 | uint32_t(p[4 * w + 3]) << 24;
    tovelin::rc5EncryptBlock(in, s, out);
    std::vector<uint8_t> got;
    for (uint32_t w : out)
      for (int b = 0; b < 4; ++b) got.push_back(uint8_t(w >> (8 * b)));
    EXPECT_EQ(got, hex(c.ct)) << c.key;
  }
}

TEST(Rc5, StreamIsItsOwnInverseAndRestartsEachCall) {
  uint32_t s[tovelin::kRc5ScheduleWords];
  tovelin::rc5SetupKey(s, hex("000102030405060708090a0b0c0d0e0f").data());
  std::vector<uint8_t> plain(300);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 7);
  std::vector<uint8_t> a = plain, b = plain;
  tovelin::rc5StreamCrypt(s, a.data(), a.data(), long(a.size()));
  EXPECT_NE(a, plain);
  // A shorter message enciphers to a prefix of the longer one: the stream depends on key and position only.
  tovelin::rc5StreamCrypt(s, b.data(), b.data(), 10);
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 10, a.begin()));
  // A second pass restores the plaintext only if it repeats the keystream from the first byte.
  tovelin::rc5StreamCrypt(s, a.data(), a.data(), long(a.size()));
  EXPECT_EQ(a, plain);
  // Lengths of zero and below must return without writing a byte.
  std::vector<uint8_t> untouched = plain;
  tovelin::rc5StreamCrypt(s, untouched.data(), untouched.data(), 0);
  tovelin::rc5StreamCrypt(s, untouched.data(), untouched.data(), -5);
  EXPECT_EQ(untouched, plain);
}

}  // namespace
