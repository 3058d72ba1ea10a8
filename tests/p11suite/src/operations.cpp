// Every mechanism operation that the expected file lists, each result judged by libcrypto: digests,
// signatures and their verification, encryption and decryption, key and key-pair generation, and
// random data.
#include <cstring>

#include "names.h"
#include "rules.h"

namespace p11suite {

namespace {

// What a signing mechanism takes and how libcrypto checks its signature.
enum class Input { Message, DigestInfo, Digest, RawBlock };
// One row says how to prepare the input for a mechanism, which parameters to pass and how
// libcrypto is to judge the result. signInput, Mechanism and signatureValid all read the same row,
// which keeps the token and libcrypto on the same terms.
struct SignSpec {
  CK_MECHANISM_TYPE mechanism;
  CK_KEY_TYPE key;
  // For CKM_RSA_PKCS, CKM_RSA_PKCS_PSS and CKM_ECDSA the mechanism fixes no digest, so SHA-256
  // here is the suite's choice. It is 0 for the raw block, which involves no digest.
  CK_MECHANISM_TYPE hash;  // the digest the mechanism makes or expects
  // Decides more than the input's form: only Message rows are also run through C_SignUpdate and
  // C_SignFinal, and RawBlock rows are not offered as a shared signer.
  Input input;
  Padding padding;
};
// Order matters in generatePairRule, which tries a new pair with the first row that fits its key
// type and is exercised. Elsewhere rows are found by mechanism, so each mechanism has one row. The
// EC rows carry Padding::None because ECDSA has no padding to choose.
const SignSpec kSignSpecs[] = {
    {CKM_RSA_PKCS, CKK_RSA, CKM_SHA256, Input::DigestInfo, Padding::Pkcs1},
    {CKM_RSA_X_509, CKK_RSA, 0, Input::RawBlock, Padding::None},
    {CKM_MD5_RSA_PKCS, CKK_RSA, CKM_MD5, Input::Message, Padding::Pkcs1},
    {CKM_SHA1_RSA_PKCS, CKK_RSA, CKM_SHA_1, Input::Message, Padding::Pkcs1},
    {CKM_SHA224_RSA_PKCS, CKK_RSA, CKM_SHA224, Input::Message, Padding::Pkcs1},
    {CKM_SHA256_RSA_PKCS, CKK_RSA, CKM_SHA256, Input::Message, Padding::Pkcs1},
    {CKM_SHA384_RSA_PKCS, CKK_RSA, CKM_SHA384, Input::Message, Padding::Pkcs1},
    {CKM_SHA512_RSA_PKCS, CKK_RSA, CKM_SHA512, Input::Message, Padding::Pkcs1},
    {CKM_RSA_PKCS_PSS, CKK_RSA, CKM_SHA256, Input::Digest, Padding::Pss},
    {CKM_SHA1_RSA_PKCS_PSS, CKK_RSA, CKM_SHA_1, Input::Message, Padding::Pss},
    {CKM_SHA224_RSA_PKCS_PSS, CKK_RSA, CKM_SHA224, Input::Message, Padding::Pss},
    {CKM_SHA256_RSA_PKCS_PSS, CKK_RSA, CKM_SHA256, Input::Message, Padding::Pss},
    {CKM_SHA384_RSA_PKCS_PSS, CKK_RSA, CKM_SHA384, Input::Message, Padding::Pss},
    {CKM_SHA512_RSA_PKCS_PSS, CKK_RSA, CKM_SHA512, Input::Message, Padding::Pss},
    {CKM_ECDSA, CKK_EC, CKM_SHA256, Input::Digest, Padding::None},
    {CKM_ECDSA_SHA1, CKK_EC, CKM_SHA_1, Input::Message, Padding::None},
    {CKM_ECDSA_SHA224, CKK_EC, CKM_SHA224, Input::Message, Padding::None},
    {CKM_ECDSA_SHA256, CKK_EC, CKM_SHA256, Input::Message, Padding::None},
    {CKM_ECDSA_SHA384, CKK_EC, CKM_SHA384, Input::Message, Padding::None},
    {CKM_ECDSA_SHA512, CKK_EC, CKM_SHA512, Input::Message, Padding::None},
};

struct CipherSpec {
  CK_MECHANISM_TYPE mechanism;
  CK_KEY_TYPE key;
  // The AES rows hold None even for CKM_AES_CBC_PAD, whose padding follows from the mechanism
  // itself.
  Padding padding;  // RSA only
};
// A mechanism missing from this table makes its encrypt and decrypt rules fail with "no exercise",
// so a new cipher needs a row here as well as handling in cipherRule.
const CipherSpec kCipherSpecs[] = {
    {CKM_RSA_PKCS, CKK_RSA, Padding::Pkcs1}, {CKM_RSA_PKCS_OAEP, CKK_RSA, Padding::Oaep},
    {CKM_RSA_X_509, CKK_RSA, Padding::None}, {CKM_AES_ECB, CKK_AES, Padding::None},
    {CKM_AES_CBC, CKK_AES, Padding::None},   {CKM_AES_CBC_PAD, CKK_AES, Padding::None},
};

// The array length is deduced, so both spec tables share one lookup. Null means that the suite
// cannot exercise the mechanism; callers that dereference the result at once depend on an earlier
// lookup having succeeded.
template <typename T, size_t N>
const T* specFor(const T (&table)[N], CK_MECHANISM_TYPE type) {
  for (const auto& s : table)
    if (s.mechanism == type) return &s;
  return nullptr;
}

// PSS is run with the mask function built on the same hash as the message digest. The default
// branch serves SHA-256, the one remaining hash among the PSS rows.
CK_RSA_PKCS_MGF_TYPE mgfFor(CK_MECHANISM_TYPE hash) {
  switch (hash) {
    case CKM_SHA_1:
      return CKG_MGF1_SHA1;
    case CKM_SHA224:
      return CKG_MGF1_SHA224;
    case CKM_SHA384:
      return CKG_MGF1_SHA384;
    case CKM_SHA512:
      return CKG_MGF1_SHA512;
    default:
      return CKG_MGF1_SHA256;
  }
}

// A mechanism with its parameters kept alive.
struct Mechanism {
  // Zeroed, so a mechanism without parameters goes out with a null pointer and length 0.
  CK_MECHANISM m{};
  CK_RSA_PKCS_PSS_PARAMS pss{};
  CK_RSA_PKCS_OAEP_PARAMS oaep{};
  std::string iv;

  // A plain type is enough for AES, digests and key generation. The hash is used for PSS alone and
  // must then be one that digestOf knows, because its size is read here.
  explicit Mechanism(CK_MECHANISM_TYPE type, CK_MECHANISM_TYPE hash = 0, Padding padding = Padding::None) {
    m.mechanism = type;
    if (padding == Padding::Pss) {
      // The salt is as long as the digest, 32 bytes for SHA-256 and 64 for SHA-512.
      pss = {hash, mgfFor(hash), static_cast<CK_ULONG>(EVP_MD_get_size(digestOf(hash)))};
      // The pointer leads into this same object. A copied Mechanism would still point at the
      // parameters of the one it was copied from, so build it where it is used and keep it there.
      m.pParameter = &pss;
      m.ulParameterLen = sizeof pss;
    } else if (padding == Padding::Oaep) {
      // OAEP is fixed to SHA-1 with an empty label, whatever hash was passed. libcrypto's side
      // must use the same settings, or the cross-checks in cipherRule fail.
      oaep = {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
      m.pParameter = &oaep;
      m.ulParameterLen = sizeof oaep;
    }
  }
  Mechanism& withIv(const std::string& value) {
    // Copied first, so that pParameter refers to storage owned by this object and not to the
    // caller's string.
    iv = value;
    m.pParameter = iv.data();
    m.ulParameterLen = iv.size();
    return *this;
  }
  // Lets "&mech" be passed straight to the C_...Init functions. It also means that the address of
  // the wrapper itself cannot be taken with a plain &.
  CK_MECHANISM* operator&() { return &m; }
};

// PKCS#11 declares its input pointers without const, hence the non-const string: callers copy
// constant data first. The same cast serves for output buffers.
CK_BYTE_PTR in(std::string& s) { return reinterpret_cast<CK_BYTE_PTR>(s.data()); }

// One single-part call of the pattern "size query, then the real call": C_Sign, C_Encrypt,
// C_Decrypt, C_Digest. The size query must not end the operation.
template <typename Call>
std::string sizedCall(Rule& r, const std::string& name, Call call, const std::string& input) {
  // A mutable copy, since input is const and in() needs a string it may point into.
  std::string data = input;
  CK_ULONG len = 0;
  // An operation must be active on the session already. The three calls here all belong to that
  // one operation, and only the last may end it.
  if (!r.expectRv(call(in(data), data.size(), nullptr, &len), CKR_OK, name + " size query")) return {};
  // The size query may give an upper bound. An RSA decryption can announce 256 bytes and deliver
  // 32, so the result is cut to the final length at the end.
  std::string out(len, '\0');
  // Skipped for results of 0 or 1 byte, which would fit into the small buffer and rightly succeed.
  // Being refused here must leave the operation active, or the real call below fails.
  if (len > 1) {
    CK_ULONG small = 1;
    r.expectRv(call(in(data), data.size(), in(out), &small), CKR_BUFFER_TOO_SMALL,
               name + " with a 1-byte buffer");
  }
  // Restored to the buffer's real size before the last call, where the value tells the module how
  // much room it has.
  len = out.size();
  if (!r.expectRv(call(in(data), data.size(), in(out), &len), CKR_OK, name)) return {};
  // Checked before the resize, which would otherwise extend the result with zero bytes that the
  // module never wrote.
  if (!r.check(len <= out.size(), name + " claims " + std::to_string(len) +
                                      " bytes after the size query gave " + std::to_string(out.size())))
    return {};
  out.resize(len);
  return out;
}

// Repeats the alphabet, so message(28) ends in "zab". Equal lengths give equal messages, which
// lets separate calls work on the same text.
std::string message(size_t n) {
  std::string m;
  for (size_t i = 0; i < n; ++i) m += static_cast<char>('a' + i % 26);
  return m;
}

// Turns the message into exactly the bytes C_Sign is given. signatureValid needs both this result
// and the original message, so callers keep the two together.
std::string signInput(const SignSpec& spec, EVP_PKEY* key, const std::string& msg) {
  switch (spec.input) {
    case Input::Message:
      return msg;
    case Input::Digest:
      return digest(digestOf(spec.hash), msg);
    case Input::DigestInfo:
      // CKM_RSA_PKCS only pads what it gets, so the structure naming the hash has to be wrapped
      // around the digest before the token sees it.
      return digestInfo(digestOf(spec.hash), digest(digestOf(spec.hash), msg));
    case Input::RawBlock: {
      // Below the modulus: a leading zero byte.
      std::string block = randomBytes(rsaBytes(key));
      // As a big-endian number the block must be smaller than the modulus. For a 2048-bit key it
      // has 256 bytes, and a zero first byte puts it below a modulus whose first byte is not zero.
      block[0] = 0;
      return block;
    }
  }
  return msg;
}

// msg is the message that tbs was made from.
bool signatureValid(const SignSpec& spec, EVP_PKEY* key, const std::string& msg, const std::string& tbs,
                    const std::string& sig, std::string& why) {
  // There is no padding or digest to verify here: raising the signature to the public exponent
  // must give back the same block, leading zero included.
  if (spec.input == Input::RawBlock) {
    if (rsaPublicRaw(key, sig) == tbs) return true;
    why = "the public operation does not give back the block";
    return false;
  }
  const EVP_MD* md = digestOf(spec.hash);
  // True when the token did the hashing. verifySignature then gets the whole message, and in the
  // other cases a finished digest.
  const bool hashes = spec.input == Input::Message;
  // For a DigestInfo row the bare digest is computed again from msg, since tbs has the structure
  // around it. For the others tbs already is the message or the digest.
  const std::string data = spec.input == Input::DigestInfo ? digest(md, msg) : tbs;
  return verifySignature(key, md, hashes, spec.padding, data, sig, why);
}

// Empty on any failure, which has then been recorded in r, so callers just stop. A successful call
// leaves no operation active on the session.
std::string signOnce(Rule& r, const Module& m, CK_SESSION_HANDLE s, const SignSpec& spec,
                     CK_OBJECT_HANDLE key, const std::string& tbs) {
  Mechanism mech(spec.mechanism, spec.hash, spec.padding);
  if (!r.expectRv(m->C_SignInit(s, &mech, key), CKR_OK, "C_SignInit")) return {};
  return sizedCall(
      r, "C_Sign",
      [&](CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR o, CK_ULONG_PTR l) { return m->C_Sign(s, d, n, o, l); },
      tbs);
}

// The sign and verify rules share this path: a signature is first proven with libcrypto and only
// then handed to C_Verify. When a verify rule fails, its message therefore tells whether signing
// or verifying was at fault.
void signRule(Context& c, Rule& r, Session& s, const SignSpec& spec, bool verifyToo) {
  const Module& m = c.m;
  std::string why;
  auto key = keyPairFor(c, s, spec.key, why);
  if (!r.check(key.has_value(), why)) return;
  const std::string msg = message(100);
  const std::string tbs = signInput(spec, key->publicKey.get(), msg);
  const std::string sig = signOnce(r, m, s, spec, key->privateKey, tbs);
  if (sig.empty()) return;
  if (!r.check(signatureValid(spec, key->publicKey.get(), msg, tbs, sig, why),
               "the signature of " + key->origin + " does not verify with libcrypto: " + why))
    return;
  std::string data = tbs;
  CK_ULONG len = 0;
  // Even a size query must be refused now, because the successful C_Sign has ended the operation.
  r.expectRv(m->C_Sign(s, in(data), data.size(), nullptr, &len), CKR_OPERATION_NOT_INITIALIZED,
             "C_Sign after the operation ended");

  // The other inputs are finished blocks or digests for single-part mechanisms, so feeding them in
  // pieces is not tried.
  if (spec.input == Input::Message && c.e.supports("C_SignUpdate") && c.e.supports("C_SignFinal")) {
    Mechanism mech(spec.mechanism, spec.hash, spec.padding);
    // The pieces are 37 and 63 bytes. A break at 37 falls inside a hash block, so the module has
    // to carry a partial block over to the next update.
    std::string a = msg.substr(0, 37), b = msg.substr(37);
    // Chained with && so that a failed step stops the sequence, and later calls do not add errors
    // that merely follow from the first.
    if (r.expectRv(m->C_SignInit(s, &mech, key->privateKey), CKR_OK, "C_SignInit") &&
        r.expectRv(m->C_SignUpdate(s, in(a), a.size()), CKR_OK, "C_SignUpdate") &&
        r.expectRv(m->C_SignUpdate(s, in(b), b.size()), CKR_OK, "C_SignUpdate")) {
      // Room beyond the expected size, since no size query is made on this path.
      std::string parts(sig.size() + 64, '\0');
      CK_ULONG n = parts.size();
      if (r.expectRv(m->C_SignFinal(s, in(parts), &n), CKR_OK, "C_SignFinal")) {
        parts.resize(n);
        // Verified and not compared with the first signature, because PSS and ECDSA signatures use
        // fresh randomness and differ from one run to the next.
        r.check(signatureValid(spec, key->publicKey.get(), msg, tbs, parts, why),
                "the multi-part signature does not verify with libcrypto: " + why);
      }
    }
  }

  if (!verifyToo) return;
  Mechanism mech(spec.mechanism, spec.hash, spec.padding);
  std::string good = sig, bad = sig;
  // Only one bit changes and the length stays the same, so the refusal must come from the
  // signature check itself and be CKR_SIGNATURE_INVALID, not a length error.
  bad[bad.size() / 2] ^= 0x01;
  const CK_OBJECT_HANDLE pub = key->publicObject;
  // keyPairFor can succeed without a public key object by taking the public values from the
  // private key. Signing needs no such object, but C_VerifyInit does.
  if (!r.check(pub != CK_INVALID_HANDLE, key->origin + " has no public key object to verify with")) return;
  if (r.expectRv(m->C_VerifyInit(s, &mech, pub), CKR_OK, "C_VerifyInit"))
    r.expectRv(m->C_Verify(s, in(data), data.size(), in(good), good.size()), CKR_OK,
               "C_Verify of a good signature");
  // Started again because C_Verify ends its operation whatever the outcome.
  if (r.expectRv(m->C_VerifyInit(s, &mech, pub), CKR_OK, "C_VerifyInit"))
    r.expectRv(m->C_Verify(s, in(data), data.size(), in(bad), bad.size()), CKR_SIGNATURE_INVALID,
               "C_Verify of a signature with one bit flipped");
}

// An AES key whose value the suite knows: created from a value, or generated extractable and read.
CK_OBJECT_HANDLE aesKey(Context& c, Rule& r, CK_SESSION_HANDLE s, std::string& value) {
  const Module& m = c.m;
  CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
  if (c.e.supports("C_CreateObject")) {
    value = randomBytes(32);
    Template t;
    t.add(CKA_CLASS, CKO_SECRET_KEY).add(CKA_KEY_TYPE, CKK_AES).add(CKA_VALUE, value);
    // CKA_TOKEN false makes it a session object, which goes away with the session and leaves
    // nothing on the token.
    t.flag(CKA_TOKEN, false).flag(CKA_ENCRYPT, true).flag(CKA_DECRYPT, true);
    r.expectRv(m->C_CreateObject(s, t.data(), t.size(), &h), CKR_OK, "C_CreateObject(AES key)");
    return h;
  }
  if (c.e.exercises(CKM_AES_KEY_GEN, Op::Generate) && c.e.supports("C_GenerateKey")) {
    Mechanism gen(CKM_AES_KEY_GEN);
    Template t;
    // CKA_SENSITIVE false here and CKA_EXTRACTABLE true below are both required, because either
    // one set the other way blocks the reading of CKA_VALUE.
    t.add(CKA_VALUE_LEN, CK_ULONG(32)).flag(CKA_TOKEN, false).flag(CKA_SENSITIVE, false);
    t.flag(CKA_EXTRACTABLE, true).flag(CKA_ENCRYPT, true).flag(CKA_DECRYPT, true);
    if (!r.expectRv(m->C_GenerateKey(s, &gen, t.data(), t.size(), &h), CKR_OK, "C_GenerateKey(AES)"))
      return h;
    CK_RV rv;
    value = attribute(m, s, h, CKA_VALUE, rv);
    r.expectRv(rv, CKR_OK, "reading CKA_VALUE of an extractable AES key");
    return h;
  }
  r.fail("no AES key of known value: C_CreateObject is unsupported and CKM_AES_KEY_GEN is not exercised");
  return h;
}

// Results are compared byte by byte where the cipher is deterministic, as with AES and raw RSA.
// Padded RSA encryption gives a new ciphertext each time and is checked by decrypting it instead.
void cipherRule(Context& c, Rule& r, Session& s, const CipherSpec& spec, bool encrypt) {
  const Module& m = c.m;
  const std::string name = mechanismName(spec.mechanism);
  auto encryptCall = [&](CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR o, CK_ULONG_PTR l) {
    return m->C_Encrypt(s, d, n, o, l);
  };
  auto decryptCall = [&](CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR o, CK_ULONG_PTR l) {
    return m->C_Decrypt(s, d, n, o, l);
  };

  if (spec.key == CKK_AES) {
    std::string value;
    const CK_OBJECT_HANDLE key = aesKey(c, r, s, value);
    // aesKey has already recorded why there is no usable key, so nothing is added here.
    if (key == CK_INVALID_HANDLE || value.empty()) return;
    // One AES block for the CBC modes. ECB takes no IV, and the empty string also keeps the
    // mechanism without a parameter.
    const std::string iv = spec.mechanism == CKM_AES_ECB ? std::string() : randomBytes(16);
    // 48 bytes are exactly three blocks, as the unpadded modes require. 45 bytes make
    // CKM_AES_CBC_PAD add three padding bytes to reach 48, so the padding really is exercised.
    const std::string plain = message(spec.mechanism == CKM_AES_CBC_PAD ? 45 : 48);
    Mechanism mech(spec.mechanism);
    if (!iv.empty()) mech.withIv(iv);
    if (encrypt) {
      if (!r.expectRv(m->C_EncryptInit(s, &mech, key), CKR_OK, "C_EncryptInit")) return;
      const std::string cipher = sizedCall(r, "C_Encrypt", encryptCall, plain);
      r.check(cipher == aes(true, spec.mechanism, value, iv, plain),
              name + ": the token's ciphertext differs from libcrypto's");
    } else {
      if (!r.expectRv(m->C_DecryptInit(s, &mech, key), CKR_OK, "C_DecryptInit")) return;
      // The ciphertext comes from libcrypto, so a module whose encryption and decryption share the
      // same mistake cannot pass by undoing its own error.
      const std::string back =
          sizedCall(r, "C_Decrypt", decryptCall, aes(true, spec.mechanism, value, iv, plain));
      r.check(back == plain, name + ": the token does not decrypt libcrypto's ciphertext");
    }
    return;
  }

  std::string why;
  auto key = keyPairFor(c, s, CKK_RSA, why);
  if (!r.check(key.has_value(), why)) return;
  EVP_PKEY* pub = key->publicKey.get();
  std::string plain = message(32);
  // Without padding the input must fill the whole modulus and be smaller than it, hence the
  // full-size random block with a zero first byte. The padded modes take the 32-byte message.
  if (spec.padding == Padding::None) {
    plain = randomBytes(rsaBytes(pub));
    plain[0] = 0;
  }
  Mechanism mech(spec.mechanism, 0, spec.padding);
  if (encrypt) {
    // Encryption runs under the public key, and the public values read from a private key object
    // give C_EncryptInit no handle to work with.
    if (!r.check(key->publicObject != CK_INVALID_HANDLE, key->origin + " has no public key object")) return;
    if (!r.expectRv(m->C_EncryptInit(s, &mech, key->publicObject), CKR_OK, "C_EncryptInit")) return;
    const std::string cipher = sizedCall(r, "C_Encrypt", encryptCall, plain);
    if (cipher.empty()) return;
    // An RSA ciphertext is as long as the modulus in any padding, 256 bytes for a 2048-bit key.
    r.check(cipher.size() == rsaBytes(pub),
            name + ": a ciphertext of " + std::to_string(cipher.size()) + " bytes");
    if (spec.padding == Padding::None) {
      r.check(cipher == rsaPublicRaw(pub, plain), name + ": the token's ciphertext differs from libcrypto's");
    } else if (c.e.exercises(spec.mechanism, Op::Decrypt)) {
      // Padded encryption is random; its proof is the token's own decryption, itself checked against
      // libcrypto.
      if (r.expectRv(m->C_DecryptInit(s, &mech, key->privateKey), CKR_OK, "C_DecryptInit"))
        r.check(sizedCall(r, "C_Decrypt", decryptCall, cipher) == plain,
                name + ": the ciphertext does not decrypt");
    }
  } else {
    // Raw RSA goes through the public operation directly, while the padded modes let libcrypto
    // pad. The token has to undo either one with its private key.
    const std::string cipher =
        spec.padding == Padding::None ? rsaPublicRaw(pub, plain) : rsaEncrypt(pub, spec.padding, plain);
    if (!r.expectRv(m->C_DecryptInit(s, &mech, key->privateKey), CKR_OK, "C_DecryptInit")) return;
    std::string back = sizedCall(r, "C_Decrypt", decryptCall, cipher);
    // A raw decryption may drop the leading zero bytes of the block.
    if (spec.padding == Padding::None)
      back.insert(0, plain.size() - std::min(back.size(), plain.size()), '\0');
    // For a 256-byte block, a 255-byte result has had 256 - 255 = 1 zero byte put in front by now.
    // A result of 256 bytes or more gets none.
    r.check(back == plain, name + ": the token does not decrypt libcrypto's ciphertext");
  }
}

// Needs a type that digestOf knows, which operationRules has checked beforehand.
void digestRule(Context& c, Rule& r, Session& s, CK_MECHANISM_TYPE type) {
  const Module& m = c.m;
  const EVP_MD* md = digestOf(type);
  // 1000 bytes run over several hash blocks and end inside one, so chaining and final padding both
  // take part.
  const std::string msg = message(1000);
  Mechanism mech(type);
  if (!r.expectRv(m->C_DigestInit(s, &mech), CKR_OK, "C_DigestInit")) return;
  const std::string got = sizedCall(
      r, "C_Digest",
      [&](CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR o, CK_ULONG_PTR l) { return m->C_Digest(s, d, n, o, l); },
      msg);
  r.check(got == digest(md, msg),
          "C_Digest gives " + hexBytes(got) + ", libcrypto " + hexBytes(digest(md, msg)));
  if (!c.e.supports("C_DigestUpdate") || !c.e.supports("C_DigestFinal")) return;
  // The split into 333 and 667 bytes falls inside a block for the usual block sizes of 64 and 128
  // bytes.
  std::string a = msg.substr(0, 333), b = msg.substr(333);
  // EVP_MAX_MD_SIZE is the largest digest libcrypto makes, so no size query is needed before
  // C_DigestFinal.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  CK_ULONG n = out.size();
  if (r.expectRv(m->C_DigestInit(s, &mech), CKR_OK, "C_DigestInit") &&
      r.expectRv(m->C_DigestUpdate(s, in(a), a.size()), CKR_OK, "C_DigestUpdate") &&
      r.expectRv(m->C_DigestUpdate(s, in(b), b.size()), CKR_OK, "C_DigestUpdate") &&
      r.expectRv(m->C_DigestFinal(s, in(out), &n), CKR_OK, "C_DigestFinal")) {
    out.resize(n);
    r.check(out == digest(md, msg), "the multi-part digest differs from libcrypto's");
  }
}

// Runs two generations: an extractable key whose value can be read and tried against libcrypto,
// then a sensitive one whose value must stay hidden.
void generateRule(Context& c, Rule& r, Session& s, CK_MECHANISM_TYPE type) {
  const Module& m = c.m;
  if (type != CKM_AES_KEY_GEN)
    return r.fail("the suite has no exercise for generating with " + mechanismName(type));
  Mechanism gen(type);
  Template t;
  t.add(CKA_VALUE_LEN, CK_ULONG(32)).flag(CKA_TOKEN, false).flag(CKA_SENSITIVE, false);
  t.flag(CKA_EXTRACTABLE, true).flag(CKA_ENCRYPT, true).flag(CKA_DECRYPT, true);
  CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
  if (!r.expectRv(m->C_GenerateKey(s, &gen, t.data(), t.size(), &h), CKR_OK, "C_GenerateKey")) return;
  CK_RV rv;
  r.check(ulongAttribute(m, s, h, CKA_CLASS, rv) == CKO_SECRET_KEY,
          "the key's CKA_CLASS is not CKO_SECRET_KEY");
  r.check(ulongAttribute(m, s, h, CKA_KEY_TYPE, rv) == CKK_AES, "the key's CKA_KEY_TYPE is not CKK_AES");
  const std::string value = attribute(m, s, h, CKA_VALUE, rv);
  // A failed read gives the wrong size as well, so the return value is named in the message to
  // tell the two apart.
  if (!r.check(value.size() == 32,
               "CKA_VALUE has " + std::to_string(value.size()) + " bytes, asked for 32 (" + rvName(rv) + ")"))
    return;
  r.check(value != std::string(32, '\0'), "the generated key is all zero");
  // Shows that the handle and the value read from it are the same key. One 16-byte block in ECB
  // mode needs neither an IV nor padding, which keeps the comparison direct.
  if (c.e.exercises(CKM_AES_ECB, Op::Encrypt) && c.e.supports("C_EncryptInit")) {
    Mechanism ecb(CKM_AES_ECB);
    std::string block = message(16), out(16, '\0');
    CK_ULONG n = out.size();
    if (r.expectRv(m->C_EncryptInit(s, &ecb, h), CKR_OK, "C_EncryptInit") &&
        r.expectRv(m->C_Encrypt(s, in(block), block.size(), in(out), &n), CKR_OK, "C_Encrypt"))
      r.check(out == aes(true, CKM_AES_ECB, value, "", block),
              "the generated key encrypts unlike its CKA_VALUE");
  }
  // The same request marked sensitive keeps its value inside.
  Template sensitive;
  // CKA_EXTRACTABLE is left to the module's default, since the sensitive flag alone must be enough
  // to refuse the read.
  sensitive.add(CKA_VALUE_LEN, CK_ULONG(32)).flag(CKA_TOKEN, false).flag(CKA_SENSITIVE, true);
  if (r.expectRv(m->C_GenerateKey(s, &gen, sensitive.data(), sensitive.size(), &h), CKR_OK,
                 "C_GenerateKey(sensitive)")) {
    // The returned bytes are ignored; the return value left in rv is what gets judged.
    attribute(m, s, h, CKA_VALUE, rv);
    r.expectRv(rv, CKR_ATTRIBUTE_SENSITIVE, "reading CKA_VALUE of a sensitive generated key");
  }
}

void generatePairRule(Context& c, Rule& r, Session& s, CK_MECHANISM_TYPE type) {
  // ~0UL marks a mechanism the suite cannot generate with. Zero would not do as the marker,
  // because it is the value of CKK_RSA.
  const CK_KEY_TYPE keyType = type == CKM_RSA_PKCS_KEY_PAIR_GEN ? CKK_RSA
                              : type == CKM_EC_KEY_PAIR_GEN     ? CKK_EC
                                                                : ~0UL;
  if (keyType == ~0UL) return r.fail("the suite has no exercise for generating with " + mechanismName(type));
  CK_RV rv;
  auto pair = generateKeyPair(c, s, keyType, rv);
  // The order of the two checks matters: a failed call yields no pair, and a successful one can
  // still carry a null public key if its values could not be used.
  if (!r.expectRv(rv, CKR_OK, "C_GenerateKeyPair(" + mechanismName(type) + ")") ||
      !r.check(pair && pair->publicKey, "the generated public key makes no libcrypto key"))
    return;
  const Module& m = c.m;
  const CK_ATTRIBUTE_TYPE secret = keyType == CKK_RSA ? CKA_PRIVATE_EXPONENT : CKA_VALUE;
  // generateKeyPair asked for CKA_SENSITIVE true, so the secret must be refused even to the
  // session that made the key.
  attribute(m, s, pair->privateKey, secret, rv);
  r.expectRv(rv, CKR_ATTRIBUTE_SENSITIVE, "reading the generated private key's secret");
  if (keyType == CKK_RSA)
    r.check(EVP_PKEY_get_bits(pair->publicKey.get()) == 2048,
            "a " + std::to_string(EVP_PKEY_get_bits(pair->publicKey.get())) + "-bit modulus, asked for 2048");
  // The pair signs, and libcrypto accepts the signature under the public half.
  for (const auto& spec : kSignSpecs) {
    // Passes over rows for the other key type and those the expected file does not exercise. If
    // none is left, the pair is accepted without a trial signature.
    if (spec.key != keyType || !c.e.exercises(spec.mechanism, Op::Sign) || !c.e.supports("C_SignInit"))
      continue;
    std::string why;
    const std::string msg = message(100);
    const std::string tbs = signInput(spec, pair->publicKey.get(), msg);
    const std::string sig = signOnce(r, m, s, spec, pair->privateKey, tbs);
    if (!sig.empty())
      r.check(signatureValid(spec, pair->publicKey.get(), msg, tbs, sig, why),
              "the generated key's " + mechanismName(spec.mechanism) + " signature does not verify: " + why);
    // One working mechanism proves that the two halves belong together; the others have sign rules
    // of their own.
    break;
  }
}

void randomRule(Context& c) {
  const Module& m = c.m;
  c.report.rule("random", "C_GenerateRandom gives fresh bytes", [&](Rule& r) {
    if (!c.e.rng) return r.skip("rng is not expected");
    if (!c.needs(r, {"C_GenerateRandom"})) return;
    Session s(m, c.slot, false);
    if (!r.expectRv(s.openRv(), CKR_OK, "C_OpenSession")) return;
    // Both buffers start as zeros, so a module that reports success without writing leaves them
    // equal and fails the comparison.
    std::string a(32, '\0'), b(32, '\0');
    if (!r.expectRv(m->C_GenerateRandom(s, in(a), a.size()), CKR_OK, "C_GenerateRandom") ||
        !r.expectRv(m->C_GenerateRandom(s, in(b), b.size()), CKR_OK, "C_GenerateRandom"))
      return;
    r.check(a != b, "two draws of 32 bytes are equal");
    r.check(a != std::string(32, '\0'), "32 random bytes are all zero");
    if (c.e.supports("C_SeedRandom")) {
      std::string seed = randomBytes(16);
      // Called directly and not through expectRv, because two answers are acceptable: a token may
      // decline outside seed material.
      const CK_RV rv = m->C_SeedRandom(s, in(seed), seed.size());
      r.check(rv == CKR_OK || rv == CKR_RANDOM_SEED_NOT_SUPPORTED, "C_SeedRandom returned " + rvName(rv));
    }
  });
}

}  // namespace

std::string p256Params() { return std::string("\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10); }

PKey publicKeyOf(const Module& m, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, CK_KEY_TYPE type,
                 std::string& why) {
  // Two variables, because both reads happen within one call expression and a shared one would
  // keep just the last result. The message then reports each read.
  CK_RV rv1, rv2;
  PKey k;
  if (type == CKK_RSA)
    k = rsaPublicKey(attribute(m, s, key, CKA_MODULUS, rv1), attribute(m, s, key, CKA_PUBLIC_EXPONENT, rv2));
  else
    k = ecPublicKey(attribute(m, s, key, CKA_EC_PARAMS, rv1), attribute(m, s, key, CKA_EC_POINT, rv2));
  if (!k)
    why = std::string("the key's public values make no libcrypto key (") + rvName(rv1) + ", " + rvName(rv2) +
          ")";
  return k;
}

// Serves both generatePairRule and keyPairFor. It returns nothing when the module refuses, with
// the code in rv. On success publicKey may still be null, so callers must test it separately.
std::optional<KeyPair> generateKeyPair(Context& c, CK_SESSION_HANDLE s, CK_KEY_TYPE type, CK_RV& rv) {
  const Module& m = c.m;
  Mechanism gen(type == CKK_RSA ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN);
  Template pub, priv;
  pub.flag(CKA_TOKEN, false).flag(CKA_VERIFY, true);
  // Both halves are session objects, so the token's stored contents do not change. The private
  // half is sensitive, which generatePairRule later relies on.
  priv.flag(CKA_TOKEN, false).flag(CKA_PRIVATE, true).flag(CKA_SENSITIVE, true).flag(CKA_SIGN, true);
  if (type == CKK_RSA) {
    // The exponent is 65537, or 0x010001. The explicit length 3 is needed because the middle byte
    // is zero and would otherwise end the string after one byte.
    pub.add(CKA_MODULUS_BITS, CK_ULONG(2048)).add(CKA_PUBLIC_EXPONENT, std::string("\x01\x00\x01", 3));
    pub.flag(CKA_ENCRYPT, true);
    priv.flag(CKA_DECRYPT, true);
  } else {
    pub.add(CKA_EC_PARAMS, p256Params());
  }
  KeyPair pair;
  rv = m->C_GenerateKeyPair(s, &gen, pub.data(), pub.size(), priv.data(), priv.size(), &pair.publicObject,
                            &pair.privateKey);
  if (rv != CKR_OK) return std::nullopt;
  std::string why;
  pair.publicKey = publicKeyOf(m, s, pair.publicObject, type, why);
  pair.origin = std::string("a generated session ") + (type == CKK_RSA ? "RSA" : "EC") + " key pair";
  return pair;
}

// Prefers a key the expected file promises and generates a session pair only when none of this
// type is listed. A listed key that is missing gives an error and not a generated substitute, so
// the gap stays visible.
std::optional<KeyPair> keyPairFor(Context& c, CK_SESSION_HANDLE s, CK_KEY_TYPE type, std::string& why) {
  const Module& m = c.m;
  for (const auto& o : c.e.objects) {
    if (o.cls != CKO_PRIVATE_KEY || o.keyType != type) continue;
    CK_RV rv;
    const auto priv = findExpected(m, s, o, rv);
    if (priv.empty()) {
      why = o.describe() + " is not found (" + rvName(rv) + ")";
      return std::nullopt;
    }
    KeyPair pair;
    pair.privateKey = priv[0];
    pair.origin = "the token's key " + o.describe();
    // The public half is looked up with the private key's id but without its label, as the two
    // halves may be labelled differently.
    ObjectExpectation pubRef = o;
    pubRef.cls = CKO_PUBLIC_KEY;
    pubRef.label.clear();
    const auto pub = findExpected(m, s, pubRef, rv);
    if (!pub.empty()) pair.publicObject = pub[0];
    // With no public key object, the public values are read from the private key object instead.
    // publicObject is then left unset, which the verify and encrypt paths test for.
    pair.publicKey = publicKeyOf(m, s, pub.empty() ? priv[0] : pub[0], type, why);
    if (!pair.publicKey) return std::nullopt;
    return pair;
  }
  const CK_MECHANISM_TYPE gen = type == CKK_RSA ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN;
  // Generating here depends on the expected file, so a token that is not meant to generate pairs
  // is not judged on it by a signing rule.
  if (!c.e.exercises(gen, Op::GenerateKeyPair) || !c.e.supports("C_GenerateKeyPair")) {
    why = std::string("the token holds no ") + (type == CKK_RSA ? "RSA" : "EC") + " key and " +
          mechanismName(gen) + " is not exercised";
    return std::nullopt;
  }
  CK_RV rv;
  auto pair = generateKeyPair(c, s, type, rv);
  // rv can be CKR_OK in this message: the pair was generated, but its public values made no
  // libcrypto key.
  if (!pair || !pair->publicKey) why = "generating a session key pair failed (" + rvName(rv) + ")";
  return pair && pair->publicKey ? std::move(pair) : std::nullopt;
}

// Takes the first mechanism in the expected file's order that can sign with a listed private key.
// The result holds the key's description and not its handle, so each user can look the key up in a
// session of its own.
std::optional<SharedSigner> sharedSigner(Context& c, CK_SESSION_HANDLE s) {
  if (!c.e.supports("C_SignInit") || !c.e.supports("C_Sign")) return std::nullopt;
  for (const auto& want : c.e.mechanisms) {
    const SignSpec* spec = specFor(kSignSpecs, want.type);
    // Raw blocks are left out, so the shared signer works with a mechanism that covers a message
    // or its digest.
    if (!spec || !want.ops.count(Op::Sign) || spec->input == Input::RawBlock) continue;
    for (const auto& o : c.e.objects) {
      if (o.cls != CKO_PRIVATE_KEY || o.keyType != spec->key) continue;
      std::string why;
      auto pair = keyPairFor(c, s, spec->key, why);
      // The first candidate decides: if its key cannot be used, no other mechanism is tried.
      if (!pair) return std::nullopt;
      SharedSigner signer;
      signer.mechanism = want.type;
      signer.key = o;
      signer.publicKey = std::move(pair->publicKey);
      return signer;
    }
  }
  return std::nullopt;
}

CK_RV SharedSigner::init(const Module& m, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE privateKey) const {
  // The lookup cannot give null for a signer made by sharedSigner, which stores only mechanisms
  // found in this table. A signer filled in by hand would have to keep to that.
  const SignSpec& spec = *specFor(kSignSpecs, mechanism);
  Mechanism mech(spec.mechanism, spec.hash, spec.padding);
  return m->C_SignInit(s, &mech, privateKey);
}

// Expects init to have succeeded on the same session. valid and why are touched only when C_Sign
// returns CKR_OK, so check the return value before reading them.
CK_RV SharedSigner::sign(const Module& m, CK_SESSION_HANDLE s, bool& valid, std::string& why) const {
  const SignSpec& spec = *specFor(kSignSpecs, mechanism);
  const std::string msg = message(64);
  std::string tbs = signInput(spec, publicKey.get(), msg);
  // A fixed buffer replaces the size query, so one call completes the operation. 1024 bytes hold
  // an RSA signature of up to 8192 bits.
  std::string sig(1024, '\0');
  CK_ULONG len = sig.size();
  const CK_RV rv = m->C_Sign(s, in(tbs), tbs.size(), in(sig), &len);
  if (rv != CKR_OK) return rv;
  // The length comes from the module, so it is capped at the buffer's size. A claim of 2000 leaves
  // 1024 bytes, which then go to verification.
  sig.resize(std::min<CK_ULONG>(len, sig.size()));
  valid = signatureValid(spec, publicKey.get(), msg, tbs, sig, why);
  return rv;
}

void operationRules(Context& c) {
  randomRule(c);
  const Module& m = c.m;
  for (const auto& want : c.e.mechanisms) {
    // Each pair of mechanism and operation becomes a rule of its own, with an id such as
    // "sign/CKM_..." built from opName, so one failure does not hide the results of the others.
    for (Op op : want.ops) {
      const std::string id = std::string(opName(op)) + "/" + mechanismName(want.type);
      const std::string title = std::string(opName(op)) + " with " + mechanismName(want.type);
      c.report.rule(id, title, [&](Rule& r) {
        // This first switch settles whether the rule can run at all, before a session is opened.
        // The second one does the work and counts on the table lookups made here.
        switch (op) {
          case Op::Sign:
          case Op::Verify: {
            // Verification needs a signature of known worth: the token's, checked by libcrypto first.
            const bool verify = op == Op::Verify;
            if (verify ? !c.needs(r, {"C_VerifyInit", "C_Verify", "C_SignInit", "C_Sign"})
                       : !c.needs(r, {"C_SignInit", "C_Sign"}))
              return;
            const SignSpec* spec = specFor(kSignSpecs, want.type);
            if (!spec)
              return r.fail("the suite has no exercise for signing with " + mechanismName(want.type));
            break;
          }
          case Op::Encrypt:
          case Op::Decrypt:
            if (op == Op::Encrypt ? !c.needs(r, {"C_EncryptInit", "C_Encrypt"})
                                  : !c.needs(r, {"C_DecryptInit", "C_Decrypt"}))
              return;
            // A missing mechanism is a failure and not a skip: the expected file asks for it, and
            // passing over it would hide that it went untested.
            if (!specFor(kCipherSpecs, want.type))
              return r.fail("the suite has no exercise for ciphers with " + mechanismName(want.type));
            break;
          case Op::Digest:
            if (!c.needs(r, {"C_DigestInit", "C_Digest"})) return;
            if (!digestOf(want.type))
              return r.fail("the suite has no exercise for " + mechanismName(want.type));
            break;
          case Op::Generate:
            if (!c.needs(r, {"C_GenerateKey"})) return;
            break;
          case Op::GenerateKeyPair:
            if (!c.needs(r, {"C_GenerateKeyPair"})) return;
            break;
        }
        // A new session for each rule, so an operation left active by a failed step cannot disturb
        // the next rule.
        Session s(m, c.slot, true);
        if (!r.expectRv(s.openRv(), CKR_OK, "C_OpenSession")) return;
        const bool loggedIn = !c.o.pin.empty() && login(m, s, CKU_USER, c.o.pin) == CKR_OK;
        // Only operations that use keys insist on the login, and only if the expected file says
        // one is required. Digests and key generation go ahead without it and let the module
        // answer.
        if (op == Op::Sign || op == Op::Verify || op == Op::Decrypt || op == Op::Encrypt)
          if (!loggedIn && c.e.loginRequired) return r.fail("the user cannot log in");
        switch (op) {
          case Op::Sign:
          case Op::Verify:
            signRule(c, r, s, *specFor(kSignSpecs, want.type), op == Op::Verify);
            break;
          case Op::Encrypt:
          case Op::Decrypt:
            cipherRule(c, r, s, *specFor(kCipherSpecs, want.type), op == Op::Encrypt);
            break;
          case Op::Digest:
            digestRule(c, r, s, want.type);
            break;
          case Op::Generate:
            generateRule(c, r, s, want.type);
            break;
          case Op::GenerateKeyPair:
            generatePairRule(c, r, s, want.type);
            break;
        }
        // The login is shared by all of the application's sessions, so it is dropped here for the
        // next rule to start logged out. Early returns inside the rule functions come back to the
        // switch and still reach this line.
        if (loggedIn) m->C_Logout(s);
      });
    }
  }
}

}  // namespace p11suite
