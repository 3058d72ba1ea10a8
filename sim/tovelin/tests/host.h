// One host process as the token sees it, for the object and cryptographic tests: its own requester
// field, requests enciphered after a PIN proof, templates and attribute queries built byte by byte.
#pragma once

#include "wire.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <p11-kit/pkcs11.h>

#include <utility>

namespace wire {

struct Attr {
  uint32_t type;
  Bytes value;
};
using Attrs = std::vector<Attr>;
Bytes u32Value(uint32_t v);  // a CK_ULONG as it travels: 4 bytes little-endian
Bytes boolValue(bool v);
Bytes text(const std::string& s);
Bytes serialize(const Attrs& t);

struct Reply {
  uint32_t status = 0;
  Bytes data;  // after the 5-byte head
  uint32_t word(size_t at) const { return le32(data.data() + at); }
};

struct Answer {
  uint32_t type = 0;
  int32_t length = 0;
  Bytes value;
};

class Host {
 public:
  Host(tovsim::Simulator& sim, std::string id, uint32_t process = 0x00112233, uint8_t session = 7);
  void login(int kind, const std::string& pin);
  void logout() { key_.reset(); }
  void setSession(uint8_t session) { session_ = session; }

  // The requester field as the token's firmware reads it.
  Bytes owner() const;
  Reply call(uint8_t command, const Bytes& params) const;

  Reply create(const Attrs& t) const;
  uint32_t createOk(const Attrs& t) const;  // fails the test unless created
  Reply destroy(uint32_t handle, bool readOnlySession = false) const;
  Reply size(uint32_t handle) const;
  // Queries of (type, capacity); a capacity of 0 asks for the length only.
  Reply get(uint32_t handle, const std::vector<std::pair<uint32_t, uint32_t>>& queries,
            uint8_t command = 9) const;
  static std::vector<Answer> answers(const Reply& r);
  Bytes value(uint32_t handle, uint32_t type) const;  // fails the test unless readable
  Reply set(uint32_t handle, const Attrs& t) const;
  Reply find(const Attrs& t, uint32_t maxCount, uint32_t cursor = 0) const;
  static std::vector<uint32_t> handles(const Reply& r);

  Reply generateKey(const Attrs& t) const;
  Reply generateKeyPair(uint8_t command, const Attrs& pub, const Attrs& priv) const;
  // Runs the curve dialogue with the components OpenSSL gives for the curve; the last reply.
  Reply teachCurve(const Bytes& params) const;

  // Signing request (12, 112): mechanism field only when given.
  Reply sign(uint8_t command, uint32_t key, const Bytes& data, uint32_t capacity,
             std::optional<uint32_t> mechanism = std::nullopt) const;
  Reply verify(uint32_t key, const Bytes& data, const Bytes& signature,
               std::optional<uint32_t> mechanism = std::nullopt) const;
  // HMAC start (121) and finish (122).
  Reply hmacBegin(uint32_t key, uint32_t mechanism) const;
  Reply hmacEnd(uint32_t word, uint32_t mechanism, const Bytes& context) const;
  // Decryption (17) or encryption (23).
  Reply crypt(bool encrypt, uint32_t key, uint32_t mechanism, const Bytes& in, uint32_t capacity,
              const Bytes& param = {}) const;

 private:
  tovsim::Simulator& sim_;
  std::string id_;
  uint32_t process_;
  uint8_t session_;
  std::optional<std::array<uint8_t, 16>> key_;
};

// One token of the latest firmware in a folder of its own, and a host logged in as its user.
class TokenTest : public ::testing::Test {
 protected:
  static constexpr const char* kUserPin = "12345678";
  TempDir dir;
  tovsim::Simulator sim{dir.path()};
  std::string id = sim.attach(tovsim::TokenConfig{});
  Host host{sim, id};
  void SetUp() override { host.login(tovsim::kUser, kUserPin); }
  void setFirmware(uint8_t major, uint8_t minor);
};

// The output of an output reply (sign, encrypt, decrypt): length at 0, count at 4, bytes at 8.
Bytes output(const Reply& r);

// Curves as OpenSSL knows them.
Bytes curveOid(int nid);  // DER of the identifier, as CKA_EC_PARAMS holds it
// A public key from an object's modulus and exponent, or from its curve and CKA_EC_POINT.
EVP_PKEY* rsaPublicKey(const Bytes& modulus, const Bytes& exponent);
EVP_PKEY* ecPublicKey(int nid, const Bytes& ecPoint);
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Attributes of an RSA key pair OpenSSL generated: (public, private) with every component.
std::pair<Attrs, Attrs> rsaKeyAttributes(int bits, Pkey& key);

}  // namespace wire
