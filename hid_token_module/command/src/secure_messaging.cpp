/*
 * Derives SM4 keys from PINs and builds what is sent under them: a padded ECB cryptogram, a
 * chained MAC and a device authentication block. A PIN first becomes a key, which the caller then
 * passes to the cryptogram and MAC functions; no state is kept between calls.
 */
#include "hidcmd/secure_messaging.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "hidcmd/sm4.h"

namespace hidcmd {
namespace {

// The first 16 bytes of SHA-1 over `text_length` bytes: the PIN, then zeros.
block16 pin_key(const std::string& pin, size_t text_length) {
  bytes text(text_length, 0);
  std::memcpy(text.data(), pin.data(), std::min(pin.size(), text_length));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_length = 0;
  EVP_Digest(text.data(), text.size(), md, &md_length, EVP_sha1(), nullptr);
  OPENSSL_cleanse(text.data(), text.size());
  block16 key;
  std::memcpy(key.data(), md, key.size());
  OPENSSL_cleanse(md, sizeof md);
  return key;
}

}  // namespace

block16 verify_pin_key(const std::string& pin) {
  // A PIN longer than kPinKeyText is hashed at its own length, up to kVerifyPinTextMax; up to
  // kPinKeyText both key functions agree.
  return pin_key(pin, std::clamp(pin.size(), kPinKeyText, kVerifyPinTextMax));
}

block16 fixed_pin_key(const std::string& pin) { return pin_key(pin, kPinKeyText); }

block16 challenge_iv(const uint8_t challenge[kChallenge]) {
  block16 iv{};
  std::memcpy(iv.data(), challenge, kChallenge);
  return iv;
}

bytes sm_cryptogram(const block16& key, const uint8_t* message, size_t length) {
  if (length > 0xFFFF) return {};
  // Two length bytes, low first, the message, 0x80, then zeros: 13 bytes fill one block of 16, 14
  // need two.
  bytes buffer(((length + 2) / kSm4Block + 1) * kSm4Block, 0);
  buffer[0] = static_cast<uint8_t>(length);
  buffer[1] = static_cast<uint8_t>(length >> 8);
  if (length) std::memcpy(buffer.data() + 2, message, length);
  buffer[2 + length] = 0x80;
  sm4_ecb_crypt(key.data(), buffer.data(), static_cast<long>(buffer.size()), 1);
  return buffer;
}

bool sm_mac(const block16& key, const block16& iv, const uint8_t* message, size_t length, mac4* mac) {
  // The 0x80 marker needs room, so a 16-byte message grows to 32 bytes and an empty one to 16.
  const size_t padded = (length / kSm4Block + 1) * kSm4Block;
  if (padded > kMacInputMax) return false;
  bytes buffer(padded, 0);
  if (length) std::memcpy(buffer.data(), message, length);
  buffer[length] = 0x80;
  uint32_t rk[kSm4Rounds];
  sm4_setkey(rk, key.data());
  block16 state = iv;
  for (size_t offset = 0; offset < padded; offset += kSm4Block) {
    // CBC chaining from iv; only the leading bytes of the last state become the MAC.
    for (size_t i = 0; i < kSm4Block; ++i) state[i] ^= buffer[offset + i];
    sm4_crypt_block(rk, state.data(), state.data());
  }
  std::memcpy(mac->data(), state.data(), mac->size());
  OPENSSL_cleanse(buffer.data(), buffer.size());
  OPENSSL_cleanse(rk, sizeof rk);
  return true;
}

block16 devauth_cryptogram(const block16& key, const uint8_t challenge[kChallenge]) {
  block16 block = challenge_iv(challenge);
  sm4_ecb_crypt(key.data(), block.data(), static_cast<long>(block.size()), 1);
  return block;
}

}  // namespace hidcmd
