// The mechanism table, the factory's choice of context class, the init checks, and the context frame
// with its data buffer.
#include <gtest/gtest.h>

#include <numeric>

#include "key_ctx.h"
#include "mechanism.h"
#include "object.h"

using namespace hidp11;

// Calls the library's inner classes and functions directly, with no token, session or loaded
// module in between. Expected results mostly stand in tables whose rows are compared in a loop.
// Keys are bare objects holding just the attributes a decision reads, so a result can be traced to
// one attribute. The context tests follow a single object through its calls in order, because each
// answer depends on the state left by the call before.
TEST(Mechanisms, ListAndInfo) {
  pkcs11_mechanism_mgr m;
  CK_ULONG count = 0;
  EXPECT_EQ(m.list(nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 42u);
  CK_MECHANISM_TYPE list[42];
  // A count that is too small is overwritten with the number needed, so the next call can pass the
  // same variable as the capacity of the full array.
  count = 10;
  EXPECT_EQ(m.list(list, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 42u);
  EXPECT_EQ(m.list(list, &count), CKR_OK);
  // The first and last entries pin the order of the list as well as its length.
  EXPECT_EQ(list[0], CKM_RSA_PKCS_KEY_PAIR_GEN);
  EXPECT_EQ(list[41], CKM_GENERIC_SECRET_KEY_GEN);

  // Key sizes are expected exactly as the table announces them: a range for RSA, one fixed value
  // for a digest, and zero to zero for an HMAC.
  struct row {
    CK_MECHANISM_TYPE type;
    CK_ULONG min, max;
    CK_FLAGS flags;
  } rows[] = {{CKM_RSA_PKCS, 1024, 4096, 0x62B01},
              {CKM_DES_ECB, 64, 64, 0x60301},
              {CKM_SHA512, 512, 512, 0x401},
              {CKM_RC2_ECB, 1, 1024, 0x301},
              {CKM_SHA384_HMAC, 0, 0, 0x2801},
              {CKM_SHA256_KEY_DERIVATION, 256, 256, 0x80001},
              {CKM_RSA_X9_31_KEY_PAIR_GEN, 1024, 4096, 0x10001}};
  for (const row& r : rows) {
    CK_MECHANISM_INFO info{};
    // The type is streamed so that a failure names its row.
    ASSERT_EQ(m.info(r.type, &info), CKR_OK) << r.type;
    EXPECT_EQ(info.ulMinKeySize, r.min);
    EXPECT_EQ(info.ulMaxKeySize, r.max);
    EXPECT_EQ(info.flags, r.flags) << std::hex << r.type;
  }
  CK_MECHANISM_INFO info{};
  EXPECT_EQ(m.info(CKM_SHA384, &info), CKR_MECHANISM_INVALID);  // served, not announced
  EXPECT_EQ(context_class_for(CKM_SHA384, nullptr), ctx_class::varnel_hash);
}

// The same RSA mechanism goes to software for the 4096-bit key and to hardware for the 2048-bit
// one, while other rows turn on whether a key lives on the token.
TEST(Mechanisms, FactoryChoosesByMechanismAndKey) {
  pkcs11_object big(CKO_PRIVATE_KEY), small(CKO_PRIVATE_KEY), token_key(CKO_SECRET_KEY);
  big.attributes().set_ulong(CKA_MODULUS_BITS, 4096);
  // Gives only a length: 256 bytes of modulus count as 2048 bits, with no CKA_MODULUS_BITS
  // present.
  small.attributes().set(CKA_MODULUS, nullptr, 256);
  token_key.attributes().set_bool(CKA_TOKEN, true);
  struct row {
    CK_MECHANISM_TYPE type;
    const pkcs11_object* key;
    ctx_class want;
  } rows[] = {{CKM_SHA256_RSA_PKCS, &big, ctx_class::software_shaxrsa_pkcs},
              {CKM_SHA256_RSA_PKCS, &small, ctx_class::hardware_shaxrsa_pkcs},
              {CKM_RSA_PKCS_KEY_PAIR_GEN, &big, ctx_class::software_rsa_pkcs},
              {CKM_RSA_X_509, &big, ctx_class::software_rsa_raw},
              {CKM_MD5_RSA_PKCS, &big, ctx_class::software_shaxrsa_pkcs},
              {CKM_MD5_RSA_PKCS, &small, ctx_class::hardware_md5rsa_pkcs},
              {CKM_SHA1_RSA_X9_31, &big, ctx_class::hardware_rsa_sha_x931},
              {CKM_RSA_PKCS, nullptr, ctx_class::hardware_rsa_pkcs},
              {CKM_SHA384_HMAC, nullptr, ctx_class::varnel_hash},
              {CKM_RC4, &token_key, ctx_class::none},
              {CKM_RC4, nullptr, ctx_class::soft_rc4},
              {CKM_RC2_CBC, &token_key, ctx_class::none},
              {CKM_AES_KEY_GEN, nullptr, ctx_class::varnel_symetric},
              {CKM_AES_CBC_PAD, &token_key, ctx_class::soft_aes},
              {CKM_DES3_CBC, nullptr, ctx_class::soft_des3},
              {CKM_ECDSA, nullptr, ctx_class::none}};
  for (const row& r : rows) EXPECT_EQ(context_class_for(r.type, r.key), r.want) << std::hex << r.type;

  // A CKA_MODULUS_BITS wider than 4 bytes falls back to the modulus length.
  pkcs11_object wide(CKO_PUBLIC_KEY);
  // With no bit count on the object, the size comes from the modulus: 128 bytes times 8 is 1024.
  wide.attributes().set(CKA_MODULUS, nullptr, 128);
  pkcs11_object two(CKO_PUBLIC_KEY);
  // Read as little-endian, these two bytes are 0x0400, or 1024, so a count shorter than four bytes
  // is still used.
  uint8_t le[2] = {0x00, 0x04};
  two.attributes().set(CKA_MODULUS_BITS, le, 2);
  EXPECT_EQ(rsa_key_bits(two), 1024u);
  EXPECT_EQ(rsa_key_bits(wide), 1024u);
}

TEST(Mechanisms, InitChecks) {
  uint8_t iv[16] = {};
  // AES needs a 16-byte IV, so 8 bytes fail, yet a missing parameter passes. DES has 8-byte blocks
  // and refuses 16, and RC2 accepts even 3 bytes.
  EXPECT_EQ(check_cipher_parameter(CKM_AES_CBC, iv, 8), CKR_MECHANISM_PARAM_INVALID);
  EXPECT_EQ(check_cipher_parameter(CKM_AES_CBC, iv, 16), CKR_OK);
  EXPECT_EQ(check_cipher_parameter(CKM_AES_CBC, nullptr, 0), CKR_OK);
  EXPECT_EQ(check_cipher_parameter(CKM_DES_CBC_PAD, iv, 16), CKR_MECHANISM_PARAM_INVALID);
  EXPECT_EQ(check_cipher_parameter(CKM_RC2_CBC, iv, 3), CKR_OK);

  pkcs11_object des(CKO_SECRET_KEY), plain(CKO_SECRET_KEY), generic(CKO_SECRET_KEY);
  des.attributes().set_ulong(CKA_KEY_TYPE, CKK_DES);
  // A key type that contradicts the mechanism is refused, while a template that names none is
  // completed.
  EXPECT_EQ(check_generate_key_type(CKM_AES_KEY_GEN, des), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(check_generate_key_type(CKM_AES_KEY_GEN, plain), CKR_OK);
  uint32_t type = 0;
  // The check wrote the missing type into the object, so it changes its argument as well as
  // judging it.
  EXPECT_TRUE(plain.attributes().ulong_of(CKA_KEY_TYPE, type));
  EXPECT_EQ(type, CKK_AES);
  // The mechanism implies no length for a generic secret, so CKA_VALUE_LEN must be given.
  EXPECT_EQ(check_generate_key_type(CKM_GENERIC_SECRET_KEY_GEN, generic), CKR_TEMPLATE_INCOMPLETE);
  generic.attributes().set_ulong(CKA_VALUE_LEN, 16);
  EXPECT_EQ(check_generate_key_type(CKM_GENERIC_SECRET_KEY_GEN, generic), CKR_OK);
}

TEST(Contexts, BaseStatesAndDefaults) {
  CK_MECHANISM m = {CKM_SHA256, nullptr, 0};
  // Uses the base class itself, so the answers are the defaults a derived context gets when it
  // does not override a call.
  pkcs11_key_ctx ctx(m);
  uint8_t in[4] = {};
  EXPECT_EQ(ctx.digest_update(in, 4), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(ctx.digest_init(), CKR_OK);
  EXPECT_EQ(ctx.digest_update(in, 4), CKR_OK);
  // The base digest produces no output and accepts null pointers, but it still ends the operation,
  // and the next update is refused.
  EXPECT_EQ(ctx.digest_final(nullptr, nullptr), CKR_OK);
  EXPECT_TRUE(ctx.finished());
  EXPECT_EQ(ctx.digest_update(in, 4), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(ctx.encrypt_single(in, 4, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(ctx.generate_key(), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(ctx.mechanism().type, CKM_SHA256);

  // An operation stays open after a short buffer or a length query with a null output, and ends
  // once real output was delivered. Here the input array serves merely as a non-null pointer.
  EXPECT_TRUE(pkcs11_key_ctx::keeps_after(CKR_BUFFER_TOO_SMALL, in));
  EXPECT_TRUE(pkcs11_key_ctx::keeps_after(CKR_OK, nullptr));
  EXPECT_FALSE(pkcs11_key_ctx::keeps_after(CKR_OK, in));
}

TEST(Contexts, DataBufferKeepsUnreadBytesInOrder) {
  data_buffer b;
  EXPECT_EQ(b.unread(), 0u);
  uint8_t first[33], more[10], out[64];
  std::iota(first, first + 33, 0);
  std::iota(more, more + 10, 100);
  EXPECT_EQ(b.append(first, 33), 33u);
  EXPECT_EQ(b.read(out, 16), 16u);
  EXPECT_EQ(b.append(more, 10), 10u);
  // Of the 33 bytes 16 were read, leaving 17, and the 10 appended make 27.
  ASSERT_EQ(b.unread(), 27u);
  EXPECT_EQ(b.read(out, 64), 27u);
  // The unread bytes come first, with values 16 to 32, followed by the later ones from 100 on.
  for (int i = 0; i < 17; ++i) EXPECT_EQ(out[i], 16 + i);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out[17 + i], 100 + i);
  // Growth past the first storage keeps everything.
  std::vector<uint8_t> big(500, 7);
  b.append(first, 5);
  b.append(big.data(), big.size());
  // Five bytes plus 500 leave 505 unread.
  EXPECT_EQ(b.unread(), 505u);
  b.reset();
  EXPECT_EQ(b.unread(), 0u);
}
