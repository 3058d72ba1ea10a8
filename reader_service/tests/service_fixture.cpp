/*
 * Gives the service's tests a private world inside the test process: four started virtual readers,
 * a token simulator, a copied token module and folders of their own. A test plugs tokens and may
 * put certificates on them, starts the service with the prepared settings, then watches it through
 * the reader state, the published slot map, the trace and the reported action lines. Those lines
 * can come from the service's threads, so one mutex guards their list. Teardown stops the service
 * before the simulator goes.
 */
#include "service_fixture.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "plat/dynload.h"

namespace rdrsvc_test {

// Builds a self-signed certificate, valid for one hour, and returns its DER bytes with the key's
// modulus and exponent as big-endian strings, the form PKCS#11 attributes take. A 1024-bit key
// gives a 128-byte modulus; the exponent 65537 gives the three bytes 01 00 01.
TestCert makeCert(const std::string& commonName) {
  TestCert out;
  EVP_PKEY* key = EVP_RSA_gen(1024);
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  // A null pointer makes i2d_X509 allocate the buffer itself, which is why OPENSSL_free follows
  // the copy.
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  out.der.assign(reinterpret_cast<char*>(der), len);
  OPENSSL_free(der);
  BIGNUM *n = nullptr, *e = nullptr;
  EVP_PKEY_get_bn_param(key, "n", &n);
  EVP_PKEY_get_bn_param(key, "e", &e);
  out.modulus.resize(BN_num_bytes(n));
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.modulus.data()));
  out.exponent.resize(BN_num_bytes(e));
  BN_bn2bin(e, reinterpret_cast<unsigned char*>(out.exponent.data()));
  BN_free(n);
  BN_free(e);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// The environment, the IPC prefix and the trace name are set before the driver, the simulator or
// the service is made, so that none of them starts on another test's names or folders.
void ReaderServiceTest::SetUp() {
  dir_ = std::make_unique<testsupport::TempDir>("rdrsvc");
  prefix_ = testsupport::uniqueIpcPrefix();
  std::string devices = dir_->file("devices");
  setenv("VELMORIN_DEVICE_DIR", devices.c_str(), 1);
  setenv("VELMORIN_REGISTRY_DIR", dir_->makeDir("registry").c_str(), 1);
  setDriveFolder('c', dir_->path());
  dir_->makeDir("tovelin");
  rdrsvc::setTraceFileName(rdrsvc::kServiceTraceFile);

  settings_.modulePath = dir_->file("tovelin11.so");
  testsupport::writeFile(settings_.modulePath,
                         testsupport::readFile(std::string(VELMORIN_BIN_DIR) + "/tovelin11.so"));
  settings_.certPropServiceImage = dir_->file("CertPropSvc");
  settings_.logindFolder = dir_->makeDir("nologind");  // no logind: the console user is this process's
  // Much shorter than the defaults of 1000 and 500 ms, so a test that needs a retry isn't held up
  // for seconds.
  settings_.moduleRetryMs = settings_.scanRetryMs = 50;
  settings_.waitRetryMs = 20;
  settings_.onAction = [this](const std::string& line) {
    std::lock_guard<std::mutex> lock(saidMutex_);
    said_.push_back(line);
  };

  // The driver has to be loaded before its devices are added, and each device is started through
  // the node that addDevice returned.
  ASSERT_EQ(dm_.loadDriver(tovelin_vcr::driverImage()), STATUS_SUCCESS);
  for (int i = 0; i < 4; ++i) {
    int node = -1;
    ASSERT_EQ(dm_.addDevice(tovelin_vcr::kHardwareId, &node), STATUS_SUCCESS);
    ASSERT_EQ(dm_.pnp(node, IRP_MN_START_DEVICE), STATUS_SUCCESS);
  }
  sim_ = std::make_unique<tovsim::Simulator>(devices);
}

// The service refers to dm_ and its callback to this fixture, so it is stopped first. A test that
// never started it has a null svc_.
void ReaderServiceTest::TearDown() {
  if (svc_) svc_->stop();
  svc_.reset();
  sim_.reset();
  plat::SharedMemory::remove(rdrsvc::kSlotMapName);
}

std::string ReaderServiceTest::attach(int n, const std::string& label) {
  tovsim::TokenConfig c;
  c.id = "tok" + std::to_string(n);
  c.serial = serialOf(n);
  c.label = label;
  return sim_->attach(c);
}

// The settings are passed by value here, so a test changes settings_ before this call.
void ReaderServiceTest::startService() {
  svc_ = std::make_unique<rdrsvc::VcrService>(dm_, settings_);
  ASSERT_TRUE(svc_->start());
}

// Returns 0 when the reader can't be opened, the request fails or fewer than four bytes come back.
ULONG ReaderServiceTest::readerState(const std::string& path) {
  std::unique_ptr<DeviceHandle> h;
  if (dm_.open(path, &h) != STATUS_SUCCESS) return 0;
  std::vector<UCHAR> out;
  if (h->ioctl(plat::smclib::IOCTL_SMARTCARD_GET_STATE, {}, 4, &out) != STATUS_SUCCESS || out.size() < 4)
    return 0;
  ULONG v = 0;
  memcpy(&v, out.data(), 4);
  return v;
}

rdrsvc::SlotMapEntry ReaderServiceTest::entry(size_t i) {
  rdrsvc::SlotMap map;
  if (!map.openExisting()) return {};
  return map.read(i);
}

std::string ReaderServiceTest::trace() {
  return testsupport::fileExists(rdrsvc::traceFilePath()) ? testsupport::readFile(rdrsvc::traceFilePath())
                                                          : "";
}

// Matches at position 0 only: "token removed" finds "token removed from reader 2" but not "token X
// bound to reader 2". An empty start returns every line.
std::vector<std::string> ReaderServiceTest::said(const std::string& start) {
  std::lock_guard<std::mutex> lock(saidMutex_);
  std::vector<std::string> out;
  for (const auto& line : said_)
    if (line.rfind(start, 0) == 0) out.push_back(line);
  return out;
}

std::string ReaderServiceTest::serialOfRecord(size_t i) {
  auto r = svc_->records()[i];
  return std::string(r.tokenSerial.begin(), r.tokenSerial.end());
}

// Runs fn in a logged-in read-write session on the first slot that holds a token. PKCS#11
// initialization counts for the whole process, so this belongs where the service isn't using the
// same module: C_Initialize would report it as already initialized, and C_Finalize would end it
// for both.
void ReaderServiceTest::onToken(const std::function<void(CK_FUNCTION_LIST*, CK_SESSION_HANDLE)>& fn) {
  plat::Library lib;
  ASSERT_TRUE(lib.open(settings_.modulePath)) << lib.error();
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(lib.symbol("C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  ASSERT_EQ(getList(&f), CKR_OK);
  // The block is the caller's while the module is loaded; the service keeps the module for good.
  static auto* kept = new std::vector<CK_FUNCTION_LIST*>;
  kept->push_back(f);
  lib.release();
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  CK_SLOT_ID slots[4];
  // Holds the array's capacity on entry and the number of slots found on return.
  CK_ULONG count = 4;
  ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
  ASSERT_GE(count, 1u);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(f->C_OpenSession(slots[0], CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  std::string pin = "12345678";
  ASSERT_EQ(f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()), CKR_OK);
  fn(f, s);
  f->C_Logout(s);
  f->C_CloseSession(s);
  f->C_Finalize(nullptr);
}

CK_OBJECT_HANDLE ReaderServiceTest::storeCert(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, const TestCert& c,
                                              const std::string& id, const std::string& label, bool withKey) {
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE, keyClass = CKO_PUBLIC_KEY;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_KEY_TYPE keyType = CKK_RSA;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  // Attribute values are non-const pointers, so the const arguments are copied first.
  std::string der = c.der, idv = id, lab = label, mod = c.modulus, exp = c.exponent;
  CK_ATTRIBUTE cert[] = {{CKA_CLASS, &certClass, sizeof certClass},
                         {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                         {CKA_TOKEN, &yes, sizeof yes},
                         {CKA_PRIVATE, &no, sizeof no},
                         {CKA_VALUE, der.data(), der.size()},
                         {CKA_ID, idv.data(), idv.size()},
                         {CKA_LABEL, lab.data(), lab.size()}};
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(f->C_CreateObject(s, cert, 7, &h), CKR_OK);
  // The public key shares the certificate's ID and label, which ties the two together; without it
  // the certificate stands alone on the token.
  if (withKey) {
    CK_ATTRIBUTE key[] = {
        {CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_TOKEN, &yes, sizeof yes},           {CKA_PRIVATE, &no, sizeof no},
        {CKA_MODULUS, mod.data(), mod.size()},   {CKA_PUBLIC_EXPONENT, exp.data(), exp.size()},
        {CKA_ID, idv.data(), idv.size()},        {CKA_LABEL, lab.data(), lab.size()}};
    CK_OBJECT_HANDLE k = 0;
    EXPECT_EQ(f->C_CreateObject(s, key, 8, &k), CKR_OK);
  }
  return h;
}

}  // namespace rdrsvc_test
