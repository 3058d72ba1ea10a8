/*
 * Builds the world a minidriver test runs in: a temporary folder with copies of the two modules,
 * simulated tokens, a shared-memory slot map, and the card layer's side of the CARD_DATA block.
 * SetUp points the environment at that folder before load() opens the minidriver, and teardown
 * deletes the context before the simulator goes. A second route, openToken(), reaches the token
 * module directly so that tests can plant or inspect objects behind the minidriver's back. Both
 * routes share one process and therefore one PKCS #11 login state.
 */
#include "card_fixture.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>

#include "plat/ipc.h"
#include "plat/registry.h"
#include "slot_map.h"
#include "testsupport/util.h"

namespace quill_test {

// The private half is dropped with the key, so objects made from the result can be read but not
// signed with. BN_bn2bin writes no leading zeros: a 1024-bit modulus gives 128 bytes and the
// exponent 65537 gives three.
KeyParts rsaKey() {
  EVP_PKEY* key = EVP_RSA_gen(1024);
  // Starting from null makes OpenSSL allocate both numbers, which is why they are freed here.
  BIGNUM *n = nullptr, *e = nullptr;
  EVP_PKEY_get_bn_param(key, "n", &n);
  EVP_PKEY_get_bn_param(key, "e", &e);
  KeyParts k;
  k.modulus.resize(BN_num_bytes(n));
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(k.modulus.data()));
  k.exponent.resize(BN_num_bytes(e));
  BN_bn2bin(e, reinterpret_cast<unsigned char*>(k.exponent.data()));
  BN_free(n);
  BN_free(e);
  EVP_PKEY_free(key);
  return k;
}

std::string makeCert(const std::string& cn, KeyParts* k) {
  EVP_PKEY* key = EVP_RSA_gen(1024);
  X509* x = X509_new();
  // X.509 counts versions from zero, so 2 means v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Copying the subject makes the certificate self-issued. This and the public key have to be set
  // before X509_sign, because the signature covers them.
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  // With a null pointer i2d_X509 allocates the output itself, and OPENSSL_free must release it.
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  std::string out(reinterpret_cast<char*>(der), len);
  OPENSSL_free(der);
  BIGNUM *n = nullptr, *e = nullptr;
  EVP_PKEY_get_bn_param(key, "n", &n);
  EVP_PKEY_get_bn_param(key, "e", &e);
  k->modulus.resize(BN_num_bytes(n));
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(k->modulus.data()));
  k->exponent.resize(BN_num_bytes(e));
  BN_bn2bin(e, reinterpret_cast<unsigned char*>(k->exponent.data()));
  BN_free(n);
  BN_free(e);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

std::vector<uint8_t> atrOf(char digit) {
  // Five leading bytes plus 13 characters of text give 18 in total. The unit digit comes last,
  // which is what lets a test change the unit through back().
  std::vector<uint8_t> atr = {0x3B, 0x8E, 0x40, 0x14, 0x48};
  std::string text = std::string("Tovelin V R ") + digit;
  atr.insert(atr.end(), text.begin(), text.end());
  return atr;
}

// Holds for units 0 to 9, since the unit becomes a single character.
std::u16string cardNameOf(int unit) { return u"Tovelin Token " + std::u16string(1, u'0' + unit); }

void CardTest::SetUp() {
  dir_ = std::make_unique<testsupport::TempDir>("quill");
  testsupport::uniqueIpcPrefix();
  std::string devices = dir_->file("devices");
  setenv("VELMORIN_DEVICE_DIR", devices.c_str(), 1);
  setenv("VELMORIN_REGISTRY_DIR", dir_->makeDir("registry").c_str(), 1);
  // Traces on, in a drive folder of the test's own.
  setenv("VELMORIN_DRIVE_DIR", dir_->makeDir("drive").c_str(), 1);
  dir_->makeDir("drive/tovelin");
  // Copying both modules gives the test paths of its own, so the loader does not hand back a
  // module loaded by an earlier test.
  for (const char* so : {"Quillcard.so", "tovelin11.so"})
    testsupport::writeFile(dir_->file(so), testsupport::readFile(std::string(VELMORIN_BIN_DIR) + "/" + so));
  sim_ = std::make_unique<tovsim::Simulator>(devices);
  map_ = std::make_unique<rdrsvc::SlotMap>();
  ASSERT_TRUE(map_->create());
}

void CardTest::TearDown() {
  // The guards cover a test that stopped before load(), one whose acquisition was refused, and one
  // that already deleted its context. Deletion comes first because the context may still need its
  // token.
  if (acquire_ && card_.pvVendorSpecific && card_.pfnCardDeleteContext) card_.pfnCardDeleteContext(&card_);
  // The minidriver keeps the token module for the process's life; the simulator goes with the test.
  lib_.release();
  sim_.reset();
  map_.reset();
  // Removal by name also catches a segment that a test created directly, without map_.
  plat::SharedMemory::remove(rdrsvc::kSlotMapName);
}

std::string CardTest::attach(int n, uint32_t maxFailedLogins) {
  tovsim::TokenConfig c;
  c.id = "tok" + std::to_string(n);
  c.serial = serialOf(n);
  c.userPolicy.maxFailedLogins = maxFailedLogins;
  c.soPolicy.maxFailedLogins = maxFailedLogins;
  return sim_->attach(c);
}

void CardTest::mapEntry(size_t i, uint8_t unit, const std::string& serial) {
  rdrsvc::SlotMapEntry e;
  e.unit = unit;
  // A shorter serial leaves the remaining bytes as they were initialised, and a longer one is cut
  // to the field.
  memcpy(e.serial.data(), serial.data(), std::min(serial.size(), e.serial.size()));
  map_->write(i, e);
}

void CardTest::setRegistryDword(const std::string& key, const std::string& name, uint32_t value) {
  ASSERT_EQ(plat::registryCreateKey(plat::RegistryHive::LocalMachine, key), 0);
  // The value is stored as its four raw bytes in host order, not as text.
  std::string data(4, '\0');
  memcpy(data.data(), &value, 4);
  ASSERT_EQ(plat::registrySetValue(plat::RegistryHive::LocalMachine, key, name, data), 0);
}

void CardTest::setOsVersion(const std::string& version) {
  const std::string key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  ASSERT_EQ(plat::registryCreateKey(plat::RegistryHive::LocalMachine, key), 0);
  ASSERT_EQ(plat::registrySetValue(plat::RegistryHive::LocalMachine, key, "CurrentVersion", version), 0);
}

void CardTest::load() {
  // A failed ASSERT leaves this function but not its caller; acquire_ then stays null, which
  // teardown checks for.
  ASSERT_TRUE(lib_.open(dir_->file("Quillcard.so"))) << lib_.error();
  acquire_ = reinterpret_cast<PFN_CARD_ACQUIRE_CONTEXT>(lib_.symbol("CardAcquireContext"));
  ASSERT_NE(acquire_, nullptr);
}

void CardTest::prepare(int atrUnit, int nameUnit, DWORD version) {
  // The block points into atr_ and name_, so both must be filled before their addresses are taken
  // and left alone while the block is in use.
  atr_ = atrOf(static_cast<char>('0' + atrUnit));
  name_ = cardNameOf(nameUnit);
  // Starting from an empty block also forgets pvVendorSpecific. Delete a live context before
  // preparing again, or nothing can reach it any more.
  card_ = CARD_DATA{};
  card_.dwVersion = version;
  card_.pbAtr = atr_.data();
  card_.cbAtr = static_cast<DWORD>(atr_.size());
  card_.pwszCardName = name_.c_str();
  // With the C heap behind the callbacks, tests release returned buffers with plain free().
  card_.pfnCspAlloc = malloc;
  card_.pfnCspReAlloc = realloc;
  card_.pfnCspFree = free;
  // These handles only have to be non-zero to get past the entry checks.
  card_.hSCardCtx = 0x11;
  card_.hScard = 0x22;
}

void CardTest::acquireUnit0(uint32_t maxFailedLogins) {
  attach(0, maxFailedLogins);
  mapEntry(0, 0, serialOf(0));
  load();
  prepare(0, 0);
  ASSERT_EQ(acquire(), SCARD_S_SUCCESS);
}

std::string CardTest::trace(const char* file) {
  std::string path = dir_->file(std::string("drive/tovelin/") + file);
  return testsupport::fileExists(path) ? testsupport::readFile(path) : "";
}

void CardTest::openToken() {
  ASSERT_TRUE(token_.open(dir_->file("tovelin11.so")));
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(token_.symbol("C_GetFunctionList"));
  ASSERT_EQ(getList(&f_), CKR_OK);
  // The block is the caller's while the module is loaded, which is for the rest of the process.
  static auto* kept = new std::vector<CK_FUNCTION_LIST*>;
  // The vector is not freed, so the function lists stay reachable after the fixture that fetched
  // them is gone.
  kept->push_back(f_);
  // The minidriver binds at its first acquisition; then it finds the module initialised here.
  CK_RV init = f_->C_Initialize(nullptr);
  ASSERT_TRUE(init == CKR_OK || init == CKR_CRYPTOKI_ALREADY_INITIALIZED) << init;
  CK_SLOT_ID slots[4];
  // Goes in as the room in slots and comes out as the number found; more than four slots would
  // fail the call.
  CK_ULONG n = 4;
  ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
  ASSERT_EQ(f_->C_OpenSession(slots[0], CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &s_), CKR_OK);
  std::string pin = kUserPin;
  // A minidriver context that has authenticated already counts as this process's login, hence the
  // second accepted answer.
  CK_RV login = f_->C_Login(s_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
  ASSERT_TRUE(login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN) << login;
}

void CardTest::closeToken() {
  // Logging out affects the process's other sessions on this token too, including those of the
  // minidriver.
  f_->C_Logout(s_);
  f_->C_CloseSession(s_);
}

CK_OBJECT_HANDLE CardTest::addPublicKey(const KeyParts& k, const std::string& id, const std::string& label,
                                        bool encrypt) {
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE, enc = encrypt ? CK_TRUE : CK_FALSE;
  // CK_ATTRIBUTE takes non-const pointers, so the template points at local copies, which live
  // until C_CreateObject returns.
  std::string mod = k.modulus, exp = k.exponent, idv = id, lab = label;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},         {CKA_KEY_TYPE, &type, sizeof type},
                      {CKA_TOKEN, &yes, sizeof yes},         {CKA_PRIVATE, &no, sizeof no},
                      {CKA_ENCRYPT, &enc, sizeof enc},       {CKA_VERIFY, &yes, sizeof yes},
                      {CKA_MODULUS, mod.data(), mod.size()}, {CKA_PUBLIC_EXPONENT, exp.data(), exp.size()},
                      {CKA_ID, idv.data(), idv.size()},      {CKA_LABEL, lab.data(), lab.size()}};
  CK_OBJECT_HANDLE h = 0;
  // The count must match the rows of the template; a row added without raising it would be
  // ignored.
  EXPECT_EQ(f_->C_CreateObject(s_, t, 10, &h), CKR_OK);
  return h;
}

CK_OBJECT_HANDLE CardTest::addCertificate(const std::string& id, const std::string& label) {
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  std::string der = "\x30\x03\x02\x01\x01", idv = id, lab = label;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},       {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                      {CKA_TOKEN, &yes, sizeof yes},       {CKA_PRIVATE, &no, sizeof no},
                      {CKA_VALUE, der.data(), der.size()}, {CKA_ID, idv.data(), idv.size()},
                      {CKA_LABEL, lab.data(), lab.size()}};
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(f_->C_CreateObject(s_, t, 7, &h), CKR_OK);
  return h;
}

}  // namespace quill_test
