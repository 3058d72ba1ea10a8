/*
 * Builds, once per process, what the benchmarks run on: initialised tokens, a signing key,
 * certificates to list, and two separately loaded library copies beside the directly called
 * PKCS#11 module. World::get() triggers it, and the order in the constructor matters: tokens
 * first, then Module finds their slots by label and stores objects, then the Library copies bind
 * to the same module and log in. Slots carry two numberings, the library's index from bind() and
 * the module's CK_SLOT_ID from slotOf(); the token label links them. Steps checked by require or
 * requireRv throw std::runtime_error.
 */
#include "fixture.h"

#include <dlfcn.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <stdexcept>

namespace bench_core {

// Two upper-case digits per byte, high half first: the byte 161 gives "A1", the form in which
// kSignKeyId is written.
std::string hexOf(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

namespace {

void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

void requireRv(CK_RV rv, const std::string& what) {
  if (rv != CKR_OK) throw std::runtime_error(what + ": CK_RV " + std::to_string(rv));
}

// PKCS#11 pads its text fields with blanks and does not end them with a null, so the length must
// come from the caller. An all-blank field gives "": find_last_not_of returns npos, and npos + 1
// wraps to 0.
std::string blankTrimmed(const unsigned char* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  return s.substr(0, s.find_last_not_of(' ') + 1);
}

// A self-signed certificate for the key, DER, and its subject's DER.
std::string certificateDer(EVP_PKEY* key, int serial, std::string& subjectDer) {
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400L * 365);
  // This pointer is into the certificate itself: the entries added below go straight into its
  // subject and need no setting afterwards.
  X509_NAME* name = X509_get_subject_name(x.get());
  const std::string cn = "Listed Holder " + std::to_string(serial);
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("NL"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Bench Org"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  // The issuer is set from the finished name; entries added after this call would be missing from
  // it, and the certificate would no longer name itself as issuer.
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key);
  // X509_sign returns the signature's length, or 0 on failure. It comes after all the setters
  // because the signature covers every field set above.
  require(X509_sign(x.get(), key, EVP_sha256()) > 0, "X509_sign");
  // OpenSSL's i2d functions are called twice: with a null target for the length, then to write.
  // The second call moves the pointer it is given past the output, hence the separate sp and p.
  int sn = i2d_X509_NAME(name, nullptr);
  subjectDer.assign(static_cast<size_t>(sn), '\0');
  unsigned char* sp = reinterpret_cast<unsigned char*>(&subjectDer[0]);
  i2d_X509_NAME(name, &sp);
  int n = i2d_X509(x.get(), nullptr);
  std::string der(static_cast<size_t>(n), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(&der[0]);
  i2d_X509(x.get(), &p);
  return der;
}

}  // namespace

// Each copy is a file of its own because dlopen returns the image already loaded when it is given
// the same file again; two files give two sets of globals, one per configuration. The
// configuration is written before dlopen so that it is there from the moment the library is
// loaded.
Library::Library(const std::string& dir, bool logging) {
  const std::string path = dir + "/kmtvxe.so";
  testsupport::writeFile(path, testsupport::readFile(KMTVXE_SO));
  logPath_ = dir + "/kmtvxe.log";
  testsupport::writeFile(dir + "/kmtvxe.cfg", logging ? "TQ_LOG \"true\"\nTQ_LOG_PATH \"" + logPath_ + "\"\n"
                                                      : std::string("TQ_LOG \"false\"\n"));
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) throw std::runtime_error(std::string("dlopen kmtvxe.so: ") + dlerror());
}

void* Library::symbol(const char* name) const {
  void* p = dlsym(handle_, name);
  require(p != nullptr, std::string("export missing: ") + name);
  return p;
}

// The calls go in a fixed order: initVXE, then setCryptoki with the module's path, then the slot
// queries. The resulting indices belong to this copy and are not CK_SLOT_IDs.
std::map<std::string, int> Library::bind(const std::string& module) {
  int st = -1;
  fn<initVXE_fn>("initVXE")(&st);
  require(st == 0, "initVXE");
  fn<setCryptoki_fn>("setCryptoki")(module.c_str(), "", &st);
  require(st == 0, "setCryptoki " + std::to_string(st));
  int count = 0;
  fn<getSlotCount_fn>("getSlotCount")(&count, &st);
  require(st == 0, "getSlotCount");
  std::map<std::string, int> indexOf;
  for (int i = 0; i < count; ++i) {
    char label[512] = {}, maker[512] = {}, model[512] = {}, serial[512] = {};
    fn<getSlotInfo_fn>("getSlotInfo")(i, label, maker, model, serial, &st);
    require(st == 0, "getSlotInfo");
    std::string l = label;
    // The label is cut at its first blank, which removes padding: "sign-a   " becomes "sign-a".
    // Without a blank, find gives npos and the whole label is kept. Token labels used here must
    // therefore contain no blank, and of two equal labels the later slot wins.
    indexOf[l.substr(0, l.find(' '))] = i;
  }
  return indexOf;
}

Module::Module(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  require(h != nullptr, "dlopen " + path);
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
  require(getList != nullptr, "C_GetFunctionList");
  requireRv(getList(&f_), "C_GetFunctionList");
  CK_RV rv = f_->C_Initialize(nullptr);
  // Initialisation is per process, so a module that something else here has already initialised is
  // as good as one initialised now.
  require(rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED, "C_Initialize");
}

CK_SLOT_ID Module::slotOf(const std::string& label) const {
  CK_ULONG n = 0;
  // The first call, with a null list, only asks for the number of slots holding a token; the
  // second fills the list.
  requireRv(f_->C_GetSlotList(CK_TRUE, nullptr, &n), "C_GetSlotList");
  std::vector<CK_SLOT_ID> ids(n);
  requireRv(f_->C_GetSlotList(CK_TRUE, ids.data(), &n), "C_GetSlotList");
  for (CK_SLOT_ID id : ids) {
    CK_TOKEN_INFO info{};
    if (f_->C_GetTokenInfo(id, &info) == CKR_OK && blankTrimmed(info.label, sizeof info.label) == label)
      return id;
  }
  throw std::runtime_error("no token " + label);
}

// The identifier is read two digits at a time, so "A1" becomes the single byte 161. A trailing odd
// digit is ignored, and a pair that does not start with a hex digit makes std::stoi throw.
CK_OBJECT_HANDLE Module::find(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, const std::string& idHex) const {
  std::string id;
  for (size_t i = 0; i + 1 < idHex.size(); i += 2)
    id += static_cast<char>(std::stoi(idHex.substr(i, 2), nullptr, 16));
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, &id[0], id.size()}};
  requireRv(f_->C_FindObjectsInit(s, tmpl, 2), "C_FindObjectsInit");
  CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
  CK_ULONG got = 0;
  requireRv(f_->C_FindObjects(s, &h, 1, &got), "C_FindObjects");
  // The search is ended before returning, since a session allows one active search at a time and
  // the next C_FindObjectsInit on it would fail.
  f_->C_FindObjectsFinal(s);
  return got ? h : CK_INVALID_HANDLE;
}

World& World::get() {
  // Built at the first call; if the constructor throws, the next call starts it again.
  static World w;
  return w;
}

World::World() {
  const std::string modulePath = testsupport::SoftHsm::kModulePath;
  for (const char* label : {"sign-a", "sign-b"}) hsm.initToken(label, "so-pin", kPin);
  for (int n : kListingCounts) hsm.initToken("list-" + std::to_string(n), "so-pin", kPin);

  // One signing key, the same on both signing tokens.
  const std::string keyPem = dir.file("sign.key.pem"), keyDer = dir.file("sign.key.der");
  auto r = testsupport::runCommand(
      {"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", keyPem});
  require(r.exitCode == 0, r.describe());
  r = testsupport::runCommand({"openssl", "pkey", "-in", keyPem, "-outform", "DER", "-out", keyDer});
  require(r.exitCode == 0, r.describe());

  module = std::make_unique<Module>(modulePath);
  // The same key on both tokens keeps the signing work equal, whichever token a benchmark uses.
  for (const char* label : {"sign-a", "sign-b"})
    hsm.importPrivateKey(module->slotOf(label), kPin, keyDer, "signer", kSignKeyId);

  // The listing tokens: certificates of one key, each under an identifier of its own.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  require(key != nullptr, "EVP_RSA_gen");
  for (int n : kListingCounts) {
    CK_SLOT_ID slot = module->slotOf("list-" + std::to_string(n));
    listingSlotId[n] = slot;
    CK_SESSION_HANDLE s = 0;
    // Storing token objects needs a read-write session.
    requireRv((*module)->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
              "C_OpenSession");
    requireRv((*module)->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)),
                                 std::strlen(kPin)),
              "C_Login");
    for (int i = 0; i < n; ++i) {
      std::string subject;
      std::string der = certificateDer(key.get(), i + 1, subject);
      // A SHA-1 digest is exactly 20 bytes. It serves here only to turn the index into an
      // identifier that differs per certificate and is the same on every run.
      unsigned char id[20];
      std::string seed = "listed-" + std::to_string(i);
      EVP_Digest(seed.data(), seed.size(), id, nullptr, EVP_sha1(), nullptr);
      CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
      CK_CERTIFICATE_TYPE type = CKC_X_509;
      CK_BBOOL yes = CK_TRUE;
      // CKA_TOKEN makes the certificate outlive this session; the listings open sessions of their
      // own later and would otherwise find nothing.
      CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                             {CKA_TOKEN, &yes, sizeof yes},
                             {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                             {CKA_ID, id, sizeof id},
                             {CKA_SUBJECT, &subject[0], subject.size()},
                             {CKA_VALUE, &der[0], der.size()}};
      CK_OBJECT_HANDLE h = 0;
      requireRv((*module)->C_CreateObject(s, tmpl, 6, &h), "C_CreateObject");
    }
    (*module)->C_CloseSession(s);
  }

  quiet = std::make_unique<Library>(dir.makeDir("quiet"), false);
  logging = std::make_unique<Library>(dir.makeDir("logging"), true);
  auto quietIdx = quiet->bind(modulePath);
  auto loggingIdx = logging->bind(modulePath);
  // Only the quiet copy's indices are kept, because the getCerts and getPubKeys benchmarks run
  // through that copy.
  for (int n : kListingCounts) listingSlot[n] = quietIdx["list-" + std::to_string(n)];
  quietSignSlot = quietIdx["sign-a"];
  loggingSignSlot = loggingIdx["sign-b"];
  // This must be the token the quiet copy logs in to below: the bare signing benchmark opens its
  // session there without a login of its own and relies on that one to reach the private key.
  signSlotId = module->slotOf("sign-a");
  int st = -1;
  // A login closes the slot's other sessions, so each copy logs in to a token of its own.
  quiet->fn<login_fn>("login")(CKU_USER, quietSignSlot, kPin, &st);
  require(st == 0, "login (quiet) " + std::to_string(st));
  logging->fn<login_fn>("login")(CKU_USER, loggingSignSlot, kPin, &st);
  require(st == 0, "login (logging) " + std::to_string(st));
  // Both copies get the same mechanism, so their signing times can be compared with each other and
  // with the bare CKM_SHA256_RSA_PKCS call.
  for (Library* lib : {quiet.get(), logging.get()}) {
    lib->fn<setSignMech_fn>("setSignMech")(1, 3, 1, nullptr, &st);  // PKCS#1 v1.5, SHA-256 on the host
    require(st == 0, "setSignMech");
  }
}

}  // namespace bench_core
