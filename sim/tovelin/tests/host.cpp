/*
 * Plays the host's side of the token protocol for the tests, and builds the OpenSSL keys and
 * attribute lists they compare against. A request is joined from byte strings, mostly starting
 * with the owner field, and passes through call, which sends it and splits the reply into status
 * and data. Once login has stored a key, call enciphers what it sends, so the order of login and
 * other requests matters. Small parsers then take the reply data apart. Failed replies are mostly
 * handed back as they are, so that tests can check for expected errors.
 */
#include "host.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>

namespace wire {

Bytes u32Value(uint32_t v) { return le({v}); }
Bytes boolValue(bool v) { return {static_cast<uint8_t>(v ? 1 : 0)}; }
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Writes type, length and value for each attribute, so a one-byte boolean takes 4 + 4 + 1 = 9
// bytes. The number of attributes is not included; callers put it in front.
Bytes serialize(const Attrs& t) {
  Bytes out;
  for (const Attr& a : t) {
    putLe32(out, a.type);
    putLe32(out, static_cast<uint32_t>(a.value.size()));
    out.insert(out.end(), a.value.begin(), a.value.end());
  }
  return out;
}

Host::Host(tovsim::Simulator& sim, std::string id, uint32_t process, uint8_t session)
    : sim_(sim), id_(std::move(id)), process_(process), session_(session) {}

// The qualified name is needed because this member hides the free function. The stored key
// switches call to enciphered exchanges.
void Host::login(int kind, const std::string& pin) { key_ = wire::login(sim_, id_, kind, pin); }

// The four bytes that tell the token who is asking. The firmware version is read afresh each time,
// so a change by setFirmware takes effect with the next request.
Bytes Host::owner() const {
  uint8_t major = 0, minor = 0;
  sim_.withToken(id_, [&](tovsim::TokenState& s) { major = s.firmware[0], minor = s.firmware[1]; });
  // Versions 3.109 and 5.109 onwards within their major number, all of 4, and 6 upwards; 3.108 or
  // 2.200 still use the plain process number.
  const bool sessionIds = ((major == 3 || major == 5) && minor >= 109) || major == 4 || major >= 6;
  if (!sessionIds) return le({process_});
  // The session takes the place of the process number's top byte: process 0x12345678 with session
  // 2 gives 78 56 34 02. Processes that differ in the top byte alone therefore look the same to
  // the token.
  return {static_cast<uint8_t>(process_), static_cast<uint8_t>(process_ >> 8),
          static_cast<uint8_t>(process_ >> 16), session_};
}

Reply Host::call(uint8_t command, const Bytes& params) const {
  Bytes req = request(command, params);
  Bytes raw = key_ ? exchangeEnciphered(sim_, id_, *key_, req) : exchange(sim_, id_, req);
  // The reply must bring at least the 5-byte head, because the data is taken from offset 5.
  return {status(raw), Bytes(raw.begin() + 5, raw.end())};
}

namespace {
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
}  // namespace

Reply Host::create(const Attrs& t) const {
  return call(6, cat({owner(), le({static_cast<uint32_t>(t.size())}), serialize(t)}));
}

// Returns 0 when the call fails. The expectations record the failure but let the test run on, so
// callers may go on with handle 0.
uint32_t Host::createOk(const Attrs& t) const {
  Reply r = create(t);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.data.size(), 4u);
  return r.status == 0 && r.data.size() == 4 ? r.word(0) : 0;
}

// The session flag stands before the owner here, unlike in the neighbouring requests.
Reply Host::destroy(uint32_t handle, bool readOnlySession) const {
  return call(7, cat({{static_cast<uint8_t>(readOnlySession ? 1 : 0)}, owner(), le({handle})}));
}

Reply Host::size(uint32_t handle) const { return call(8, cat({owner(), le({handle})})); }

Reply Host::get(uint32_t handle, const std::vector<std::pair<uint32_t, uint32_t>>& queries,
                uint8_t command) const {
  Bytes q;
  for (const auto& [type, capacity] : queries) {
    putLe32(q, type);
    putLe32(q, capacity);
    // Each query takes 9 bytes: type, capacity and a flag that is 0 when the caller offers no
    // room.
    q.push_back(capacity ? 1 : 0);
  }
  return call(command, cat({owner(), le({handle, static_cast<uint32_t>(queries.size())}), q}));
}

// Reads entries of a 12-byte head and m value bytes. The length is signed and kept apart from m,
// so 0xFFFFFFFF becomes -1 while m still says how many bytes follow. An entry that claims more
// than is left ends the parsing, and the entries before it are returned.
std::vector<Answer> Host::answers(const Reply& r) {
  std::vector<Answer> out;
  for (size_t at = 0; at + 12 <= r.data.size();) {
    Answer a;
    a.type = r.word(at);
    a.length = static_cast<int32_t>(r.word(at + 4));
    uint32_t m = r.word(at + 8);
    at += 12;
    if (m > r.data.size() - at) break;
    a.value.assign(r.data.begin() + static_cast<long>(at), r.data.begin() + static_cast<long>(at + m));
    at += m;
    out.push_back(a);
  }
  return out;
}

// An empty result can mean an empty attribute or a failed read; the recorded expectations tell the
// two apart.
Bytes Host::value(uint32_t handle, uint32_t type) const {
  Reply r = get(handle, {{type, 8192}});
  auto a = answers(r);
  EXPECT_EQ(r.status, 0u) << "attribute " << type;
  EXPECT_EQ(a.size(), 1u);
  return r.status == 0 && a.size() == 1 ? a[0].value : Bytes{};
}

Reply Host::set(uint32_t handle, const Attrs& t) const {
  return call(16, cat({owner(), le({handle, static_cast<uint32_t>(t.size())}), serialize(t)}));
}

Reply Host::find(const Attrs& t, uint32_t maxCount, uint32_t cursor) const {
  return call(11, cat({owner(), le({maxCount, cursor, static_cast<uint32_t>(t.size())}), serialize(t)}));
}

std::vector<uint32_t> Host::handles(const Reply& r) {
  std::vector<uint32_t> out;
  // The first word is not a handle and is skipped, so 12 bytes of data give two handles. A tail of
  // fewer than four bytes is ignored.
  for (size_t at = 4; at + 4 <= r.data.size(); at += 4) out.push_back(r.word(at));
  return out;
}

Reply Host::generateKey(const Attrs& t) const {
  return call(24, cat({owner(), le({static_cast<uint32_t>(t.size())}), serialize(t)}));
}

Reply Host::generateKeyPair(uint8_t command, const Attrs& pub, const Attrs& priv) const {
  return call(command, cat({owner(), le({static_cast<uint32_t>(pub.size())}), serialize(pub),
                            le({static_cast<uint32_t>(priv.size())}), serialize(priv)}));
}

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Big-endian magnitude without leading zeros. Zero gives an empty string, which bnText has to make
// up for.
Bytes bnBytes(const BIGNUM* b) {
  Bytes out(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  return out;
}

// Upper-case hexadecimal, two digits per byte, "-" in front when negative, "00" for zero, zero byte.
Bytes bnText(const BIGNUM* b, bool negative) {
  static const char digits[] = "0123456789ABCDEF";
  Bytes mag = bnBytes(b);
  if (mag.empty()) mag.push_back(0);
  Bytes out;
  if (negative) out.push_back('-');
  for (uint8_t v : mag) {
    out.push_back(static_cast<uint8_t>(digits[v >> 4]));
    out.push_back(static_cast<uint8_t>(digits[v & 15]));
  }
  out.push_back(0);
  return out;
}

}  // namespace

// The token leads this exchange. Code 32 opens it, and each one-byte answer from 16 to 21 asks for
// a curve component; 22 ends it and 23 makes the host start over. The last reply is returned, so a
// caller should check for both status 0 and the byte 22.
Reply Host::teachCurve(const Bytes& params) const {
  const unsigned char* p = params.data();
  // d2i moves the pointer it is given, so p is a copy and params stays usable for the messages
  // below.
  ASN1_OBJECT* oid = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(params.size()));
  int nid = oid ? OBJ_obj2nid(oid) : NID_undef;
  ASN1_OBJECT_free(oid);
  EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
  Bn P(BN_new()), A(BN_new()), B(BN_new()), gx(BN_new()), gy(BN_new()), three(BN_new());
  if (g) {
    EC_GROUP_get_curve(g, P.get(), A.get(), B.get(), nullptr);
    EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), gx.get(), gy.get(), nullptr);
  }
  // A = P - 3 goes as -3, the way the host's curve table holds it.
  BN_sub(three.get(), P.get(), A.get());
  // P - A equals 3 exactly when A is P - 3. The variable is then reused for the constant itself,
  // which bnText turns into "-03" and a zero byte.
  const bool minusThree = BN_is_word(three.get(), 3);
  BN_set_word(three.get(), 3);
  auto component = [&](uint8_t code) -> Bytes {
    switch (code) {
      case 16:
        return minusThree ? bnText(three.get(), true) : bnText(A.get(), false);
      case 17:
        return bnText(B.get(), false);
      case 18:
        return bnBytes(P.get());
      case 19:
        return bnBytes(EC_GROUP_get0_order(g));
      case 20:
        return bnBytes(gx.get());
      default:
        return bnBytes(gy.get());
    }
  };
  const Bytes head = cat({le({static_cast<uint32_t>(params.size())}), params});
  Reply r = call(104, cat({{32}, head}));
  // Six components fit well within 16 steps; the limit stops a token that keeps asking. An error
  // status or an answer of another size also ends the loop.
  for (int step = 0; step < 16 && r.status == 0 && r.data.size() == 1 && r.data[0] != 22; ++step) {
    const uint8_t asked = r.data[0];
    // Without a known curve the opening message is repeated, so component is not called with g
    // null.
    if (asked == 23 || !g) {
      r = call(104, cat({{32}, head}));
    } else {
      Bytes value = component(asked);
      r = call(
          104,
          cat({{static_cast<uint8_t>(asked + 17)}, head, le({static_cast<uint32_t>(value.size())}), value}));
    }
  }
  EC_GROUP_free(g);
  return r;
}

// An optional mechanism goes between the data length and the data; verify puts it at the very end,
// after the signature.
Reply Host::sign(uint8_t command, uint32_t key, const Bytes& data, uint32_t capacity,
                 std::optional<uint32_t> mechanism) const {
  return call(command, cat({owner(), le({key, capacity, static_cast<uint32_t>(data.size())}),
                            mechanism ? le({*mechanism}) : Bytes{}, data}));
}

Reply Host::verify(uint32_t key, const Bytes& data, const Bytes& signature,
                   std::optional<uint32_t> mechanism) const {
  return call(13, cat({owner(), le({key, static_cast<uint32_t>(data.size())}), data,
                       le({static_cast<uint32_t>(signature.size())}), signature,
                       mechanism ? le({*mechanism}) : Bytes{}}));
}

Reply Host::hmacBegin(uint32_t key, uint32_t mechanism) const {
  return call(121, cat({owner(), le({key, mechanism})}));
}

Reply Host::hmacEnd(uint32_t word, uint32_t mechanism, const Bytes& context) const {
  return call(122, cat({owner(), le({word, mechanism, static_cast<uint32_t>(context.size())}), context}));
}

Reply Host::crypt(bool encrypt, uint32_t key, uint32_t mechanism, const Bytes& in, uint32_t capacity,
                  const Bytes& param) const {
  const uint32_t len = static_cast<uint32_t>(in.size());
  // The two directions order these words differently: 16 bytes in with room for 32 go as 16, 32
  // when encrypting and as 32, 16 when decrypting. The parameter's length precedes the input, but
  // its bytes follow it.
  Bytes lengths = encrypt ? le({len, capacity}) : le({capacity, len});
  return call(encrypt ? 23 : 17, cat({owner(), le({key}), lengths,
                                      le({mechanism, static_cast<uint32_t>(param.size())}), in, param}));
}

void TokenTest::setFirmware(uint8_t major, uint8_t minor) {
  sim.withToken(id, [&](tovsim::TokenState& s) { s.firmware[0] = major, s.firmware[1] = minor; });
}

// The output's length stands at offset 4 and its bytes start at 8. The size check must come first,
// or size() - 8 would wrap round. A length beyond the data gives an empty result.
Bytes output(const Reply& r) {
  if (r.data.size() < 8) return {};
  uint32_t n = r.word(4);
  if (n > r.data.size() - 8) return {};
  return Bytes(r.data.begin() + 8, r.data.begin() + 8 + n);
}

// The first i2d call measures and the second writes, moving p. The result keeps its DER tag and
// length, the form teachCurve decodes: 10 bytes for P-256.
Bytes curveOid(int nid) {
  const ASN1_OBJECT* oid = OBJ_nid2obj(nid);
  int n = i2d_ASN1_OBJECT(oid, nullptr);
  Bytes out(n > 0 ? static_cast<size_t>(n) : 0);
  unsigned char* p = out.data();
  if (n > 0) i2d_ASN1_OBJECT(oid, &p);
  return out;
}

namespace {

// Takes over bld and frees it in every case. The caller owns the returned key, which is null on
// failure. Values pushed into bld must stay alive until this call, since the builder may hold just
// pointers to them.
EVP_PKEY* fromParams(const char* type, int selection, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  if (params && ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, selection, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

}  // namespace

EVP_PKEY* rsaPublicKey(const Bytes& modulus, const Bytes& exponent) {
  Bn n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  Bn e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
  return fromParams("RSA", EVP_PKEY_PUBLIC_KEY, bld);
}

EVP_PKEY* ecPublicKey(int nid, const Bytes& ecPoint) {
  // The point inside its DER OCTET STRING (short or 0x81 long form).
  if (ecPoint.size() < 3 || ecPoint[0] != 0x04) return nullptr;
  // A P-256 point has 65 bytes, so it follows 04 41 at offset 2; a P-521 point has 133, so it
  // follows 04 81 85 at offset 3.
  size_t at = ecPoint[1] == 0x81 ? 3 : 2;
  Bytes point(ecPoint.begin() + static_cast<long>(at), ecPoint.end());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, OBJ_nid2sn(nid), 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  return fromParams("EC", EVP_PKEY_PUBLIC_KEY, bld);
}

// Generates a key pair, leaves it in key for the caller, and returns the same key as a public and
// a private attribute list.
std::pair<Attrs, Attrs> rsaKeyAttributes(int bits, Pkey& key) {
  key.reset(EVP_RSA_gen(static_cast<unsigned>(bits)));
  auto component = [&](const char* name) {
    // Starts as null so that OpenSSL allocates the number. A component that cannot be read becomes
    // an empty value, and the number is wiped on release because it may be private.
    BIGNUM* b = nullptr;
    EVP_PKEY_get_bn_param(key.get(), name, &b);
    Bytes out = b ? bnBytes(b) : Bytes{};
    BN_clear_free(b);
    return out;
  };
  Bytes n = component(OSSL_PKEY_PARAM_RSA_N), e = component(OSSL_PKEY_PARAM_RSA_E);
  Attrs pub{{CKA_CLASS, u32Value(CKO_PUBLIC_KEY)},
            {CKA_KEY_TYPE, u32Value(CKK_RSA)},
            {CKA_MODULUS, n},
            {CKA_PUBLIC_EXPONENT, e},
            {CKA_ENCRYPT, boolValue(true)},
            {CKA_VERIFY, boolValue(true)}};
  Attrs priv{{CKA_CLASS, u32Value(CKO_PRIVATE_KEY)},
             {CKA_KEY_TYPE, u32Value(CKK_RSA)},
             {CKA_MODULUS, n},
             {CKA_PUBLIC_EXPONENT, e},
             {CKA_PRIVATE_EXPONENT, component(OSSL_PKEY_PARAM_RSA_D)},
             {CKA_PRIME_1, component(OSSL_PKEY_PARAM_RSA_FACTOR1)},
             {CKA_PRIME_2, component(OSSL_PKEY_PARAM_RSA_FACTOR2)},
             {CKA_EXPONENT_1, component(OSSL_PKEY_PARAM_RSA_EXPONENT1)},
             {CKA_EXPONENT_2, component(OSSL_PKEY_PARAM_RSA_EXPONENT2)},
             {CKA_COEFFICIENT, component(OSSL_PKEY_PARAM_RSA_COEFFICIENT1)},
             {CKA_SIGN, boolValue(true)},
             {CKA_DECRYPT, boolValue(true)}};
  return {pub, priv};
}

}  // namespace wire
