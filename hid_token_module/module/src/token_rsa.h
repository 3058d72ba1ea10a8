// RSA keys held in the token: the handler that sends the token's RSA commands and the contexts over it.
#pragma once

#include <openssl/evp.h>

#include <memory>

#include "contexts.h"
#include "container.h"

namespace hidp11 {

// Keeps no key or data between calls: each operation is given its key object and works through the
// token it was made for.
class pkcs11_token_rsa_handler {
 public:
  explicit pkcs11_token_rsa_handler(pkcs11_token& t) : token_(t) {}

  static CK_ULONG modulus_length(const pkcs11_object& key);
  // 1 for a signature key, 0 for an exchange key.
  static uint8_t token_spec_of(const pkcs11_object& key);

  CK_RV sign_on_token(const pkcs11_object& key, uint32_t hash, const uint8_t* data, CK_ULONG n, uint8_t* out,
                      CK_ULONG* outLen);
  CK_RV verify_on_token(const pkcs11_object& key, uint32_t hash, const uint8_t* data, CK_ULONG n,
                        const uint8_t* sig, CK_ULONG sigLen);
  // In place: the result replaces the k input bytes.
  CK_RV public_operation(const pkcs11_object& key, uint8_t* buffer, CK_ULONG n);
  // Has no output parameter: like public_operation, it leaves its result in the buffer, so a
  // caller that still needs the input copies it first.
  CK_RV private_operation(const pkcs11_object& key, uint8_t* buffer, CK_ULONG n);
  CK_RV encrypt_pkcs1(const pkcs11_object& key, const uint8_t* data, CK_ULONG n, uint8_t* out,
                      CK_ULONG* outLen);
  CK_RV decrypt_pkcs1(const pkcs11_object& key, const uint8_t* data, CK_ULONG n, uint8_t* out,
                      CK_ULONG* outLen);
  CK_RV wrap_secret_key(const pkcs11_object& wrapping, const pkcs11_object& key, uint8_t* out,
                        CK_ULONG* outLen);
  CK_RV generate_pair_on_token(pkcs11_object& pub, pkcs11_object& priv);

 private:
  CK_RV open(const pkcs11_object& key, skapi::HCONTAINER& h);
  // A reference, not an owner: the token must outlive the handler and so each context that
  // contains one.
  pkcs11_token& token_;
};

// What the six token RSA classes share: the key, the handler, the collected data and the key-class
// checks of their inits. Encryption and decryption steps they lack answer CKR_MECHANISM_INVALID.
class token_rsa_ctx : public pkcs11_key_ctx {
 public:
  // limited is true for the PKCS and raw contexts and false for digest_rsa_ctx and the classes
  // built on it, the X9.31 ones included.
  token_rsa_ctx(const CK_MECHANISM& m, object_ptr key, pkcs11_token& t, bool limited)
      : pkcs11_key_ctx(m), key_(std::move(key)), rsa_(t), limited_(limited) {}
  ~token_rsa_ctx() override { buffer_.reset(); }

  // Checks the key class and starts without touching buffer_, as encryption takes its data in one
  // call and collects none.
  CK_RV encrypt_init() override {
    CK_RV rv = require(CKO_PUBLIC_KEY);
    return rv == CKR_OK ? start() : rv;
  }
  CK_RV decrypt_init() override {
    CK_RV rv = require(CKO_PRIVATE_KEY);
    return rv == CKR_OK ? start() : rv;
  }
  // No class below replaces the update and final steps of encryption and decryption, so these
  // refusals hold for them all. The single-part steps are replaced by the PKCS and raw contexts.
  CK_RV encrypt_update(const uint8_t*, CK_ULONG, uint8_t*, CK_ULONG*) override {
    return CKR_MECHANISM_INVALID;
  }
  CK_RV encrypt_final(uint8_t*, CK_ULONG*) override { return CKR_MECHANISM_INVALID; }
  CK_RV encrypt_single(const uint8_t*, CK_ULONG, uint8_t*, CK_ULONG*) override {
    return CKR_MECHANISM_INVALID;
  }
  CK_RV decrypt_update(const uint8_t*, CK_ULONG, uint8_t*, CK_ULONG*) override {
    return CKR_MECHANISM_INVALID;
  }
  CK_RV decrypt_final(uint8_t*, CK_ULONG*) override { return CKR_MECHANISM_INVALID; }
  CK_RV decrypt_single(const uint8_t*, CK_ULONG, uint8_t*, CK_ULONG*) override {
    return CKR_MECHANISM_INVALID;
  }
  // A refusal by default: a class that can generate pairs overrides this and calls generate.
  CK_RV generate_key_pair(pkcs11_object&, pkcs11_object&) override { return CKR_MECHANISM_INVALID; }
  CK_RV wrap_key(const pkcs11_object&, uint8_t*, CK_ULONG*) override { return CKR_MECHANISM_INVALID; }
  CK_RV unwrap_key(const uint8_t*, CK_ULONG, pkcs11_object&) override { return CKR_MECHANISM_INVALID; }

  // Signing needs the private key and verifying the public one. Both go through the virtual begin,
  // so a derived class changes how a signature starts by replacing that one method.
  CK_RV sign_init() override { return begin(CKO_PRIVATE_KEY); }
  CK_RV verify_init() override { return begin(CKO_PUBLIC_KEY); }
  // Signing and verifying collect their data the same way; a derived class replaces append to
  // digest it instead.
  CK_RV sign_update(const uint8_t* in, CK_ULONG n) override { return append(in, n); }
  CK_RV verify_update(const uint8_t* in, CK_ULONG n) override { return append(in, n); }
  // Goes through the base class's sign_by_parts, so the classes below supply only sign_final and
  // no separate single-part path. verify_single does the same with verify_final.
  CK_RV sign_single(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) override {
    return sign_by_parts(in, n, out, outLen);
  }
  CK_RV verify_single(const uint8_t* in, CK_ULONG n, const uint8_t* sig, CK_ULONG sigLen) override {
    return verify_by_parts(in, n, sig, sigLen);
  }

 protected:
  CK_RV require(CK_OBJECT_CLASS cls) const;
  virtual CK_RV begin(CK_OBJECT_CLASS cls) {
    // The class is checked first, so a wrong key leaves the collected data and the state as they
    // were.
    if (CK_RV rv = require(cls); rv != CKR_OK) return rv;
    // Data left from an earlier, unfinished signature must not become part of this one.
    buffer_.reset();
    return start();
  }
  virtual CK_RV append(const uint8_t* in, CK_ULONG n);
  // Protected, so a pair can be generated only through the classes that choose to offer it.
  CK_RV generate(pkcs11_object& pub, pkcs11_object& priv) { return rsa_.generate_pair_on_token(pub, priv); }

  object_ptr key_;
  pkcs11_token_rsa_handler rsa_;
  // What append has collected since begin. It stays unused where the data goes straight into a
  // digest.
  data_buffer buffer_;
  bool limited_;
};

// The widest of the contexts: besides signatures it offers single-part encryption, key pairs and
// key wrapping. Its inits are the inherited ones, with their key-class checks.
class pkcs11_hardware_rsa_pkcs_ctx : public token_rsa_ctx {
 public:
  pkcs11_hardware_rsa_pkcs_ctx(const CK_MECHANISM& m, object_ptr key, pkcs11_token& t)
      : token_rsa_ctx(m, std::move(key), t, true) {}
  CK_RV encrypt_single(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) override;
  CK_RV decrypt_single(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) override;
  CK_RV sign_final(uint8_t* out, CK_ULONG* outLen) override;
  CK_RV verify_final(const uint8_t* sig, CK_ULONG sigLen) override;
  CK_RV generate_key_pair(pkcs11_object& pub, pkcs11_object& priv) override { return generate(pub, priv); }
  CK_RV wrap_key(const pkcs11_object& key, uint8_t* out, CK_ULONG* outLen) override;
  CK_RV unwrap_key(const uint8_t* in, CK_ULONG n, pkcs11_object& key) override;
};

// Encryption and decryption share crypt and differ only in its first argument. decrypt_init is
// still the inherited one, so decryption needs a private key although signing here checks no
// class.
class pkcs11_hardware_rsa_raw_ctx : public token_rsa_ctx {
 public:
  pkcs11_hardware_rsa_raw_ctx(const CK_MECHANISM& m, object_ptr key, pkcs11_token& t)
      : token_rsa_ctx(m, std::move(key), t, true) {}
  CK_RV encrypt_init() override;
  CK_RV encrypt_single(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) override {
    return crypt(true, in, n, out, outLen);
  }
  CK_RV decrypt_single(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) override {
    return crypt(false, in, n, out, outLen);
  }
  CK_RV sign_final(uint8_t* out, CK_ULONG* outLen) override;
  CK_RV verify_final(const uint8_t* sig, CK_ULONG sigLen) override;
  // These three answer CKR_FUNCTION_NOT_SUPPORTED where the base class would say
  // CKR_MECHANISM_INVALID, so a host can see that the mechanism is known but the operation is not
  // offered.
  CK_RV generate_key_pair(pkcs11_object&, pkcs11_object&) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  CK_RV wrap_key(const pkcs11_object&, uint8_t*, CK_ULONG*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  CK_RV unwrap_key(const uint8_t*, CK_ULONG, pkcs11_object&) override { return CKR_FUNCTION_NOT_SUPPORTED; }

 protected:
  // Raw signing and verification check no key class.
  CK_RV begin(CK_OBJECT_CLASS) override {
    buffer_.reset();
    return start();
  }

 private:
  // pub chooses the key operation: true from encrypt_single for the public one, false from
  // decrypt_single for the private one.
  CK_RV crypt(bool pub, const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen);
};

// EVP_MD_CTX is opaque and allocated by OpenSSL, so unique_ptr's ordinary delete cannot release
// it.
struct md_ctx_free {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using digest_ptr = std::unique_ptr<EVP_MD_CTX, md_ctx_free>;

// The digest of a mechanism and the token's hash code for it; null and 0 for a mechanism without one.
const EVP_MD* digest_of(CK_MECHANISM_TYPE type, uint32_t* token_code, uint8_t* x931_id);

// A running digest in front of the token's signature.
class digest_rsa_ctx : public token_rsa_ctx {
 public:
  digest_rsa_ctx(const CK_MECHANISM& m, object_ptr key, pkcs11_token& t)
      : token_rsa_ctx(m, std::move(key), t, false) {
    // Done in the body, not as md_'s initialiser: md_ is declared before hash_code_ and hash_id_,
    // whose own "= 0" would then run later and wipe the values written through the pointers.
    md_ = digest_of(m.mechanism, &hash_code_, &hash_id_);
  }

 protected:
  // Keeps the key-class check of the base but starts a digest in place of an empty buffer_.
  CK_RV begin(CK_OBJECT_CLASS cls) override {
    if (CK_RV rv = require(cls); rv != CKR_OK) return rv;
    return start_digest();
  }
  // Each part goes into the digest at once, so the length of the message does not matter to memory
  // use.
  CK_RV append(const uint8_t* in, CK_ULONG n) override { return feed(in, n); }
  CK_RV start_digest();
  CK_RV feed(const uint8_t* in, CK_ULONG n);
  CK_RV value(uint8_t* out, unsigned& length);

  const EVP_MD* md_ = nullptr;
  // Owned here, so a digest abandoned before its final step is freed with the context.
  digest_ptr digest_;
  uint32_t hash_code_ = 0;
  uint8_t hash_id_ = 0;
};

// One class serves several digests, because the constructor picks the digest by mechanism and not
// by class.
class pkcs11_hardware_shaxrsa_pkcs_ctx : public digest_rsa_ctx {
 public:
  using digest_rsa_ctx::digest_rsa_ctx;
  CK_RV sign_final(uint8_t* out, CK_ULONG* outLen) override;
  CK_RV verify_final(const uint8_t* sig, CK_ULONG sigLen) override;
};

// Adds no code: the MD5 digest follows from the mechanism given to the inherited constructor.
class pkcs11_hardware_md5rsa_pkcs_ctx : public pkcs11_hardware_shaxrsa_pkcs_ctx {
 public:
  using pkcs11_hardware_shaxrsa_pkcs_ctx::pkcs11_hardware_shaxrsa_pkcs_ctx;
};

// X9.31 signatures: the data as it is (CKM_RSA_X9_31) or its digest and hash identifier.
class x931_ctx : public digest_rsa_ctx {
 public:
  // hashed is fixed for the context's life, so begin and append always choose the same path.
  x931_ctx(const CK_MECHANISM& m, object_ptr key, pkcs11_token& t, bool hashed)
      : digest_rsa_ctx(m, std::move(key), t), hashed_(hashed) {}
  CK_RV sign_final(uint8_t* out, CK_ULONG* outLen) override;
  CK_RV verify_final(const uint8_t* sig, CK_ULONG sigLen) override;
  CK_RV generate_key_pair(pkcs11_object& pub, pkcs11_object& priv) override { return generate(pub, priv); }

 protected:
  CK_RV begin(CK_OBJECT_CLASS cls) override {
    if (hashed_) return digest_rsa_ctx::begin(cls);
    // Named explicitly to pass over digest_rsa_ctx::begin: a mechanism without a digest has a null
    // md_, and there is nothing to start.
    return token_rsa_ctx::begin(cls);
  }
  CK_RV append(const uint8_t* in, CK_ULONG n) override {
    // Must match the choice made in begin: hashed data goes to the running digest, unhashed data
    // to buffer_, which begin has emptied.
    return hashed_ ? feed(in, n) : token_rsa_ctx::append(in, n);
  }

 private:
  CK_RV value_to_sign(bytes& v);
  bool hashed_;
};

// Signs the data as given, so it collects in buffer_ through the base class's begin and append.
class pkcs11_hardware_rsa_x931_ctx : public x931_ctx {
 public:
  pkcs11_hardware_rsa_x931_ctx(const CK_MECHANISM& m, object_ptr key, pkcs11_token& t)
      : x931_ctx(m, std::move(key), t, false) {}
};

// The same mechanism family with the digest in front; the constructor's true is all that differs
// from the class above.
class pkcs11_hardware_rsa_sha_x931_ctx : public x931_ctx {
 public:
  pkcs11_hardware_rsa_sha_x931_ctx(const CK_MECHANISM& m, object_ptr key, pkcs11_token& t)
      : x931_ctx(m, std::move(key), t, true) {}
};

}  // namespace hidp11
