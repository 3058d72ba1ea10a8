// Block and stream ciphers in the host over the module's software primitives.
#pragma once

#include <memory>

#include "contexts.h"
#include "softcrypto/block_cipher.h"
#include "softcrypto/rc4.h"

namespace hidp11 {

// ECB, CBC and CBC-PAD of a block cipher with the PKCS#11 multi-part discipline.
class soft_block_ctx : public pkcs11_key_ctx {
 public:
  // Leaves cipher_ empty. The constructor of the derived class has to fill it, because setup()
  // uses it without a check. The block size is in bytes.
  soft_block_ctx(const CK_MECHANISM& m, object_ptr key, pkcs11_token& t, size_t block);
  ~soft_block_ctx() override;

  // Both directions share one setup, since the direction is given to the cipher with each crypt
  // call. A new init rekeys and drops any input still buffered.
  CK_RV encrypt_init() override { return setup(); }
  CK_RV decrypt_init() override { return setup(); }
  CK_RV encrypt_update(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) override;
  CK_RV encrypt_final(uint8_t* out, CK_ULONG* outLen) override;
  CK_RV encrypt_single(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) override;
  CK_RV decrypt_update(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) override;
  CK_RV decrypt_final(uint8_t* out, CK_ULONG* outLen) override;
  CK_RV decrypt_single(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) override;
  CK_RV generate_key() override;

 protected:
  enum class mode { ecb, cbc, cbc_pad };
  // Keys the cipher from the key value and reads the IV for CBC; the mode is known by then.
  virtual CK_RV set_key(const uint8_t* value, size_t length) = 0;
  // Runs before set_key and has to set mode_ and check whatever mechanism parameters set_key goes
  // on to read.
  virtual CK_RV take_mode() = 0;
  // Runs after set_key. The default takes the whole mechanism parameter as the IV; a cipher with a
  // structured parameter overrides it.
  virtual CK_RV take_iv();
  // The mode of the mechanism among the cipher's three.
  CK_RV pick_mode(CK_MECHANISM_TYPE ecb, CK_MECHANISM_TYPE cbc, CK_MECHANISM_TYPE cbc_pad);
  CK_RV crypt(softcrypto::Direction d, const uint8_t* in, uint8_t* out, size_t length);
  // Protected helpers, so that a cipher offers wrapping only where its class overrides wrap_key
  // and unwrap_key to call them.
  CK_RV wrap_with(const pkcs11_object& key, uint8_t* out, CK_ULONG* outLen);
  CK_RV unwrap_with(const uint8_t* in, CK_ULONG n, pkcs11_object& key);

  // May be null: init then fails with an error from the key lookup, and generate_key with a
  // general error. The value is looked up again at each init.
  object_ptr key_;
  // Held by reference, so the token has to outlive the context.
  pkcs11_token& token_;
  size_t block_;
  // Meaningful only once take_mode has succeeded; ECB until then.
  mode mode_ = mode::ecb;
  bool pad_block_back_ = true;  // CBC-PAD decryption keeps the last block for the padding check
  std::unique_ptr<softcrypto::BlockCipher> cipher_;
  // Input not yet processed. Between encrypt updates it is less than a block; in CBC-PAD
  // decryption it can reach two blocks less one byte, 31 for AES.
  data_buffer buffer_;

 private:
  CK_RV setup();
};

// Accepts key values of 16, 24 or 32 bytes and offers all three modes as well as wrapping.
class pkcs11_soft_aes_ctx : public soft_block_ctx {
 public:
  pkcs11_soft_aes_ctx(const CK_MECHANISM& m, object_ptr key, pkcs11_token& t);
  CK_RV wrap_key(const pkcs11_object& key, uint8_t* out, CK_ULONG* outLen) override {
    return wrap_with(key, out, outLen);
  }
  CK_RV unwrap_key(const uint8_t* in, CK_ULONG n, pkcs11_object& key) override {
    return unwrap_with(in, n, key);
  }

 protected:
  CK_RV set_key(const uint8_t* value, size_t length) override;
  CK_RV take_mode() override;
};

// Has the three modes but no wrapping overrides, so those calls keep the behaviour of the base
// class.
class pkcs11_soft_des_ctx : public soft_block_ctx {
 public:
  pkcs11_soft_des_ctx(const CK_MECHANISM& m, object_ptr key, pkcs11_token& t);

 protected:
  CK_RV set_key(const uint8_t* value, size_t length) override;
  CK_RV take_mode() override;
};

// Shares the DES block size and takes 16 or 24 key bytes.
class pkcs11_soft_des3_ctx : public soft_block_ctx {
 public:
  pkcs11_soft_des3_ctx(const CK_MECHANISM& m, object_ptr key, pkcs11_token& t);
  CK_RV wrap_key(const pkcs11_object& key, uint8_t* out, CK_ULONG* outLen) override {
    return wrap_with(key, out, outLen);
  }
  CK_RV unwrap_key(const uint8_t* in, CK_ULONG n, pkcs11_object& key) override {
    return unwrap_with(in, n, key);
  }

 protected:
  CK_RV set_key(const uint8_t* value, size_t length) override;
  CK_RV take_mode() override;
};

// Offers ECB and CBC only; a padded mechanism is refused by take_mode. The effective key bits
// travel in the mechanism parameter, so they are known before the key is set.
class pkcs11_soft_rc2_ctx : public soft_block_ctx {
 public:
  pkcs11_soft_rc2_ctx(const CK_MECHANISM& m, object_ptr key, pkcs11_token& t);
  CK_RV encrypt_single(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) override;

 protected:
  CK_RV set_key(const uint8_t* value, size_t length) override;
  CK_RV take_mode() override;
  CK_RV take_iv() override { return CKR_OK; }  // set with the key, from the RC2 parameters

 private:
  // At most 1024. Written by take_mode at each init and read by set_key.
  int effective_bits_ = 0;
};

// A stream cipher: output is as long as input and nothing needs buffering. Encryption and
// decryption are the same operation, so both sets of calls lead to the same private methods.
class pkcs11_soft_rc4_ctx : public pkcs11_key_ctx {
 public:
  pkcs11_soft_rc4_ctx(const CK_MECHANISM& m, object_ptr key, pkcs11_token& t)
      : pkcs11_key_ctx(m), key_(std::move(key)), token_(t) {}
  CK_RV encrypt_init() override { return setup(); }
  CK_RV decrypt_init() override { return setup(); }
  CK_RV encrypt_update(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) override {
    return update(in, n, out, outLen);
  }
  CK_RV decrypt_update(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) override {
    return update(in, n, out, outLen);
  }
  CK_RV encrypt_final(uint8_t* out, CK_ULONG* outLen) override { return final(out, outLen); }
  CK_RV decrypt_final(uint8_t* out, CK_ULONG* outLen) override { return final(out, outLen); }
  CK_RV encrypt_single(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) override {
    return single(in, n, out, outLen);
  }
  CK_RV decrypt_single(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) override {
    return single(in, n, out, outLen);
  }
  CK_RV generate_key() override;

 private:
  CK_RV setup();
  CK_RV update(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen);
  CK_RV final(uint8_t* out, CK_ULONG* outLen);
  CK_RV single(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen);
  // Shared by update and single. It neither calls check() nor ends the operation; that is left to
  // its callers.
  CK_RV apply(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen);

  object_ptr key_;
  pkcs11_token& token_;
  // The keystream position carries over from one update to the next, so data must arrive in order.
  // Only a new init sets it back.
  softcrypto::Rc4State state_;
};

// Random key bytes for a host cipher key template: CKA_VALUE_LEN of them, at most 256.
CK_RV generate_host_key(pkcs11_token& t, pkcs11_object& key);

}  // namespace hidp11
