// Every command against the HID token simulator's firmware, over each of the four transports: the
// simulator was written from the token's side, so a misreading on either side fails here. OpenSSL checks
// what the token's keys and ciphers produce.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <plat/hidsettings.h>

#include <cstring>

#include "command_fixture.h"
#include "hidsim/firmware.h"

namespace {

using namespace hidcmd;
using namespace hidtest;
using hiddev::device_base;
using hidsim::Transport;

// PIN types as the PIN commands take them; the admin PIN unblocks and reloads the user PIN in the
// tests below.
constexpr uint8_t kAdmin = 0, kUser = 1;
// Which of a container's two key pairs a command addresses; each has its own certificate and its
// own bit count in the container information.
constexpr uint8_t kExchange = 0, kSignature = 1;
const std::string kAdminPin = "admin-pin-1";

// ---- OpenSSL side ----

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Both numbers are big-endian, as the token returns them. The builder keeps pointers to n and e
// until OSSL_PARAM_BLD_to_param copies them out, so they may be freed only after that call.
Pkey publicKey(const Bytes& modulus, const Bytes& exponent) {
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(b);
  BN_free(n);
  BN_free(e);
  return Pkey(key);
}

// PKCS #1 v1.5 with SHA-256 over a digest.
bool verifies(EVP_PKEY* key, const Bytes& digest, const Bytes& signature) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_verify_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  // Naming the digest does not hash again: it fixes the expected digest length and the algorithm
  // identifier that the padding must hold. The caller passes the finished SHA-256 value.
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  int r = EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest.data(), digest.size());
  EVP_PKEY_CTX_free(ctx);
  // OpenSSL reports a mismatch as 0 and some errors as negative numbers, so only 1 counts as
  // verified.
  return r == 1;
}

// With RSA_NO_PADDING the input must be as long as the modulus and numerically below it. With PKCS
// #1 padding it may be at most 11 bytes shorter than the modulus, and the result differs on each
// call because the padding is random.
Bytes publicOp(EVP_PKEY* key, const Bytes& in, int padding) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
  size_t n = 0;
  // A null output only asks for the size; the second call does the work and sets the final length.
  EVP_PKEY_encrypt(ctx, nullptr, &n, in.data(), in.size());
  Bytes out(n);
  EXPECT_EQ(EVP_PKEY_encrypt(ctx, out.data(), &n, in.data(), in.size()), 1);
  out.resize(n);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

Bytes sha256(const Bytes& data) {
  Bytes md(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &n, EVP_sha256(), nullptr);
  return md;
}

Bytes bnParam(EVP_PKEY* key, const char* name, size_t width) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  Bytes out(width);
  // Pads with leading zeros to the full width. Without that, a number whose top byte happens to be
  // zero would come out shorter and shift inside its field.
  BN_bn2binpad(bn, out.data(), static_cast<int>(width));
  BN_free(bn);
  return out;
}

// The 1164-byte private-key record a key import sends: numbers big-endian, right-aligned in their fields.
Bytes privateKeyBlob(EVP_PKEY* key) {
  const int bits = EVP_PKEY_get_bits(key);
  const size_t l = static_cast<size_t>(bits) / 8, h = l / 2;
  Bytes blob(1164, 0);
  blob[1] = 0x00, blob[2] = 0x01;  // 0x10000, little-endian
  // The bit count is little-endian too: 2048 is 0x0800, so byte 4 is 00 and byte 5 is 08.
  blob[4] = static_cast<uint8_t>(bits), blob[5] = static_cast<uint8_t>(bits >> 8);
  // `end` is the offset just past a field, so a shorter number keeps zeros in front of it. The
  // fields are sized for 2048 bits: that modulus takes 256 bytes and fills 8 to 263, while a
  // 1024-bit one would start at 136. A longer key would run over the neighbouring fields.
  auto place = [&](const char* name, size_t width, size_t end) {
    Bytes v = bnParam(key, name, width);
    std::copy(v.begin(), v.end(), blob.begin() + static_cast<long>(end - width));
  };
  place(OSSL_PKEY_PARAM_RSA_N, l, 264);
  place(OSSL_PKEY_PARAM_RSA_E, 4, 268);
  place(OSSL_PKEY_PARAM_RSA_D, l, 524);
  place(OSSL_PKEY_PARAM_RSA_FACTOR1, h, 652);
  place(OSSL_PKEY_PARAM_RSA_FACTOR2, h, 780);
  place(OSSL_PKEY_PARAM_RSA_EXPONENT1, h, 908);
  place(OSSL_PKEY_PARAM_RSA_EXPONENT2, h, 1036);
  place(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h, 1164);
  return blob;
}

Bytes selfSignedCertificate(EVP_PKEY* key) {
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("hid token test"), -1, -1, 0);
  // Issuer equals subject and the key signs its own certificate. The names, dates and public key
  // must be in place before X509_sign, since the signature covers them.
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  int n = i2d_X509(x, nullptr);
  Bytes der(static_cast<size_t>(n));
  // i2d_X509 moves the pointer it is given past what it wrote, so it gets a copy and not the
  // vector's own.
  unsigned char* p = der.data();
  i2d_X509(x, &p);
  X509_free(x);
  return der;
}

// Padding stays at OpenSSL's default, PKCS #7, so encrypting adds between one byte and a whole
// block; the 32 spare bytes leave room for that. The iv is null when empty, for ECB.
Bytes openssl_cipher(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in,
                     bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
  Bytes out(in.size() + 32);
  int n = 0, m = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &m), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

Bytes randomBytes(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// ---- the token side ----

class SimulatorCommands : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // Settings of the test's own, not the built-in values: host and token must both read them.
    const std::string file = settingsDir_.file("hid_token.conf");
    testsupport::writeFile(file,
                           "[hid_token]\ninitial_user_pin = first-pin\n"
                           "device_auth_key = 0fabf4db4fc9e28984e52b5d08b5f9df\n");
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    // Set before fresh() builds any firmware, so that the simulated token finds the same file as
    // the host.
    setenv("VELMORIN_HID_SETTINGS", file.c_str(), 1);
    std::string error;
    ASSERT_TRUE(plat::loadHidTokenSettings(settings_, error)) << error;
    // Guards against a load that succeeded from some other file, which would make the PIN and key
    // checks run on values the test did not choose.
    ASSERT_EQ(settings_.file, file);
    // devauth_cryptogram takes a block16, so the key is kept in that form as well; format() writes
    // the same bytes to the token.
    std::copy(settings_.devAuthKey.begin(), settings_.devAuthKey.end(), key_.begin());
  }
  void TearDown() override {
    CommandTest::TearDown();
    // The environment belongs to the whole process, so a later test would otherwise look for a
    // file in this test's directory.
    unsetenv("VELMORIN_HID_SETTINGS");
  }

  // A factory-fresh token of that kind, connected as the smart-key API connects: its command data size
  // from its device information.
  device_base* fresh(Transport t, hidsim::FirmwareConfig config = {}) {
    id_ = hidsim::Simulator::transportName(t);
    firmware_ = std::make_shared<hidsim::TokenFirmware>(config);
    device_base* d = plugIn(t, id_, firmware_);
    if (!d) return nullptr;
    uint8_t info[kDeviceInfoRaw];
    size_t n = sizeof info;
    EXPECT_EQ(cmd_GetDevInfo(d, info, &n), CMD_OK);
    EXPECT_EQ(n, kDeviceInfoRaw);
    // The token reports its buffer size big-endian at offset 224, and 32 bytes of it are set
    // aside: a buffer of 0xA0, or 160, leaves 128 bytes of data a command.
    set_max_data_size(d, get_be16(info + 224) - 32);
    return d;
  }

  Bytes challenge(device_base* d) {
    Bytes c(8);
    EXPECT_EQ(cmd_GenRandom(d, c.data(), 8), CMD_OK);
    return c;
  }

  // Takes a new challenge for each attempt and returns the command's result, so a test can check
  // the refusal of a wrong key as well as success.
  int devAuth(device_base* d, const block16& key) {
    const Bytes c = challenge(d);
    const block16 cryptogram = devauth_cryptogram(key, c.data());
    return cmd_DevAuth(d, 0, cryptogram.data(), cryptogram.size());
  }

  // The challenge must come directly before the verification: the token refuses with 6985 once
  // another command has come between them.
  int verify(device_base* d, uint8_t type, uint16_t app, const std::string& pin) {
    const Bytes c = challenge(d);
    return cmd_VerifyPin(d, c.data(), type, app, pin);
  }

  int changePin(device_base* d, uint8_t type, uint16_t app, const std::string& oldPin,
                const std::string& newPin) {
    int r = verify(d, type, app, oldPin);
    if (r != CMD_OK) return r;
    // Needs a second challenge because verify() has used up the first. The temporary that holds it
    // lives until the end of the full expression, so the pointer stays valid for challenge_iv.
    return cmd_ChangePin(d, challenge_iv(challenge(d).data()), type, app, oldPin, newPin);
  }

  // The device information is read anew and handed to cmd_Format with the settings' device key,
  // which is the key that devAuth must prove afterwards.
  int format(device_base* d) {
    uint8_t info[kDeviceInfoRaw];
    size_t n = sizeof info;
    EXPECT_EQ(cmd_GetDevInfo(d, info, &n), CMD_OK);
    return cmd_Format(d, info, key_.data(), key_.size(), 8, 8);
  }

  // The 84 bytes are the name (32), the admin PIN (16) and its try count (4), the user PIN (16)
  // and its try count (4), then three groups of four for rights and PIN lengths. The try counts
  // are big-endian although the rights are little-endian. Text longer than its field is cut, and
  // shorter text is zero-filled.
  static Bytes applicationRecord(const std::string& name, const std::string& adminPin,
                                 const std::string& userPin) {
    Bytes r(84, 0);
    std::memcpy(r.data(), name.data(), std::min<size_t>(name.size(), 32));
    std::memcpy(r.data() + 32, adminPin.data(), std::min<size_t>(adminPin.size(), 16));
    put_be32(10, r.data() + 48);
    std::memcpy(r.data() + 52, userPin.data(), std::min<size_t>(userPin.size(), 16));
    put_be32(10, r.data() + 68);
    r[72] = 0xFF;  // file-creation rights, little-endian
    // Shortest and longest length, 4 and 16, once for each of the two PINs. The token enforces the
    // lower one: a three-character PIN is refused with 6A80.
    r[80] = 4, r[81] = 16, r[82] = 4, r[83] = 16;
    return r;
  }

  uint16_t openApplication(device_base* d, const std::string& name) {
    uint8_t answer[kOpenApplicationReply];
    EXPECT_EQ(cmd_OpenApplication(d, name, answer, sizeof answer), CMD_OK) << name;
    // The application id stands big-endian at offset 8 of the reply; later commands name the
    // application by it.
    return get_be16(answer + 8);
  }

  // Formatted, authenticated, with the application "RSA" open and its user PIN verified.
  uint16_t ready(device_base* d) {
    // The order matters: the token creates an application only after device authentication, and
    // the PIN can be verified only with the id that opening returns.
    EXPECT_EQ(format(d), CMD_OK);
    EXPECT_EQ(devAuth(d, key_), CMD_OK);
    const Bytes record = applicationRecord("RSA", kAdminPin, settings_.initialUserPin);
    EXPECT_EQ(cmd_CreateApplication(d, record.data(), record.size()), CMD_OK);
    const uint16_t app = openApplication(d, "RSA");
    EXPECT_EQ(verify(d, kUser, app, settings_.initialUserPin), CMD_OK);
    return app;
  }

  // A whole list or certificate, asked again while the token answers 6A9E.
  Bytes paged(const std::function<int(uint8_t*, size_t*)>& piece, int* pieces) {
    Bytes all;
    *pieces = 0;
    // Each round offers the full buffer again, since the call overwrites n with the length it
    // delivered. An error ends the loop with what has been gathered so far, so a token that keeps
    // failing cannot hang the test.
    for (;;) {
      uint8_t buffer[2048];
      size_t n = sizeof buffer;
      int r = piece(buffer, &n);
      EXPECT_EQ(r, CMD_OK) << status_word_name(cmd_last_status());
      if (r != CMD_OK) return all;
      ++*pieces;
      all.insert(all.end(), buffer, buffer + n);
      // The status is that of the piece just read; sending another command before this check would
      // replace it.
      if (cmd_last_status() != SW_MORE_DATA) return all;
    }
  }

  testsupport::TempDir settingsDir_{"hidsettings"};
  plat::HidTokenSettings settings_;
  block16 key_{};
  std::string id_;
  // Shared with the plugged-in device, and replaced each time fresh() is called.
  std::shared_ptr<hidsim::TokenFirmware> firmware_;
};

// Expects a command that reached the token and was refused with exactly this status word. The
// expression runs once, and the status is read straight after it, before another command can
// change it. The do-while makes the macro a single statement, so it also works as the body of a
// for loop.
#define SW_IS(expr, sw)                          \
  do {                                           \
    EXPECT_EQ((expr), CMD_STATUS) << #expr;      \
    EXPECT_EQ(cmd_last_status(), (sw)) << #expr; \
  } while (0)

TEST_F(SimulatorCommands, DeviceAndApplicationCommands) {
  for (Transport t : kAllTransports) {
    SCOPED_TRACE(hidsim::Simulator::transportName(t));
    device_base* d = fresh(t);
    ASSERT_NE(d, nullptr);

    uint8_t buffer[1024];
    // n carries the buffer's capacity in and the delivered length out, so it is set again before
    // each call.
    size_t n = 68;
    ASSERT_EQ(cmd_GetShortDevInfo(d, buffer, &n), CMD_OK);
    ASSERT_GE(n, 64u);
    // Searching backwards from position 0 can match only at the start, so this tests a prefix; the
    // rest of the label is left open.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 32)).rfind("HID token ", 0), 0u);
    uint32_t capacity = 0;
    EXPECT_EQ(cmd_GetFSMaxCap(d, &capacity), CMD_OK);
    EXPECT_EQ(capacity, 0x20000u);
    n = 256;
    EXPECT_EQ(cmd_GetRawHWSN(d, buffer, &n), CMD_OK);
    EXPECT_EQ(n, 16u);
    Bytes r1(1024), r2(1024);
    EXPECT_EQ(cmd_GenRandom(d, r1.data(), 1024), CMD_OK);
    EXPECT_EQ(cmd_GenRandom(d, r2.data(), 1024), CMD_OK);
    EXPECT_NE(r1, r2);

    // The OEM area, and the label that names the device.
    const Bytes oem = randomBytes(128);
    EXPECT_EQ(cmd_WriteOemInfo(d, 128, oem.data(), oem.size()), CMD_OK);
    n = 128;
    EXPECT_EQ(cmd_ReadOemInfo(d, 128, buffer, &n), CMD_OK);
    EXPECT_EQ(Bytes(buffer, buffer + n), oem);
    EXPECT_EQ(cmd_SetLabel(d, "my token"), CMD_OK);
    n = 68;
    ASSERT_EQ(cmd_GetShortDevInfo(d, buffer, &n), CMD_OK);
    EXPECT_STREQ(reinterpret_cast<char*>(buffer + 32), "my token");
    EXPECT_EQ(cmd_SetLabel(d, ""), CMD_OK);  // a blank label is a label too
    n = 68;
    ASSERT_EQ(cmd_GetShortDevInfo(d, buffer, &n), CMD_OK);
    EXPECT_EQ(buffer[32], 0);

    // Format, then applications only after device authentication; a wrong key counts down.
    EXPECT_EQ(format(d), CMD_OK);
    n = 128;
    EXPECT_EQ(cmd_ReadOemInfo(d, 128, buffer, &n), CMD_OK);
    EXPECT_EQ(buffer[0], 0xFF);  // wiped
    const Bytes record = applicationRecord("RSA", kAdminPin, settings_.initialUserPin);
    // Formatting leaves no device authentication behind, so creating an application is refused
    // until devAuth succeeds.
    SW_IS(cmd_CreateApplication(d, record.data(), record.size()), 0x6982);
    block16 wrong = key_;
    wrong[0] ^= 1;
    // The last digit of 63Cx is the number of tries left, here seven. The correct key must still
    // be accepted afterwards.
    SW_IS(devAuth(d, wrong), 0x63C7);
    EXPECT_EQ(devAuth(d, key_), CMD_OK);
    EXPECT_EQ(cmd_CreateApplication(d, record.data(), record.size()), CMD_OK);
    // The same record a second time: the name is already taken.
    SW_IS(cmd_CreateApplication(d, record.data(), record.size()), 0x6A89);
    const Bytes second = applicationRecord("SECOND", kAdminPin, "user-pin");
    EXPECT_EQ(cmd_CreateApplication(d, second.data(), second.size()), CMD_OK);
    n = sizeof buffer;
    EXPECT_EQ(cmd_EnumApplication(d, buffer, &n), CMD_OK);
    // Each name ends in a zero byte and one more zero closes the list.
    EXPECT_EQ(Bytes(buffer, buffer + n),
              cat({Bytes{'R', 'S', 'A', 0}, Bytes{'S', 'E', 'C', 'O', 'N', 'D', 0, 0}}));
    const uint16_t app = openApplication(d, "RSA");
    n = 8;
    EXPECT_EQ(cmd_GetAppExtenedInfo(d, app, buffer, &n), CMD_OK);
    // The four PIN length limits from applicationRecord, 4 and 16 twice, come back in hexadecimal.
    EXPECT_EQ(Bytes(buffer, buffer + 4), hx("04 10 04 10"));
    uint8_t answer[kOpenApplicationReply];
    SW_IS(cmd_OpenApplication(d, "NONE", answer, sizeof answer), 0x6A88);
    EXPECT_EQ(cmd_CloseApplication(d, app), CMD_OK);
  }
}

TEST_F(SimulatorCommands, PinsWithSecureMessaging) {
  for (Transport t : kAllTransports) {
    SCOPED_TRACE(hidsim::Simulator::transportName(t));
    device_base* d = fresh(t);
    ASSERT_NE(d, nullptr);
    const uint16_t app = ready(d);
    uint8_t maximum = 0, remaining = 0, isDefault = 0;
    EXPECT_EQ(cmd_GetPinInfo(d, kUser, app, &maximum, &remaining, &isDefault), CMD_OK);
    EXPECT_EQ(maximum, 10);
    EXPECT_EQ(remaining, 10);
    EXPECT_EQ(isDefault, 1);

    // The record allowed ten tries, so one failure leaves nine. The correct PIN that follows
    // restores all ten, which the blocking loop further down relies on.
    SW_IS(verify(d, kUser, app, "wrong-pin"), 0x63C9);
    EXPECT_EQ(cmd_GetPinInfo(d, kUser, app, &maximum, &remaining, &isDefault), CMD_OK);
    EXPECT_EQ(remaining, 9);
    EXPECT_EQ(verify(d, kUser, app, settings_.initialUserPin), CMD_OK);

    // New PINs on both sides of the cryptogram's and the MAC's block boundaries.
    std::string current = settings_.initialUserPin;
    // With its two length bytes and the 0x80, a 13-character PIN fills one cryptogram block and a
    // 14-character one needs two. Sixteen characters fill a MAC block, so the MAC's padding takes
    // another. The last PIN is too short on purpose.
    for (const std::string next : {"1234", "abcdefghijklm", "abcdefghijklmn", "0123456789abcdef", "p1n"}) {
      const int r = changePin(d, kUser, app, current, next);
      if (next.size() < 4) {
        // Still the change command's status, as nothing has been sent since changePin returned.
        SW_IS(r, 0x6A80);  // the token's own length limit
        continue;
      }
      ASSERT_EQ(r, CMD_OK) << next << " " << status_word_name(cmd_last_status());
      // Moves on only after an accepted change, because the next round must prove the PIN the
      // token holds now.
      current = next;
      EXPECT_EQ(verify(d, kUser, app, current), CMD_OK) << current;
    }
    EXPECT_EQ(cmd_GetPinInfo(d, kUser, app, &maximum, &remaining, &isDefault), CMD_OK);
    EXPECT_EQ(isDefault, 0);
    EXPECT_EQ(changePin(d, kAdmin, app, kAdminPin, "admin-pin-2"), CMD_OK);

    // Blocked, then unblocked with the administrator PIN; reloaded under the verified administrator.
    for (int left = 9; left >= 0; --left) SW_IS(verify(d, kUser, app, "nope"), 0x63C0 + left);
    SW_IS(verify(d, kUser, app, current), 0x6983);
    // A wrong admin PIN spends one of the administrator's own ten tries, and the user PIN stays
    // blocked.
    SW_IS(cmd_UnblockPin(d, challenge_iv(challenge(d).data()), app, "admin-pin-x", "unblocked"), 0x63C9);
    EXPECT_EQ(cmd_UnblockPin(d, challenge_iv(challenge(d).data()), app, "admin-pin-2", "unblocked"), CMD_OK);
    EXPECT_EQ(verify(d, kUser, app, "unblocked"), CMD_OK);
    EXPECT_EQ(cmd_ClearSecureState(d, app), CMD_OK);
    // Clearing the security state has dropped the administrator's verification, so the reload is
    // refused until the admin PIN is verified again.
    SW_IS(cmd_ReloadPin(d, challenge_iv(challenge(d).data()), app, "reloaded"), 0x6982);
    EXPECT_EQ(verify(d, kAdmin, app, "admin-pin-2"), CMD_OK);
    EXPECT_EQ(cmd_ReloadPin(d, challenge_iv(challenge(d).data()), app, "reloaded"), CMD_OK);
    EXPECT_EQ(verify(d, kUser, app, "reloaded"), CMD_OK);

    // Without a fresh challenge nothing is verified and no try is spent.
    const Bytes stale = challenge(d);
    uint8_t scratch[4];
    // This harmless command between challenge and verification is what makes the challenge stale.
    // The default flag is not wanted, so its pointer is null.
    EXPECT_EQ(cmd_GetPinInfo(d, kUser, app, scratch, scratch + 1, nullptr), CMD_OK);
    SW_IS(cmd_VerifyPin(d, stale.data(), kUser, app, "reloaded"), 0x6985);

    // The security state ends with ClearSecureState.
    uint16_t container = 0;
    EXPECT_EQ(cmd_ClearSecureState(d, app), CMD_OK);
    // Creating a container needs a verified user PIN, so the refusal shows that the earlier
    // verification is gone.
    SW_IS(cmd_CreateContainer(d, app, "c", &container), 0x6982);
  }
}

TEST_F(SimulatorCommands, FilesInPiecesAndPagedLists) {
  hidsim::FirmwareConfig config;
  config.bufferSize = 0xA0;  // 128 bytes of data a command
  // Each of the six names takes 14 bytes with its zero, 85 bytes for the whole list, so pages of
  // 16 force several rounds.
  config.listPage = 16;
  for (Transport t : kAllTransports) {
    SCOPED_TRACE(hidsim::Simulator::transportName(t));
    device_base* d = fresh(t, config);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(max_data_size(d), 128);
    const uint16_t app = ready(d);

    std::vector<std::string> names;
    for (int i = 0; i < 6; ++i) {
      names.push_back("file-number-" + std::to_string(i));
      // The file record holds a 32-byte name, the size big-endian at 32, and the read and write
      // rights little-endian at 36 and 40.
      Bytes record(44, 0);
      std::memcpy(record.data(), names.back().data(), names.back().size());
      put_be32(1000, record.data() + 32);
      record[36] = 0xFF, record[40] = 0x11;  // read by anyone, written by either PIN
      ASSERT_EQ(cmd_CreateFile(d, app, record.data(), record.size()), CMD_OK);
    }
    int pieces = 0;
    const Bytes list = paged([&](uint8_t* b, size_t* n) { return cmd_EnumFiles(d, app, b, n); }, &pieces);
    Bytes expected;
    for (const auto& name : names) expected = cat({expected, Bytes(name.begin(), name.end()), Bytes{0}});
    expected.push_back(0);
    EXPECT_EQ(list, expected);
    EXPECT_GT(pieces, 1);

    // 1000 bytes written and read in pieces of the device's data size.
    const Bytes content = randomBytes(1000);
    // 1000 bytes in pieces of 128 make seven full pieces and a last one of 104, so the short final
    // piece is covered too.
    const size_t piece = static_cast<size_t>(max_data_size(d));
    for (size_t off = 0; off < content.size(); off += piece)
      ASSERT_EQ(cmd_WriteFile(d, app, names[2], static_cast<uint16_t>(off), content.data() + off,
                              std::min(piece, content.size() - off)),
                CMD_OK);
    Bytes back;
    for (size_t off = 0; off < content.size(); off += piece) {
      uint8_t buffer[256];
      size_t n = std::min(piece, content.size() - off);
      ASSERT_EQ(cmd_ReadFile(d, app, names[2], static_cast<uint16_t>(off), &n, buffer), CMD_OK);
      back.insert(back.end(), buffer, buffer + n);
    }
    EXPECT_EQ(back, content);
    // One byte more than the 128 a command may carry, so the token answers with a wrong-length
    // status.
    size_t tooMuch = 129;
    uint8_t buffer[256];
    SW_IS(cmd_ReadFile(d, app, names[2], 0, &tooMuch, buffer), 0x6700);

    uint32_t size = 0, readRights = 0, writeRights = 0;
    EXPECT_EQ(cmd_GetFileInfo(d, app, names[2], &size, &readRights, &writeRights), CMD_OK);
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(readRights, 0xFFu);
    EXPECT_EQ(writeRights, 0x11u);
    EXPECT_EQ(cmd_DeleteFile(d, app, names[2]), CMD_OK);
    SW_IS(cmd_GetFileInfo(d, app, names[2], &size, &readRights, &writeRights), 0x6A93);
  }
}

TEST_F(SimulatorCommands, ContainersKeysAndCertificates) {
  hidsim::FirmwareConfig config;
  config.bufferSize = 0xA0;  // chains and certificate pieces of 128 bytes
  // Made once, outside the loop, so that each transport imports the same key and certificate.
  Pkey imported(EVP_RSA_gen(2048));
  const Bytes blob = privateKeyBlob(imported.get());
  const Bytes certificate = selfSignedCertificate(imported.get());
  for (Transport t : kAllTransports) {
    SCOPED_TRACE(hidsim::Simulator::transportName(t));
    device_base* d = fresh(t, config);
    ASSERT_NE(d, nullptr);
    const uint16_t app = ready(d);

    uint16_t c1 = 0, c2 = 0, opened = 0;
    ASSERT_EQ(cmd_CreateContainer(d, app, "first", &c1), CMD_OK);
    ASSERT_EQ(cmd_CreateContainer(d, app, "second", &c2), CMD_OK);
    EXPECT_NE(c1, c2);
    // A duplicate name is refused, and opening the existing container returns the id that creating
    // it gave.
    SW_IS(cmd_CreateContainer(d, app, "first", &opened), 0x6A89);
    ASSERT_EQ(cmd_OpenContainer(d, app, "first", &opened), CMD_OK);
    EXPECT_EQ(opened, c1);
    int pieces = 0;
    // "first" and "second", each with its zero byte, then the closing zero.
    EXPECT_EQ(paged([&](uint8_t* b, size_t* n) { return cmd_EnumContainers(d, app, b, n); }, &pieces),
              hx("66 69 72 73 74 00 73 65 63 6f 6e 64 00 00"));

    // A key pair made on the token: its signature verifies with OpenSSL, its raw private operation
    // inverts OpenSSL's public one, and the token's own public operations agree with OpenSSL.
    uint8_t answer[600];
    size_t n = sizeof answer;
    ASSERT_EQ(cmd_GenRSAKeyPairEx(d, app, c1, 2048, kSignature, answer, &n), CMD_OK);
    ASSERT_EQ(n, 256u + 4u);
    // The answer is the 256-byte modulus followed by a 4-byte exponent, both big-endian.
    const Bytes modulus(answer, answer + 256), exponent(answer + 256, answer + 260);
    Pkey made = publicKey(modulus, exponent);
    n = sizeof answer;
    ASSERT_EQ(cmd_ExportPublicKey(d, app, c1, kSignature, answer, &n), CMD_OK);
    const Bytes keyBlock(answer, answer + n);
    // The exported block puts the bit count in front, big-endian: 00 00 08 00 is 2048. The import
    // record stores the same count little-endian. This block is what the token's public operations
    // take below.
    EXPECT_EQ(keyBlock, cat({hx("00 00 08 00"), modulus, exponent}));

    const Bytes digest = sha256(randomBytes(100));
    n = sizeof answer;
    ASSERT_EQ(cmd_RSASignEx(d, app, c1, kSignature, 3, digest.data(), digest.size(), answer, &n), CMD_OK);
    const Bytes signature(answer, answer + n);
    EXPECT_TRUE(verifies(made.get(), digest, signature));
    // Verification gets the key as data and names no container, so it does not depend on the pair
    // stored in c1.
    EXPECT_EQ(cmd_RSAVerify(d, 2, 3, keyBlock.data(), keyBlock.size(), digest.data(), digest.size(),
                            signature.data(), signature.size()),
              CMD_OK);
    Bytes forged = signature;
    forged[100] ^= 1;
    SW_IS(cmd_RSAVerify(d, 2, 3, keyBlock.data(), keyBlock.size(), digest.data(), digest.size(),
                        forged.data(), forged.size()),
          0x6A98);
    Bytes operand = randomBytes(256);
    // A 2048-bit modulus has its top bit set, so its first byte is at least 0x80. A first byte of
    // 01 therefore keeps the operand below it, as raw RSA requires.
    operand[0] = 0x01;  // below the modulus
    n = sizeof answer;
    ASSERT_EQ(cmd_ExRSAPubKeyOperation(d, keyBlock.data(), keyBlock.size(), operand.data(), operand.size(),
                                       answer, &n),
              CMD_OK);
    const Bytes raised(answer, answer + n);
    EXPECT_EQ(raised, publicOp(made.get(), operand, RSA_NO_PADDING));
    n = sizeof answer;
    // Without padding the private operation must give back the operand itself, including its
    // leading 01.
    ASSERT_EQ(cmd_RSAPrivate(d, app, c1, kSignature, raised.data(), raised.size(), answer, &n), CMD_OK);
    EXPECT_EQ(Bytes(answer, answer + n), operand);

    // An imported key pair (a chain of 128-byte pieces) decrypts what OpenSSL encrypted for it.
    ASSERT_EQ(cmd_ImportExtRSAKeyPair(d, app, c2, kExchange, blob.data(), blob.size()), CMD_OK);
    const Bytes secret = randomBytes(40);
    const Bytes sealed = publicOp(imported.get(), secret, RSA_PKCS1_PADDING);
    n = sizeof answer;
    // The token removes the PKCS #1 padding, so 40 bytes come back and not 256.
    ASSERT_EQ(cmd_RSADecrypt(d, app, c2, kExchange, sealed.data(), sealed.size(), answer, &n), CMD_OK);
    EXPECT_EQ(Bytes(answer, answer + n), secret);

    // A certificate imported in pieces and read back in pages.
    ASSERT_EQ(cmd_ImportCertificate(d, app, c2, kExchange, certificate.data(), certificate.size()), CMD_OK);
    // Puts the read position at the start before the certificate is read in pages.
    ASSERT_EQ(cmd_SetmFSCursor(d, 0), CMD_OK);
    bool first = true;
    const Bytes exported = paged(
        [&](uint8_t* b, size_t* len) {
          // `first` is captured by reference and cleared after the first call, so only that call
          // asks for the start of the certificate and later ones continue it.
          int r = cmd_ExportCertificate(d, first, app, c2, kExchange, b, len);
          first = false;
          return r;
        },
        &pieces);
    EXPECT_EQ(exported, certificate);
    EXPECT_GT(pieces, 1);

    uint8_t type = 0, signCert = 0, exchangeCert = 0;
    uint32_t signBits = 0, exchangeBits = 0;
    ASSERT_EQ(
        cmd_GetContainerInfo(d, app, "second", &type, &signBits, &exchangeBits, &signCert, &exchangeCert),
        CMD_OK);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(exchangeBits, 2048u);
    // Only the exchange pair was imported into this container, so the signature side must report
    // no key.
    EXPECT_EQ(signBits, 0u);
    EXPECT_EQ(exchangeCert, 1);

    // The extended-information area.
    const Bytes ext = randomBytes(100);
    // Written and read at offset 10, so both commands must apply the offset in the same way.
    EXPECT_EQ(cmd_SetContainerExtInfo(d, app, c2, 10, ext.data(), ext.size()), CMD_OK);
    n = ext.size();
    EXPECT_EQ(cmd_GetContainerExtInfo(d, app, c2, 10, &n, answer), CMD_OK);
    EXPECT_EQ(Bytes(answer, answer + n), ext);

    EXPECT_EQ(cmd_DeleteCertificate(d, app, c2, kExchange), CMD_OK);
    // Certificate and key pair go separately; the container stays, reporting zero bits and no
    // certificate. Asking for the deleted public key then gives 6A8C.
    EXPECT_EQ(cmd_DeleteKeyPair(d, app, c2, kExchange), CMD_OK);
    ASSERT_EQ(
        cmd_GetContainerInfo(d, app, "second", &type, &signBits, &exchangeBits, &signCert, &exchangeCert),
        CMD_OK);
    EXPECT_EQ(exchangeBits, 0u);
    EXPECT_EQ(exchangeCert, 0);
    n = sizeof answer;
    SW_IS(cmd_ExportPublicKey(d, app, c2, kExchange, answer, &n), 0x6A8C);
    EXPECT_EQ(cmd_CloseContainer(d, app, c1), CMD_OK);
    EXPECT_EQ(cmd_DeleteContainer(d, app, "first"), CMD_OK);
    // The name can no longer be opened once its container is deleted.
    SW_IS(cmd_OpenContainer(d, app, "first", &opened), 0x6A91);
  }
}

TEST_F(SimulatorCommands, SessionKeyCiphersEqualOpenSsl) {
  struct Case {
    // The number the token knows the cipher by, beside the OpenSSL cipher it must equal. An
    // ivLength of 0 gives an empty IV for ECB.
    uint32_t algorithm;
    const EVP_CIPHER* cipher;
    size_t keyLength, ivLength;
  } cases[] = {
      {0x80000111, EVP_aes_128_ecb(), 16, 0},
      {0x80000142, EVP_aes_256_cbc(), 32, 16},
      {0x402, EVP_sm4_cbc(), 16, 16},
      {0x80000242, EVP_des_ede3_cbc(), 24, 8},
  };
  for (Transport t : kAllTransports) {
    SCOPED_TRACE(hidsim::Simulator::transportName(t));
    device_base* d = fresh(t);
    ASSERT_NE(d, nullptr);
    const uint16_t app = ready(d);
    uint16_t container = 0;
    ASSERT_EQ(cmd_CreateContainer(d, app, "keys", &container), CMD_OK);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.algorithm);
      // 75 is no multiple of 8 or 16, so each cipher ends with a partial block that the final call
      // must pad.
      const Bytes key = randomBytes(c.keyLength), iv = randomBytes(c.ivLength), plain = randomBytes(75);
      uint16_t keyId = 0;
      ASSERT_EQ(cmd_SetSessionKey(d, app, container, c.algorithm, key.data(), key.size(), &keyId), CMD_OK);
      const Bytes expected = openssl_cipher(c.cipher, key, iv, plain, true);
      const size_t block = static_cast<size_t>(EVP_CIPHER_get_block_size(c.cipher));
      // The part that goes through the update call: 64 bytes for 16-byte blocks, leaving 11, and
      // 72 for 8-byte blocks, leaving 3. Padding brings both results to 80 bytes.
      const size_t whole = plain.size() / block * block;

      ASSERT_EQ(cmd_EncryptInit(d, app, container, keyId, iv.data(), iv.size(), 1, 0), CMD_OK);
      uint8_t out[256];
      size_t n = sizeof out;
      ASSERT_EQ(cmd_EncryptUpdate(d, app, container, keyId, plain.data(), whole, out, &n), CMD_OK);
      // Collected from the length each call reports, so the comparison holds however the token
      // divides its output between update and final.
      Bytes sealed(out, out + n);
      n = sizeof out;
      ASSERT_EQ(
          cmd_EncryptFinal(d, app, container, keyId, plain.data() + whole, plain.size() - whole, out, &n),
          CMD_OK);
      sealed.insert(sealed.end(), out, out + n);
      EXPECT_EQ(sealed, expected);

      ASSERT_EQ(cmd_DecryptInit(d, app, container, keyId, iv.data(), iv.size(), 1, 0), CMD_OK);
      // The last block is kept for the final call, where the padding is removed: 80 bytes split
      // into 64 and 16, or into 72 and 8 for triple DES.
      const size_t head = sealed.size() - block;
      n = sizeof out;
      ASSERT_EQ(cmd_DecryptUpdate(d, app, container, keyId, sealed.data(), head, out, &n), CMD_OK);
      Bytes opened(out, out + n);
      n = sizeof out;
      ASSERT_EQ(cmd_DecryptFinal(d, app, container, keyId, sealed.data() + head, block, out, &n), CMD_OK);
      opened.insert(opened.end(), out, out + n);
      EXPECT_EQ(opened, plain);
      // Frees the key's place; keys left over from these rounds would take room from the eight
      // that are loaded below.
      EXPECT_EQ(cmd_DestroySessionKey(d, app, container, keyId), CMD_OK);
    }
    // Eight keys fit; a ninth finds no room until one goes.
    std::vector<uint16_t> ids;
    const Bytes key = randomBytes(16);
    for (int i = 0; i < 8; ++i) {
      uint16_t id = 0;
      ASSERT_EQ(cmd_SetSessionKey(d, app, container, 0x401, key.data(), key.size(), &id), CMD_OK);
      ids.push_back(id);
    }
    uint16_t ninth = 0;
    SW_IS(cmd_SetSessionKey(d, app, container, 0x401, key.data(), key.size(), &ninth), 0x6A84);
    // Removing any one key would do; the same request that was refused must then succeed.
    EXPECT_EQ(cmd_DestroySessionKey(d, app, container, ids[7]), CMD_OK);
    EXPECT_EQ(cmd_SetSessionKey(d, app, container, 0x401, key.data(), key.size(), &ninth), CMD_OK);
  }
}

}  // namespace
