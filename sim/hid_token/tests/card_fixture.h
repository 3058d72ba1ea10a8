// A token firmware driven with raw command APDUs, and the host's side of each protected command computed
// here from first principles (SHA-1 and SM4 through OpenSSL), so that the token is checked against an
// oracle rather than against itself.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hidsim/firmware.h"
#include "testsupport/testsupport.h"

namespace cardtest {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes unhex(const std::string& h) { return bytesOf(testsupport::hexDecode(h)); }
inline std::string hexOf(const Bytes& b) { return testsupport::hexEncode(b); }
inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes be16(unsigned v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline Bytes be32(uint32_t v) { return cat(be16(v >> 16), be16(v & 0xFFFF)); }
inline Bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// The extended encodings: header; 00 Le; 00 Lc data; 00 Lc data Le.
inline Bytes apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data = {},
                  std::optional<size_t> le = std::nullopt) {
  Bytes a{cla, ins, p1, p2};
  if (!data.empty() || le) a.push_back(0);
  if (!data.empty()) a = cat(cat(a, be16(static_cast<unsigned>(data.size()))), data);
  if (le) a = cat(a, be16(static_cast<unsigned>(*le & 0xFFFF)));
  return a;
}

// SM4 in ECB mode, no padding.
inline Bytes sm4(const Bytes& key, const Bytes& in, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int n = 0;
  EVP_CipherInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr, encrypt);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n));
  return out;
}

// K_pin: SHA-1 of the PIN zero-filled to 16 bytes (the whole PIN, at most 32, when longer), 16 bytes.
inline Bytes pinKeyOf(const std::string& pin) {
  Bytes text = bytesOf(pin.substr(0, 32));
  if (text.size() < 16) text.resize(16, 0);
  uint8_t d[SHA_DIGEST_LENGTH];
  SHA1(text.data(), text.size(), d);
  return Bytes(d, d + 16);
}

// Enc(K, M): L low byte first, M, 80, zeros to (floor((L+2)/16)+1)*16 bytes, SM4-ECB.
inline Bytes cryptogram(const Bytes& key, const Bytes& m) {
  Bytes buf(((m.size() + 2) / 16 + 1) * 16, 0);
  buf[0] = static_cast<uint8_t>(m.size());
  buf[1] = static_cast<uint8_t>(m.size() >> 8);
  std::copy(m.begin(), m.end(), buf.begin() + 2);
  buf[2 + m.size()] = 0x80;
  return sm4(key, buf, true);
}

// MAC(K, IV, M): padding method 2, SM4 CBC from IV, first 4 bytes of the last block.
inline Bytes pinMacOf(const Bytes& key, const Bytes& iv, const Bytes& m) {
  Bytes p = m;
  p.push_back(0x80);
  while (p.size() % 16) p.push_back(0);
  Bytes state = iv;
  for (size_t at = 0; at < p.size(); at += 16) {
    for (size_t i = 0; i < 16; ++i) state[i] ^= p[at + i];
    state = sm4(key, state, true);
  }
  return Bytes(state.begin(), state.begin() + 4);
}

// The 84-byte application creation block.
inline Bytes appBlock(const std::string& name, const std::string& admin, uint32_t adminRetries,
                      const std::string& user, uint32_t userRetries, uint32_t rights = 0xFF,
                      Bytes lengths = {4, 16, 4, 16}) {
  Bytes b = bytesOf(name);
  b.resize(32, 0);
  Bytes a = bytesOf(admin), u = bytesOf(user);
  a.resize(16, 0);
  u.resize(16, 0);
  b = cat(cat(cat(cat(cat(cat(b, a), be32(adminRetries)), u), be32(userRetries)), le32(rights)), Bytes(4, 0));
  return cat(b, lengths);
}

// The VerifyPin proof: 08 00, the challenge, 80, zeros, under K_pin.
inline Bytes verifyProof(const std::string& pin, const Bytes& challenge) {
  return sm4(pinKeyOf(pin), cat(cat({8, 0}, challenge), {0x80, 0, 0, 0, 0, 0}), true);
}

// The DevAuth proof: the challenge and 8 zero bytes under the device-authentication key.
inline Bytes devAuthProof(const Bytes& key, const Bytes& challenge) {
  return sm4(key, cat(challenge, Bytes(8, 0)), true);
}

inline const Bytes kTestAuthKey = unhex("00112233445566778899aabbccddeeff");

struct Reply {
  Bytes data;
  uint16_t sw = 0;
};

class CardTest : public ::testing::Test {
 protected:
  void SetUp() override { reset({}); }

  void reset(hidsim::FirmwareConfig config) {
    if (!config.devAuthKey) {
      hidsim::Key16 k;
      std::copy(kTestAuthKey.begin(), kTestAuthKey.end(), k.begin());
      config.devAuthKey = k;
    }
    if (config.serial.empty()) config.serial = "SIM0000000000042";
    fw_ = std::make_unique<hidsim::TokenFirmware>(config);
  }

  Reply send(const Bytes& a) {
    Bytes r = fw_->command(a);
    EXPECT_GE(r.size(), 2u);
    if (r.size() < 2) return {};
    return {Bytes(r.begin(), r.end() - 2), static_cast<uint16_t>(r[r.size() - 2] << 8 | r[r.size() - 1])};
  }
  uint16_t sw(const Bytes& a) { return send(a).sw; }

  Bytes challenge() {
    Reply r = send(apdu(0x80, 0x50, 0, 0, {}, 8));
    EXPECT_EQ(r.sw, 0x9000);
    EXPECT_EQ(r.data.size(), 8u);
    return r.data;
  }
  Bytes ivOf(const Bytes& ch) { return cat(ch, Bytes(8, 0)); }

  uint16_t devAuth(const Bytes& key = kTestAuthKey) {
    return sw(apdu(0x80, 0x10, 0, 0, devAuthProof(key, challenge())));
  }

  uint16_t openApp(const std::string& name = "RSA") {
    Reply r = send(apdu(0x80, 0x26, 0, 0, bytesOf(name), 10));
    EXPECT_EQ(r.sw, 0x9000) << name;
    return r.data.size() == 10 ? static_cast<uint16_t>(r.data[8] << 8 | r.data[9]) : 0;
  }
  // Device authentication, then an application "RSA" with SO PIN 12345678 and user PIN kwelt.
  uint16_t makeApp(uint32_t retries = 10) {
    EXPECT_EQ(devAuth(), 0x9000);
    EXPECT_EQ(sw(apdu(0x80, 0x20, 0, 0, appBlock("RSA", kSoPin, retries, kUserPin, retries))), 0x9000);
    return openApp();
  }

  uint16_t verify(uint16_t app, uint8_t type, const std::string& pin) {
    return sw(apdu(0x80, 0x18, 0, type, cat(be16(app), verifyProof(pin, challenge()))));
  }
  // ChangePin and UnblockPin: K from the first 16 characters of the old (administrator) PIN.
  Bytes protectedPin(const Bytes& key, const std::string& next) {
    Bytes iv = ivOf(challenge());
    return cat(cryptogram(key, bytesOf(next)), pinMacOf(key, iv, bytesOf(next)));
  }
  uint16_t change(uint16_t app, uint8_t type, const std::string& old, const std::string& next) {
    return sw(apdu(0x84, 0x16, 0, type, cat(be16(app), protectedPin(pinKeyOf(old.substr(0, 16)), next))));
  }
  uint16_t unblock(uint16_t app, const std::string& so, const std::string& next) {
    return sw(apdu(0x84, 0x1A, 0, 0, cat(be16(app), protectedPin(pinKeyOf(so.substr(0, 16)), next))));
  }
  uint16_t reload(uint16_t app, const std::string& next) {
    Bytes iv = ivOf(challenge());
    return sw(apdu(0xC4, 0x34, 0, 0,
                   cat(cat(be16(app), cryptogram(iv, bytesOf(next))), pinMacOf(iv, iv, bytesOf(next)))));
  }

  uint16_t createFile(uint16_t app, const std::string& name, uint32_t size, uint32_t read = 0xFF,
                      uint32_t write = 0xFF) {
    Bytes b = bytesOf(name);
    b.resize(32, 0);
    return sw(apdu(0x80, 0x30, app >> 8, app & 0xFF, cat(cat(cat(b, be32(size)), le32(read)), le32(write))));
  }
  Reply readFile(uint16_t app, const std::string& name, unsigned offset, unsigned length) {
    Bytes d =
        cat(cat(cat(cat(be16(app), be16(offset)), be16(length)), be16(static_cast<unsigned>(name.size()))),
            bytesOf(name));
    return send(apdu(0x80, 0x38, 0, 0, d, length));
  }
  uint16_t writeFile(uint16_t app, const std::string& name, unsigned offset, const Bytes& data) {
    Bytes d =
        cat(cat(cat(cat(be16(app), be16(offset)), be16(static_cast<unsigned>(name.size()))), bytesOf(name)),
            be16(static_cast<unsigned>(data.size())));
    return sw(apdu(0x80, 0x3A, 0, 0, cat(d, data)));
  }
  uint16_t createContainer(uint16_t app, const std::string& name) {
    Reply r = send(apdu(0x80, 0x40, 0, 0, cat(be16(app), bytesOf(name)), 2));
    EXPECT_EQ(r.sw, 0x9000) << name;
    return r.data.size() == 2 ? static_cast<uint16_t>(r.data[0] << 8 | r.data[1]) : 0;
  }
  // The whole list of a paged command (6A9E while more follows); the pieces' sizes in pieces.
  Bytes readAll(const Bytes& command, std::vector<size_t>* pieces = nullptr) {
    Bytes all;
    for (int i = 0; i < 1000; ++i) {
      Reply r = send(command);
      all = cat(all, r.data);
      if (pieces) pieces->push_back(r.data.size());
      if (r.sw != 0x6A9E) {
        EXPECT_EQ(r.sw, 0x9000);
        break;
      }
    }
    return all;
  }

  static constexpr const char* kSoPin = "12345678";
  static constexpr const char* kUserPin = "kwelt";
  std::unique_ptr<hidsim::TokenFirmware> fw_;
};

}  // namespace cardtest
