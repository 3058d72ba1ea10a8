/*
 * Drives containers, their properties and the card's file system through the entry points in
 * card_, as the card layer would. A typical test attaches a token, enters its serial in the slot
 * map, loads the module, and puts objects on the token between openToken and closeToken. Only then
 * does it call prepare and acquire, so the objects are in place when the container table is looked
 * at. The results are checked through the card interface and, for certificates, also on the token
 * itself through f_.
 */
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include <cstring>

#include "card_fixture.h"

namespace quill_test {
namespace {

class ContainerTest : public CardTest {
 protected:
  DWORD auth() {
    std::string pin = "12345678";
    return card_.pfnCardAuthenticatePin(&card_, u"user", reinterpret_cast<PBYTE>(pin.data()),
                                        static_cast<DWORD>(pin.size()), nullptr);
  }
  // The checks here do not stop the test, so the structure comes back even after a failure. The
  // caller frees the key blobs in it.
  CONTAINER_INFO info(BYTE index) {
    CONTAINER_INFO ci{};
    EXPECT_EQ(card_.pfnCardGetContainerInfo(&card_, index, 0, &ci), SCARD_S_SUCCESS);
    EXPECT_EQ(ci.dwVersion, 1u);
    return ci;
  }
  DWORD containersAvailable() {
    CARD_FREE_SPACE_INFO fs{};
    DWORD len = 0;
    EXPECT_EQ(
        card_.pfnCardGetProperty(&card_, u"Free Space", reinterpret_cast<PBYTE>(&fs), sizeof fs, &len, 0),
        SCARD_S_SUCCESS);
    return fs.dwKeyContainersAvailable;
  }

  std::string readFile(const char* dir, const char* name, DWORD* rv) {
    PBYTE data = nullptr;
    DWORD len = 0;
    *rv = card_.pfnCardReadFile(&card_, const_cast<char*>(dir), const_cast<char*>(name), 0, &data, &len);
    // A failed read and an empty file both give an empty string, so callers tell them apart by
    // *rv. The test on data keeps a null pointer from being read.
    std::string out(reinterpret_cast<char*>(data), data ? len : 0);
    free(data);
    return out;
  }
  DWORD writeFile(const char* dir, const char* name, const std::string& data) {
    // The entry point takes a pointer to non-const bytes, so it is given a copy.
    std::string d = data;
    return card_.pfnCardWriteFile(&card_, const_cast<char*>(dir), const_cast<char*>(name), 0,
                                  reinterpret_cast<PBYTE>(d.data()), static_cast<DWORD>(d.size()));
  }
  // Certificate values on the token, seen through a session of the same module instance.
  std::vector<std::string> certificates() {
    CK_SESSION_HANDLE s = 0;
    CK_SLOT_ID slots[4];
    CK_ULONG n = 4;
    f_->C_GetSlotList(CK_TRUE, slots, &n);
    // The first listed token is used, which fits tests that attach just one.
    EXPECT_EQ(f_->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof cls};
    CK_OBJECT_HANDLE h[16];
    CK_ULONG count = 0;
    f_->C_FindObjectsInit(s, &t, 1);
    f_->C_FindObjects(s, h, 16, &count);
    f_->C_FindObjectsFinal(s);
    std::vector<std::string> out;
    for (CK_ULONG i = 0; i < count; ++i) {
      std::string v(4096, '\0');
      CK_ATTRIBUTE a = {CKA_VALUE, v.data(), v.size()};
      f_->C_GetAttributeValue(s, h[i], &a, 1);
      // The call sets ulValueLen to the real length, and the 4096-byte buffer is cut to it so that
      // whole values can be compared.
      v.resize(a.ulValueLen);
      out.push_back(v);
    }
    f_->C_CloseSession(s);
    return out;
  }
};

TEST_F(ContainerTest, TablePairsCertificatesAndKeysById) {
  attach(0);
  mapEntry(0, 0, serialOf(0));
  load();
  openToken();
  KeyParts a = rsaKey(), b = rsaKey(), c = rsaKey();
  addCertificate("\x01\xA2\x3B\xC4", "MyCertificate1");
  addPublicKey(a, "\x01\xA2\x3B\xC4", "MyCertificate1", true);
  addPublicKey(b, "\x0A\x1B", "bare1", false);   // a key pair without certificate
  addCertificate("\x0C", "lonely certificate");  // no public key: no container
  closeToken();
  prepare(0, 0);
  ASSERT_EQ(acquire(), SCARD_S_SUCCESS);
  // Two of the 40 containers are used, as the certificate without a public key takes none: 40 - 2
  // = 38.
  EXPECT_EQ(containersAvailable(), 38u);

  // Container 0: from the certificate, the key can encrypt, so it is the key-exchange key.
  CONTAINER_INFO ci = info(0);
  // The blob is 20 bytes of headers followed by the modulus.
  ASSERT_EQ(ci.cbKeyExPublicKey, 20 + a.modulus.size());
  EXPECT_EQ(ci.cbSigPublicKey, 0u);
  const uint8_t* blob = ci.pbKeyExPublicKey;
  EXPECT_EQ(blob[0], 6);
  EXPECT_EQ(blob[1], 2);
  uint32_t alg = 0, magic = 0, bits = 0, exp = 0;
  memcpy(&alg, blob + 4, 4);
  memcpy(&magic, blob + 8, 4);
  memcpy(&bits, blob + 12, 4);
  memcpy(&exp, blob + 16, 4);
  EXPECT_EQ(alg, 0xA400u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob + 8), 4), "RSA1");
  EXPECT_EQ(bits, a.modulus.size() * 8);
  EXPECT_EQ(exp, 65537u);
  // The blob stores the modulus little-endian while the helper holds it big-endian, so one of them
  // is reversed for the comparison.
  std::string reversed(a.modulus.rbegin(), a.modulus.rend());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob + 20), a.modulus.size()), reversed);
  free(ci.pbKeyExPublicKey);

  // Container 1: the bare key, signature only.
  ci = info(1);
  EXPECT_EQ(ci.cbKeyExPublicKey, 0u);
  ASSERT_EQ(ci.cbSigPublicKey, 20 + b.modulus.size());
  memcpy(&alg, ci.pbSigPublicKey + 4, 4);
  // The algorithm identifier follows the key's use: 0x2400 for this signature key, 0xA400 for the
  // key-exchange key of container 0.
  EXPECT_EQ(alg, 0x2400u);
  free(ci.pbSigPublicKey);

  // The first unused index, the first beyond the 40 containers and the largest a BYTE holds: each
  // is a success with no keys, not an error.
  for (BYTE empty : {BYTE(2), BYTE(40), BYTE(255)}) {
    ci = info(empty);
    EXPECT_EQ(ci.cbSigPublicKey + ci.cbKeyExPublicKey, 0u);
  }
  (void)c;
}

TEST_F(ContainerTest, ContainerNamesAtTheirBounds) {
  attach(0);
  mapEntry(0, 0, serialOf(0));
  load();
  openToken();
  // A label whose text ends before five characters is kept as it is.
  addPublicKey(rsaKey(), "\x01\x02\x03\x04", std::string("ab\0\0\0\0\0", 7), false);
  // An ID of 150 bytes names a short-labelled key with 100 digits, of which the map keeps 39.
  std::string longId;
  for (int i = 0; i < 150; ++i) longId += static_cast<char>(i);
  addPublicKey(rsaKey(), longId, "key", false);
  closeToken();
  prepare(0, 0);
  ASSERT_EQ(acquire(), SCARD_S_SUCCESS);
  DWORD rv = 0;
  std::string map = readFile("mscp", "cmapfile", &rv);
  ASSERT_EQ(map.size(), 2 * sizeof(CONTAINER_MAP_RECORD));
  CONTAINER_MAP_RECORD r[2];
  memcpy(r, map.data(), sizeof r);
  EXPECT_EQ(std::u16string(r[0].wszGuid), u"ab");
  std::u16string digits;
  // Each ID byte gives one digit, from its low four bits: byte 0x0A gives A and byte 0x10 gives 0
  // again, so the digits repeat every 16 bytes.
  for (int i = 0; i < 39; ++i) digits += u"0123456789ABCDEF"[i & 0x0F];
  EXPECT_EQ(std::u16string(r[1].wszGuid), digits);
}

TEST_F(ContainerTest, ContainerProperties) {
  acquireUnit0();
  CONTAINER_INFO ci{};
  DWORD len = 0, role = 0;
  auto* p = reinterpret_cast<PBYTE>(&ci);
  // One byte less than the structure needs must be refused, while the exact size is accepted
  // below.
  EXPECT_EQ(card_.pfnCardGetContainerProperty(&card_, 0, u"Container Info", p, sizeof ci - 1, &len, 0),
            ERROR_INSUFFICIENT_BUFFER);
  ASSERT_EQ(card_.pfnCardGetContainerProperty(&card_, 0, u"Container Info", p, sizeof ci, &len, 0),
            SCARD_S_SUCCESS);
  EXPECT_EQ(len, sizeof ci);
  EXPECT_EQ(ci.dwVersion, 1u);
  // Index 7 shows that the PIN role does not depend on the container.
  ASSERT_EQ(card_.pfnCardGetContainerProperty(&card_, 7, u"PIN Identifier", reinterpret_cast<PBYTE>(&role),
                                              sizeof role, &len, 0),
            SCARD_S_SUCCESS);
  EXPECT_EQ(role, ROLE_USER);
  // The same property in lower case is refused, as names are matched with their case.
  EXPECT_EQ(card_.pfnCardGetContainerProperty(&card_, 0, u"pin identifier", reinterpret_cast<PBYTE>(&role),
                                              sizeof role, &len, 0),
            SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(card_.pfnCardGetContainerProperty(&card_, 0, u"PIN Identifier", reinterpret_cast<PBYTE>(&role),
                                              sizeof role, &len, 1),
            SCARD_E_INVALID_PARAMETER);
}

TEST_F(ContainerTest, DeleteNeedsBothKeys) {
  attach(0);
  mapEntry(0, 0, serialOf(0));
  load();
  openToken();
  addPublicKey(rsaKey(), "\x0A\x1B", "bare1", false);
  closeToken();
  prepare(0, 0);
  ASSERT_EQ(acquire(), SCARD_S_SUCCESS);
  // No private key: the deletion fails, reported as a failure, and the container stays.
  EXPECT_NE(card_.pfnCardDeleteContainer(&card_, 0, 0), SCARD_S_SUCCESS);
  // 40 - 1 = 39: the container still counts as used after the failed deletion.
  EXPECT_EQ(containersAvailable(), 39u);
  EXPECT_NE(card_.pfnCardDeleteContainer(&card_, 5, 0), SCARD_S_SUCCESS);
}

TEST_F(ContainerTest, RootFilesAndListings) {
  acquireUnit0();
  DWORD rv = 0;
  EXPECT_EQ(readFile(nullptr, "cardid", &rv), serialOf(0));
  // The upper-case name shows that file names are matched without regard to case. The explicit
  // length of 8 keeps the four trailing zero bytes in the comparison.
  EXPECT_EQ(readFile(nullptr, "CARDAPPS", &rv), std::string("mscp\0\0\0\0", 8));
  // Six zero bytes are what cardcf holds in a zero-filled VendorContext until something is written
  // to it.
  EXPECT_EQ(readFile(nullptr, "cardcf", &rv), std::string(6, '\0'));
  ASSERT_EQ(writeFile(nullptr, "cardcf", "\1\2\3\4\5\6"), SCARD_S_SUCCESS);
  EXPECT_EQ(readFile(nullptr, "cardcf", &rv), "\1\2\3\4\5\6");
  EXPECT_EQ(readFile("mscp", "msroots", &rv), "");
  EXPECT_EQ(rv, SCARD_S_SUCCESS);
  // With no container the map is an empty file that exists, so the read succeeds with no data.
  EXPECT_EQ(readFile("mscp", "cmapfile", &rv), "");
  EXPECT_EQ(rv, SCARD_S_SUCCESS);
  readFile("other", "cardid", &rv);
  EXPECT_EQ(rv, SCARD_E_DIR_NOT_FOUND);
  // This name is refused as a parameter, unlike "other", which is merely not found.
  readFile("toolongdir", "cardid", &rv);
  EXPECT_EQ(rv, SCARD_E_INVALID_PARAMETER);
  readFile(nullptr, "nothing", &rv);
  EXPECT_EQ(rv, SCARD_E_FILE_NOT_FOUND);
  EXPECT_EQ(
      card_.pfnCardCreateFile(&card_, nullptr, const_cast<char*>("anything"), 0, EveryoneReadUserWriteAc),
      SCARD_S_SUCCESS);

  char* names = nullptr;
  DWORD len = 0;
  ASSERT_EQ(card_.pfnCardEnumFiles(&card_, const_cast<char*>("MSCP"), &names, &len, 0), SCARD_S_SUCCESS);
  // The length counts the terminators and the final zero: 9 + 8 + 6 + 6 + 1 = 30. The directory
  // was asked for as "MSCP", so its case does not matter either.
  EXPECT_EQ(std::string(names, len), std::string("cmapfile\0msroots\0ksc00\0ksc01\0", 30));
  free(names);
  ASSERT_EQ(card_.pfnCardEnumFiles(&card_, nullptr, &names, &len, 0), SCARD_S_SUCCESS);
  EXPECT_EQ(std::string(names, len), std::string("cardapps\0cardcf\0cardid\0", 24));
  free(names);

  // A map the card layer wrote counts for the free containers.
  ASSERT_EQ(writeFile("mscp", "cmapfile", std::string(3 * sizeof(CONTAINER_MAP_RECORD), '\0')),
            SCARD_S_SUCCESS);
  CARD_FREE_SPACE_INFO fs{};
  ASSERT_EQ(card_.pfnCardQueryFreeSpace(&card_, 0, &fs), SCARD_S_SUCCESS);
  EXPECT_EQ(fs.dwKeyContainersAvailable, 37u);
  EXPECT_EQ(fs.dwMaxKeyContainers, 40u);
  // More records than a card holds leave none free (never a count that wrapped around).
  ASSERT_EQ(writeFile("mscp", "cmapfile", std::string(45 * sizeof(CONTAINER_MAP_RECORD), '\0')),
            SCARD_S_SUCCESS);
  ASSERT_EQ(card_.pfnCardQueryFreeSpace(&card_, 0, &fs), SCARD_S_SUCCESS);
  EXPECT_EQ(fs.dwKeyContainersAvailable, 0u);
  // Goes back to three records, as the file size checked below is three times the record size.
  ASSERT_EQ(writeFile("mscp", "cmapfile", std::string(3 * sizeof(CONTAINER_MAP_RECORD), '\0')),
            SCARD_S_SUCCESS);
  CARD_FILE_INFO fi{};
  ASSERT_EQ(card_.pfnCardGetFileInfo(&card_, const_cast<char*>("mscp"), const_cast<char*>("cmapfile"), &fi),
            SCARD_S_SUCCESS);
  EXPECT_EQ(fi.cbFileSize, 3 * sizeof(CONTAINER_MAP_RECORD));
  EXPECT_EQ(fi.AccessCondition, EveryoneReadUserWriteAc);
}

TEST_F(ContainerTest, CertificateFilesAndMap) {
  attach(0);
  mapEntry(0, 0, serialOf(0));
  load();
  openToken();
  KeyParts k;
  std::string cert = makeCert("first", &k);
  // The key stored here is the one in cert, but the certificate itself is not put on the token, so
  // the container starts without one.
  addPublicKey(k, "\x0A\x1B", "bare1", false);
  closeToken();
  prepare(0, 0);
  ASSERT_EQ(acquire(), SCARD_S_SUCCESS);

  DWORD rv = 0;
  std::string map = readFile("mscp", "cmapfile", &rv);
  ASSERT_EQ(map.size(), sizeof(CONTAINER_MAP_RECORD));
  CONTAINER_MAP_RECORD r;
  memcpy(&r, map.data(), sizeof r);
  // The only container is also the default one.
  EXPECT_EQ(r.bFlags, CONTAINER_MAP_VALID_CONTAINER | CONTAINER_MAP_DEFAULT_CONTAINER);
  EXPECT_EQ(r.wSigKeySizeBits, 1024);
  // One digit per ID byte, from its low four bits: 0x0A gives A and 0x1B gives B.
  EXPECT_EQ(std::u16string(r.wszGuid), u"AB");

  // A key pair without certificate: no certificate file.
  readFile("mscp", "kxc00", &rv);
  EXPECT_EQ(rv, SCARD_E_FILE_NOT_FOUND);
  CARD_FILE_INFO fi{};
  EXPECT_EQ(card_.pfnCardGetFileInfo(&card_, const_cast<char*>("mscp"), const_cast<char*>("kxc00"), &fi),
            SCARD_E_UNEXPECTED);

  // The certificate writes and deletions below all run under this login.
  ASSERT_EQ(auth(), SCARD_S_SUCCESS);
  // Data that is no certificate is refused with the same code as a container that does not exist.
  EXPECT_EQ(writeFile("mscp", "kxc00", "not a certificate"), SCARD_E_FILE_NOT_FOUND);
  ASSERT_EQ(writeFile("mscp", "kxc00", cert), SCARD_S_SUCCESS);
  // "ksc0" reaches the same container as "kxc00": either certificate prefix and a single-digit
  // index are accepted.
  ASSERT_EQ(writeFile("mscp", "ksc0", cert), SCARD_S_SUCCESS);  // the same again changes nothing
  EXPECT_EQ(certificates(), std::vector<std::string>{cert});
  EXPECT_EQ(readFile("mscp", "kxc00", &rv), cert);
  EXPECT_EQ(writeFile("mscp", "kxc07", cert), SCARD_E_FILE_NOT_FOUND);

  KeyParts other;
  std::string replacement = makeCert("second", &other);
  ASSERT_EQ(writeFile("mscp", "kxc00", replacement), SCARD_S_SUCCESS);
  // Exactly one certificate remains, so a write replaces the old object and does not add a second
  // one.
  EXPECT_EQ(certificates(), std::vector<std::string>{replacement});

  // Deleting the certificate file removes the object; the container stays.
  EXPECT_EQ(card_.pfnCardDeleteFile(&card_, nullptr, const_cast<char*>("kxc00"), 0), SCARD_E_DIR_NOT_FOUND);
  ASSERT_EQ(card_.pfnCardDeleteFile(&card_, const_cast<char*>("mscp"), const_cast<char*>("kxc00"), 0),
            SCARD_S_SUCCESS);
  EXPECT_TRUE(certificates().empty());
  EXPECT_EQ(card_.pfnCardDeleteFile(&card_, const_cast<char*>("mscp"), const_cast<char*>("kxs00"), 0),
            SCARD_E_FILE_NOT_FOUND);  // no private key
  EXPECT_EQ(card_.pfnCardDeleteFile(&card_, const_cast<char*>("mscp"), const_cast<char*>("kxc05"), 0),
            SCARD_E_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace quill_test
