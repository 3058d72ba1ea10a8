// Session-key ciphers through the smart-key API over the simulator, against OpenSSL: one-shot and
// multi-part, with and without padding, through token commands and through the direct channel.
#include <openssl/evp.h>

#include "skapi_fixture.h"

namespace {

using namespace skapi;
using namespace hidtest;
using hidsim::Transport;

// Gives the result the token has to match. An empty iv is passed on as null, as ECB takes none,
// and the 32 spare bytes leave room for a padding block.
Bytes openssl(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt,
              bool padding) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
  Bytes out(in.size() + 32);
  int n = 0, m = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  // The final step writes after the n bytes already there; m starts at 0, so it adds nothing when
  // no byte is written.
  EVP_CipherFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

class SkapiCiphers : public SkapiTest, public ::testing::WithParamInterface<Transport> {
 protected:
  // An AES-128 key (caller id 0x4002: CBC) in a container of a fresh application.
  HANDLE key(uint32_t alg = 0x4002) {
    realToken("a", "token-a", GetParam());
    const DEVHANDLE h = connect("token-a");
    const HAPPLICATION app = application(h);
    uint32_t retries = 0;
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns a handle.
    EXPECT_EQ(gm_VerifyPIN(app, kUserPin, "user-pin", &retries), 0u);
    HCONTAINER c = 0;
    EXPECT_EQ(gm_CreateContainer(app, "k", &c), 0u);
    HANDLE k = 0;
    EXPECT_EQ(gm_SetSymmKey(c, key_.data(), alg, &k), 0u);
    return k;
  }
  BLOCKCIPHERPARAM param(bool padding) {
    BLOCKCIPHERPARAM p;
    std::copy(iv_.begin(), iv_.end(), p.iv);
    p.iv_len = 16;
    p.padding_type = padding ? 1 : 0;
    return p;
  }
  Bytes data(size_t n) {
    Bytes d(n);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 13 + 5);
    return d;
  }
  const Bytes key_ = Bytes(16, 0x42);
  const Bytes iv_ = Bytes(16, 0x24);
};

TEST_P(SkapiCiphers, OneShotAndMultiPartEqualOpenSsl) {
  const HANDLE k = key();
  const Bytes plain = data(3000);
  // 3000 bytes are 187 blocks and 8 bytes, so the unpadded round is refused and the padded one
  // grows to 188 blocks, 3008 bytes.
  for (bool padding : {false, true}) {
    const Bytes expected = openssl(EVP_aes_128_cbc(), key_, iv_, plain, true, padding);
    ASSERT_EQ(gm_EncryptInit(k, param(padding)), 0u);
    uint32_t n = 0;
    if (!padding) {
      // Unpadded CBC takes whole blocks only.
      EXPECT_EQ(gm_Encrypt(k, plain.data(), 3000, nullptr, &n), 0x0A000006u);
      continue;
    }
    ASSERT_EQ(gm_Encrypt(k, plain.data(), 3000, nullptr, &n), 0u);
    EXPECT_EQ(n, 3008u);
    Bytes out(n);
    // The size query before it consumed nothing, so the same data is given again.
    ASSERT_EQ(gm_Encrypt(k, plain.data(), 3000, out.data(), &n), 0u);
    out.resize(n);
    EXPECT_EQ(out, expected);

    // Decrypt it again in parts of uneven sizes.
    ASSERT_EQ(gm_DecryptInit(k, param(true)), 0u);
    Bytes back;
    for (size_t at = 0; at < out.size();) {
      // 700 bytes are 43 blocks and 12 bytes, so the parts cut through blocks; the 32 spare bytes
      // of room cover what an earlier part left pending.
      const size_t part = std::min<size_t>(out.size() - at, 700);
      uint32_t m = static_cast<uint32_t>(part + 32);
      Bytes piece(m);
      ASSERT_EQ(gm_DecryptUpdate(k, out.data() + at, static_cast<uint32_t>(part), piece.data(), &m), 0u);
      back.insert(back.end(), piece.begin(), piece.begin() + m);
      at += part;
    }
    uint32_t m = 0;
    ASSERT_EQ(gm_DecryptFinal(k, nullptr, &m), 0u);
    EXPECT_EQ(m, 16u);  // the last block waits for the final step
    // 16 is the most the last block can give. The real call sets m to 8 once the padding is off:
    // 3000 less the 2992 bytes before it.
    Bytes last(m);
    ASSERT_EQ(gm_DecryptFinal(k, last.data(), &m), 0u);
    back.insert(back.end(), last.begin(), last.begin() + m);
    EXPECT_EQ(back, plain);
  }
  // Bulk data of the mass-storage token went through its direct channel, not in commands.
  EXPECT_EQ(sim_->directRequests("a").empty(), GetParam() != Transport::Cdrom);
}

TEST_P(SkapiCiphers, PendingDataAndSizes) {
  const HANDLE ecb = key(0x4001);
  BLOCKCIPHERPARAM p = param(false);
  p.iv_len = 0;
  ASSERT_EQ(gm_EncryptInit(ecb, p), 0u);
  const Bytes plain = data(40);
  uint32_t n = 64;
  Bytes out(64);
  // The refused one-shot call leaves the operation running: the updates below go on without a new
  // init.
  EXPECT_EQ(gm_Encrypt(ecb, plain.data(), 20, out.data(), &n), 0x0A000006u);
  // 10 bytes stay pending, 30 more give two blocks; 8 stay.
  n = 64;
  ASSERT_EQ(gm_EncryptUpdate(ecb, plain.data(), 10, out.data(), &n), 0u);
  EXPECT_EQ(n, 0u);
  n = 0;
  // Neither this size query nor the short buffer of 16 bytes after it adds to the pending data, so
  // the same 30 bytes are given three times: 10 + 30 makes 40, of which 32 go out.
  ASSERT_EQ(gm_EncryptUpdate(ecb, plain.data() + 10, 30, nullptr, &n), 0u);
  EXPECT_EQ(n, 32u);
  n = 16;
  EXPECT_EQ(gm_EncryptUpdate(ecb, plain.data() + 10, 30, out.data(), &n), 0x0A000020u);
  n = 64;
  ASSERT_EQ(gm_EncryptUpdate(ecb, plain.data() + 10, 30, out.data(), &n), 0u);
  EXPECT_EQ(n, 32u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 32),
            openssl(EVP_aes_128_ecb(), key_, {}, Bytes(plain.begin(), plain.begin() + 32), true, false));
  n = 64;
  EXPECT_EQ(gm_EncryptFinal(ecb, out.data(), &n), 0x0A000006u);  // 8 bytes cannot end unpadded ECB

  // With padding: out-size 32 for 20 bytes, 48 for 32.
  ASSERT_EQ(gm_EncryptInit(ecb,
                           [&] {
                             // Works on a copy, as p must stay unpadded for the decryption further
                             // down.
                             BLOCKCIPHERPARAM q = p;
                             q.padding_type = 1;
                             return q;
                           }()),
            0u);
  n = 0;
  ASSERT_EQ(gm_Encrypt(ecb, plain.data(), 20, nullptr, &n), 0u);
  EXPECT_EQ(n, 32u);
  ASSERT_EQ(gm_Encrypt(ecb, plain.data(), 32, nullptr, &n), 0u);
  // Data that ends on a block boundary gains a whole block of padding: 32 + 16.
  EXPECT_EQ(n, 48u);

  ASSERT_EQ(gm_DecryptInit(ecb, p), 0u);
  n = 64;
  // Decryption reports a partial block with another code than encryption did for the same 20
  // bytes.
  EXPECT_EQ(gm_Decrypt(ecb, plain.data(), 20, out.data(), &n), 0x0A000010u);
  // A padded decryption keeps the last block of 32 bytes for the final step.
  BLOCKCIPHERPARAM padded = p;
  padded.padding_type = 1;
  ASSERT_EQ(gm_DecryptInit(ecb, padded), 0u);
  const Bytes cipher =
      openssl(EVP_aes_128_ecb(), key_, {}, Bytes(plain.begin(), plain.begin() + 20), true, true);
  n = 4;
  EXPECT_EQ(gm_DecryptUpdate(ecb, cipher.data(), 32, out.data(), &n), 0x0A000020u);
  // The needed 16 comes back with the error and the input is not kept, so the same 32 bytes are
  // passed again.
  EXPECT_EQ(n, 16u);
  n = 64;
  ASSERT_EQ(gm_DecryptUpdate(ecb, cipher.data(), 32, out.data(), &n), 0u);
  EXPECT_EQ(n, 16u);
  uint32_t m = 64;
  Bytes rest(64);
  ASSERT_EQ(gm_DecryptFinal(ecb, rest.data(), &m), 0u);
  // 20 bytes leave 4 in the second block; the other 12 are padding and are dropped.
  EXPECT_EQ(m, 4u);
  Bytes all(out.begin(), out.begin() + 16);
  all.insert(all.end(), rest.begin(), rest.begin() + 4);
  EXPECT_EQ(all, Bytes(plain.begin(), plain.begin() + 20));
  EXPECT_EQ(gm_CloseHandle(ecb), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, SkapiCiphers, ::testing::Values(Transport::Report65, Transport::Cdrom),
                         [](const auto& info) {
                           // The transport's name becomes part of the test name, so it has to be
                           // unique and made of characters GoogleTest accepts there.
                           return std::string(hidsim::Simulator::transportName(info.param));
                         });

}  // namespace
