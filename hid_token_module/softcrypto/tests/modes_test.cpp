// Key set-up rules, chaining across calls and RC2's partial blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "softcrypto/aes.h"
#include "softcrypto/des.h"
#include "softcrypto/rc2.h"
#include "softcrypto/rc4.h"
#include "cbc_ciphers.h"

namespace {

using namespace softcrypto;
using softcrypto_test::CbcCipher;
using softcrypto_test::cbcCiphers;
using Bytes = std::vector<uint8_t>;

// Steps of 7 modulo 256 run through 256 different values before repeating, so moved or dropped
// bytes show up; start keeps keys, IVs and data apart. counting(3, 0x40) is 40 47 4e.
Bytes counting(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i * 7);
  return b;
}

// A refused size must neither key a fresh context nor disturb a keyed one, and both the block call
// and the CBC call have to fail while there is no key.
TEST(AesKeys, OtherSizesLeaveTheContextUnchanged) {
  const Bytes key = counting(32);
  AesContext ctx;
  for (unsigned bits : {0u, 64u, 160u, 512u}) EXPECT_FALSE(soft_aes_setkey(ctx, key.data(), bits)) << bits;
  EXPECT_FALSE(ctx.keyed());
  Bytes block(16), out(16);
  EXPECT_FALSE(soft_aes_encrypt_block(ctx, block.data(), out.data()));
  EXPECT_FALSE(soft_aes_cbc_encrypt(ctx, block.data(), out.data(), 16));

  ASSERT_TRUE(soft_aes_setkey(ctx, key.data(), 128));
  Bytes before(16);
  ASSERT_TRUE(soft_aes_encrypt_block(ctx, block.data(), before.data()));
  // A different key goes with the bad size, so a schedule touched before the size check would
  // change the next ciphertext. Ten rounds are those of the 128-bit key set above.
  EXPECT_FALSE(soft_aes_setkey(ctx, counting(20, 9).data(), 160));
  EXPECT_EQ(ctx.rounds, 10);
  ASSERT_TRUE(soft_aes_encrypt_block(ctx, block.data(), out.data()));
  EXPECT_EQ(out, before);
}

TEST(Cbc, SuccessiveCallsChainLikeOneCallAndDecryptInPlace) {
  for (const CbcCipher& c : cbcCiphers()) {
    SCOPED_TRACE(c.name);
    // Sixteen IV bytes cover both block sizes in the table, 8 and 16. Four blocks are 64 bytes for
    // AES and 32 for the DES ciphers.
    const Bytes key = counting(c.keyLength, 3), iv = counting(16, 0x40), plain = counting(4 * c.block, 1);
    auto whole = c.keyed(key), split = c.keyed(key);
    ASSERT_TRUE(whole && split);
    whole->setIv(iv.data());
    split->setIv(iv.data());
    Bytes one(plain.size()), two(plain.size());
    ASSERT_TRUE(c.encrypt(*whole, plain.data(), one.data(), plain.size()));
    // Two blocks, then two more: the second call gets no IV, so it matches the single call only if
    // the context carried over the last ciphertext block.
    ASSERT_TRUE(c.encrypt(*split, plain.data(), two.data(), 2 * c.block));
    ASSERT_TRUE(c.encrypt(*split, plain.data() + 2 * c.block, two.data() + 2 * c.block, 2 * c.block));
    EXPECT_EQ(one, two);
    EXPECT_TRUE(std::equal(one.end() - c.block, one.end(), whole->iv()));  // last ciphertext block

    // In place, in two calls: the chaining value is the ciphertext, not what overwrote it.
    auto back = c.keyed(key);
    back->setIv(iv.data());
    ASSERT_TRUE(c.decrypt(*back, two.data(), two.data(), c.block));
    ASSERT_TRUE(c.decrypt(*back, two.data() + c.block, two.data() + c.block, 3 * c.block));
    EXPECT_EQ(two, plain);
    // two now holds plaintext, so the last ciphertext block is taken from one.
    EXPECT_TRUE(std::equal(one.end() - c.block, one.end(), back->iv()));
  }
}

// Index 0 is AES-128, so 17 bytes become two blocks and the buffers must hold 32. Neither context
// is given an IV, so the comparison rests on freshly keyed ones starting from the same chaining
// value.
TEST(Cbc, LengthIsRoundedUpToWholeBlocks) {
  const CbcCipher c = cbcCiphers()[0];
  const Bytes key = counting(c.keyLength, 3);
  auto a = c.keyed(key), b = c.keyed(key);
  const Bytes plain = counting(32, 5);
  Bytes rounded(32), exact(32);
  ASSERT_TRUE(c.encrypt(*a, plain.data(), rounded.data(), 17));
  ASSERT_TRUE(c.encrypt(*b, plain.data(), exact.data(), 32));
  EXPECT_EQ(rounded, exact);
  // Length 0 succeeds and writes nothing: the 0xee filler has to survive.
  Bytes untouched(16, 0xee);
  ASSERT_TRUE(c.encrypt(*a, plain.data(), untouched.data(), 0));
  EXPECT_EQ(untouched, Bytes(16, 0xee));
}

TEST(Des3Keys, TwoKeyValueExpandsAsK1K2K1AndOtherLengthsAreRefused) {
  const Bytes k = counting(24, 0x11);
  Bytes k1k2k1(k.begin(), k.begin() + 16);
  // The expected key is bytes 0 to 15 followed by bytes 0 to 7 again. Bytes 16 to 23 of k differ
  // from those, so the full key must give another ciphertext.
  k1k2k1.insert(k1k2k1.end(), k.begin(), k.begin() + 8);
  Des3Context two, three, full;
  ASSERT_TRUE(soft_des3_setkey(two, k.data(), 16));
  ASSERT_TRUE(soft_des3_set3key(three, k1k2k1.data()));
  ASSERT_TRUE(soft_des3_setkey(full, k.data(), 24));
  const Bytes plain = counting(8, 0x99);
  Bytes a(8), b(8), c(8);
  ASSERT_TRUE(soft_des3_crypt_block(two, Direction::Encrypt, plain.data(), a.data()));
  ASSERT_TRUE(soft_des3_crypt_block(three, Direction::Encrypt, plain.data(), b.data()));
  ASSERT_TRUE(soft_des3_crypt_block(full, Direction::Encrypt, plain.data(), c.data()));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);

  // Covers an empty key, a single DES key and the neighbours of 16 and 24. k holds 24 bytes, so 25
  // and 32 must be refused before the key is read.
  for (size_t length : {0, 8, 15, 17, 23, 25, 32}) {
    Des3Context ctx;
    EXPECT_FALSE(soft_des3_setkey(ctx, k.data(), length)) << length;
    EXPECT_FALSE(ctx.keyed());
  }
}

TEST(Rc2, CbcPartialLastBlock) {
  const Bytes key = counting(16, 0x21), iv = counting(8, 0x50), plain = counting(12, 0x30);
  Rc2Key rc2;
  ASSERT_TRUE(soft_rc2_set_key(rc2, key.size(), key.data(), 128));

  // Encryption writes the 12 bytes as two whole blocks: the second completed with zeros.
  Bytes padded = plain;
  padded.resize(16, 0);
  // out has room for 16 bytes although the length is 12, since encryption completes the block. The
  // call updates chain, so the second run needs its own copy of iv.
  Bytes chain = iv, out(16, 0xee), whole(16);
  ASSERT_TRUE(soft_rc2_cbc_crypt(plain.data(), out.data(), 12, rc2, chain.data(), 1));
  Bytes chain2 = iv;
  ASSERT_TRUE(soft_rc2_cbc_crypt(padded.data(), whole.data(), 16, rc2, chain2.data(), 1));
  EXPECT_EQ(out, whole);
  EXPECT_EQ(chain, Bytes(out.begin() + 8, out.end()));
  EXPECT_EQ(chain, chain2);

  // Decryption of those 16 bytes with length 12 writes 12 and chains on the whole last block.
  Bytes back(16, 0xee);
  chain = iv;
  ASSERT_TRUE(soft_rc2_cbc_crypt(out.data(), back.data(), 12, rc2, chain.data(), 0));
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 12), plain);
  // The four zeros added before encryption are decrypted too but must not reach the caller's
  // buffer.
  EXPECT_EQ(Bytes(back.begin() + 12, back.end()), Bytes(4, 0xee));
  EXPECT_EQ(chain, Bytes(out.begin() + 8, out.end()));
}

TEST(Rc2, EffectiveBitsOutsideTheRangeCountAs1024AndLongKeysAreCut) {
  const Bytes key = counting(200, 0x61);
  const Bytes plain = counting(8, 0x01);
  auto encrypt = [&](size_t keyLength, int bits) {
    Rc2Key rc2;
    Bytes out(8);
    EXPECT_TRUE(soft_rc2_set_key(rc2, keyLength, key.data(), bits));
    EXPECT_TRUE(soft_rc2_ecb_crypt(plain.data(), out.data(), rc2, 1));
    return out;
  };
  const Bytes at1024 = encrypt(16, 1024);
  EXPECT_EQ(encrypt(16, 0), at1024);
  EXPECT_EQ(encrypt(16, -3), at1024);
  EXPECT_EQ(encrypt(16, 5000), at1024);
  // Without this case the equalities above would also hold if the bit count were ignored.
  EXPECT_NE(encrypt(16, 512), at1024);
  // 200 bytes act like 128, while 127 and 128 must differ, which puts the cut exactly at 128.
  EXPECT_EQ(encrypt(200, 64), encrypt(128, 64));
  EXPECT_NE(encrypt(127, 64), encrypt(128, 64));

  Rc2Key empty;
  EXPECT_FALSE(soft_rc2_set_key(empty, 0, key.data(), 64));
  EXPECT_FALSE(empty.keyed());
}

TEST(Rc2, WordsAreTheLittleEndianHalvesOfTheBlock) {
  const Bytes key = counting(16, 0x71), plain = counting(8, 0x10);
  Rc2Key rc2;
  ASSERT_TRUE(soft_rc2_set_key(rc2, key.size(), key.data(), 128));
  Bytes out(8);
  ASSERT_TRUE(soft_rc2_ecb_crypt(plain.data(), out.data(), rc2, 1));
  // The bytes are widened before the shift so that p[3] << 24 stays unsigned. The first plain
  // bytes 10 17 1e 25 give 0x251e1710.
  auto le = [](const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  };
  uint32_t halves[2] = {le(plain.data()), le(plain.data() + 4)};
  ASSERT_TRUE(soft_rc2_encrypt_words(halves, rc2));
  EXPECT_EQ(halves[0], le(out.data()));
  EXPECT_EQ(halves[1], le(out.data() + 4));
  ASSERT_TRUE(soft_rc2_decrypt_words(halves, rc2));
  EXPECT_EQ(halves[0], le(plain.data()));
  EXPECT_EQ(halves[1], le(plain.data() + 4));
}

TEST(Rc4, StreamContinuesAcrossCalls) {
  const Bytes key = counting(300, 0x13), plain = counting(1000, 0x44);
  Rc4State one, split;
  ASSERT_TRUE(soft_rc4_set_key(one, 16, key.data()));
  ASSERT_TRUE(soft_rc4_set_key(split, 16, key.data()));
  Bytes a(plain.size()), b(plain.size());
  ASSERT_TRUE(soft_rc4_crypt(one, plain.size(), plain.data(), a.data()));
  // 333 is no multiple of 8 or 16, so a restart or block-wise handling would show; the second call
  // must resume at keystream byte 333.
  ASSERT_TRUE(soft_rc4_crypt(split, 333, plain.data(), b.data()));
  ASSERT_TRUE(soft_rc4_crypt(split, plain.size() - 333, plain.data() + 333, b.data() + 333));
  EXPECT_EQ(a, b);

  // Keys longer than the 256-entry state use their first 256 bytes.
  Rc4State longKey, cut;
  ASSERT_TRUE(soft_rc4_set_key(longKey, 300, key.data()));
  ASSERT_TRUE(soft_rc4_set_key(cut, 256, key.data()));
  ASSERT_TRUE(soft_rc4_crypt(longKey, 64, plain.data(), a.data()));
  ASSERT_TRUE(soft_rc4_crypt(cut, 64, plain.data(), b.data()));
  // Beyond byte 64 both buffers still hold the earlier output, so the comparison stops there.
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 64), Bytes(b.begin(), b.begin() + 64));

  Rc4State none;
  EXPECT_FALSE(soft_rc4_set_key(none, 0, key.data()));
  EXPECT_FALSE(soft_rc4_crypt(none, 4, plain.data(), a.data()));
}

// The process-wide cipher set-up is shared: contexts on several threads at once, from the first use on.
TEST(Threads, ContextsOnSeveralThreadsAtOnce) {
  const Bytes key = counting(32, 0x5b), plain = counting(256, 0x02);
  auto run = [&] {
    Bytes out;
    AesContext aes;
    Des3Context des3;
    Rc2Key rc2;
    Rc4State rc4;
    Bytes a = plain, b = plain, c = plain, d = plain, chain(8);
    // A failed step leaves out empty. The size check after the joins catches that, which comparing
    // the results alone would not if the step failed on all threads.
    if (soft_aes_setkey(aes, key.data(), 128) && soft_aes_cbc_encrypt(aes, a.data(), a.data(), a.size()) &&
        soft_des3_setkey(des3, key.data(), 24) && soft_des3_cbc_encrypt(des3, b.data(), b.data(), b.size()) &&
        soft_rc2_set_key(rc2, 16, key.data(), 128) &&
        soft_rc2_cbc_crypt(c.data(), c.data(), c.size(), rc2, chain.data(), 1) &&
        soft_rc4_set_key(rc4, 16, key.data()) && soft_rc4_crypt(rc4, d.size(), d.data(), d.data()))
      for (const Bytes* part : {&a, &b, &c, &d}) out.insert(out.end(), part->begin(), part->end());
    return out;
  };
  // Sized up front so that the references handed to the threads stay valid; each thread writes its
  // own element, so the results need no lock.
  std::vector<Bytes> results(8);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&r, &run] { r = run(); });
  for (auto& t : threads) t.join();
  ASSERT_EQ(results[0].size(), 4 * plain.size());
  for (const Bytes& r : results) EXPECT_EQ(r, results[0]);
}

}  // namespace
