/*
 * Derives keys from PINs and builds or checks the blocks of the protected PIN commands. Everything
 * but the key derivation rests on sm4Ecb(), which handles whole blocks only, so its callers check
 * the length or pad first. Buffers that held a PIN or another secret are wiped before they are
 * released.
 */
#include "secure_messaging.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace hidsim {

// Only the first 32 bytes of a PIN count, and one shorter than 16 is filled with zeros: 123456 is
// hashed as its 6 characters and 10 zero bytes. The key is the first 16 of the 20 digest bytes.
Key16 pinKey(const std::string& pin) {
  Bytes text(pin.begin(), pin.begin() + static_cast<long>(std::min<size_t>(pin.size(), 32)));
  if (text.size() < 16) text.resize(16, 0);
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(text.data(), text.size(), digest);
  Key16 key;
  std::copy(digest, digest + 16, key.begin());
  OPENSSL_cleanse(text.data(), text.size());
  OPENSSL_cleanse(digest, sizeof digest);
  return key;
}

Bytes sm4Ecb(const Key16& key, const Bytes& data, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(data.size() + 16);
  int len = 0;
  bool ok = ctx &&
            EVP_CipherInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("SM4");
  out.resize(static_cast<size_t>(len));
  return out;
}

Bytes challengeMessage(const Challenge& challenge) {
  Bytes m(16, 0);
  // Same layout as a cryptogram's plaintext: a low-first length of 8 in bytes 0 and 1, the data
  // from 2, the 80 at 2 + 8 = 10.
  m[0] = 8;
  std::copy(challenge.begin(), challenge.end(), m.begin() + 2);
  m[10] = 0x80;
  return m;
}

Key16 challengeBlock(const Challenge& challenge) {
  Key16 b{};
  std::copy(challenge.begin(), challenge.end(), b.begin());
  return b;
}

std::optional<std::string> openCryptogram(const Key16& key, const Bytes& cryptogram) {
  if (cryptogram.empty() || cryptogram.size() % 16 != 0) return std::nullopt;
  Bytes plain = sm4Ecb(key, cryptogram, false);
  std::optional<std::string> secret;
  // Low byte first. A length of 13 puts the 80 in byte 15 and fills one block; 14 needs a second,
  // so 32 bytes.
  const size_t length = static_cast<size_t>(plain[0]) | static_cast<size_t>(plain[1]) << 8;
  // The buffer is the smallest whole number of blocks above length + 2.
  bool ok =
      length + 3 <= plain.size() && plain.size() == ((length + 2) / 16 + 1) * 16 && plain[2 + length] == 0x80;
  for (size_t i = 3 + length; ok && i < plain.size(); ++i) ok = plain[i] == 0;
  if (ok) secret.emplace(plain.begin() + 2, plain.begin() + 2 + static_cast<long>(length));
  OPENSSL_cleanse(plain.data(), plain.size());
  return secret;
}

std::array<uint8_t, 4> pinMac(const Key16& key, const Key16& iv, const std::string& message) {
  Bytes padded(message.begin(), message.end());
  // Added even when the message fills its blocks: 16 bytes become 32.
  padded.push_back(0x80);
  while (padded.size() % 16) padded.push_back(0);
  Bytes state(iv.begin(), iv.end());
  for (size_t at = 0; at < padded.size(); at += 16) {
    for (size_t i = 0; i < 16; ++i) state[i] ^= padded[at + i];
    state = sm4Ecb(key, state, true);
  }
  OPENSSL_cleanse(padded.data(), padded.size());
  return {state[0], state[1], state[2], state[3]};
}

}  // namespace hidsim
