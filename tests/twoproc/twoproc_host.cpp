// A PKCS#11 host for the two-process tests: loads a module by path with dlopen, as any host does, and
// drives one token from several threads. The test runs two of these at once on one simulated token.
//
//   twoproc_host <module> prepare <user pin> [<so pin>]
//       With an SO PIN the token is initialised first (C_InitToken, C_InitPIN). Then, logged in as
//       the user, one RSA pair and, when the token offers CKM_EC_KEY_PAIR_GEN, one P-256 pair are
//       generated as token objects.
//   twoproc_host <module> work <control folder> <threads> <user pin> <rsa|ecdsa|rsa,ecdsa> [logout] [kills]
//       Each thread keeps a session and runs rounds: make sure the process is logged in, search the
//       keys, sign with each mechanism and verify every signature with OpenSSL (over the public key
//       read from the token) and the first of each round with C_Verify too; with "logout", thread 0
//       logs the process out every few rounds. Logging in and out excludes the other threads'
//       rounds, as a host that shares one login between threads must. With "kills", other hosts are
//       killed meanwhile, some in the middle of their PIN proof: a call may then also tell that the
//       login ended (CKR_USER_NOT_LOGGED_IN, and a private key out of sight), in every phase, after
//       which the host logs in again.
//
// The control folder carries the test's steps as files: the test writes "unplugged" before it
// unplugs the token, "replugged" after it plugs it back, and "stop"; the host writes "ready.<pid>"
// once every thread ended a round (done or failed) and "recovered.<pid>" once every thread finished
// a round begun after "replugged". Every call must succeed, except between "unplugged" and a
// thread's first round after "replugged", where a call may also give an error that tells the token
// went away.
//
// Standard output: one line "wrong: ..." per wrong result as it happens, then one line "signatures <n>
// ecdsa <n> rounds <n> tolerated <n> wrong <n>". Exit status 0 when nothing was wrong and C_Finalize
// succeeded.
#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <p11-kit/pkcs11.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

CK_FUNCTION_LIST_PTR f = nullptr;
std::string control;
bool exists(const std::string& name) {
  struct stat st;
  return ::stat((control + "/" + name).c_str(), &st) == 0;
}
void touch(const std::string& name) { std::ofstream(control + "/" + name) << "1\n"; }

// What every thread reports.
std::atomic<long> signatures{0}, ecdsaSignatures{0}, rounds{0}, tolerated{0};
std::mutex reportLock;
std::vector<std::string> wrong;
std::map<std::string, long> toleratedBy;  // "<call> <result>": how often
bool killsAround = false;                 // "kills": a login may end in any phase
void reportWrong(const std::string& what) {
  std::lock_guard<std::mutex> g(reportLock);
  if (wrong.size() < 50) {
    wrong.push_back(what);
    // At once, so that a host killed later still tells.
    std::printf("wrong: %s\n", what.c_str());
    std::fflush(stdout);
  }
}

std::string hex(CK_RV rv) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%lx", static_cast<unsigned long>(rv));
  return b;
}

// The errors by which a call may tell that its token went away or came back: the module's own
// answers to a missing device, and those of a session or login the removal ended.
// tovelin11's answer to a reply that is not whole: what the token's leaving in the middle of a reply gives.
constexpr CK_RV kTovelinReplyNotExpected = 0x82400004UL;

bool tellsTokenWentAway(CK_RV rv) {
  static const std::set<CK_RV> kAway = {
      CKR_TOKEN_NOT_PRESENT,         CKR_DEVICE_REMOVED,        CKR_DEVICE_ERROR,
      CKR_SESSION_HANDLE_INVALID,    CKR_SESSION_CLOSED,        CKR_SLOT_ID_INVALID,
      CKR_USER_NOT_LOGGED_IN,        CKR_GENERAL_ERROR,         CKR_FUNCTION_FAILED,
      CKR_TOKEN_NOT_RECOGNIZED,      CKR_OBJECT_HANDLE_INVALID, CKR_KEY_HANDLE_INVALID,
      CKR_OPERATION_NOT_INITIALIZED, kTovelinReplyNotExpected};
  return kAway.count(rv) != 0;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Bytes sha256(const Bytes& data) {
  Bytes out(32);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// DigestInfo of a SHA-256 digest, the data of a CKM_RSA_PKCS signature that OpenSSL verifies as
// RSA with SHA-256.
Bytes digestInfo(const Bytes& digest) {
  static const uint8_t kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  Bytes out(kPrefix, kPrefix + sizeof kPrefix);
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

Pkey rsaPublic(const Bytes& n, const Bytes& e) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) <= 0 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) <= 0)
    key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  return Pkey(key);
}

// A P-256 key from its CKA_EC_POINT (a DER OCTET STRING around the uncompressed point).
Pkey ecPublic(const Bytes& ecPoint) {
  if (ecPoint.size() < 3 || ecPoint[0] != 0x04) return nullptr;
  Bytes point(ecPoint.begin() + 2, ecPoint.end());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) <= 0 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) <= 0)
    key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  return Pkey(key);
}

bool opensslVerifiesRsa(EVP_PKEY* key, const Bytes& digest, const Bytes& sig) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = ctx && EVP_PKEY_verify_init(ctx) > 0 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) > 0 &&
            EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// r then s, each 32 bytes, as PKCS#11 gives an ECDSA signature.
bool opensslVerifiesEcdsa(EVP_PKEY* key, const Bytes& digest, const Bytes& sig) {
  if (sig.size() != 64) return false;
  ECDSA_SIG* s = ECDSA_SIG_new();
  ECDSA_SIG_set0(s, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(s, &der);
  ECDSA_SIG_free(s);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = n > 0 && ctx && EVP_PKEY_verify_init(ctx) > 0 &&
            EVP_PKEY_verify(ctx, der, static_cast<size_t>(n), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

// Rounds take it shared, logging in and out exclusive. A thread waiting to take it exclusive goes
// before threads that come to take it shared, so that a login is never starved by rounds.
class LoginLock {
 public:
  std::shared_lock<std::shared_mutex> shared() {
    { std::lock_guard<std::mutex> turn(turn_); }
    return std::shared_lock<std::shared_mutex>(rounds_);
  }
  std::pair<std::unique_lock<std::mutex>, std::unique_lock<std::shared_mutex>> exclusive() {
    std::unique_lock<std::mutex> turn(turn_);
    return {std::move(turn), std::unique_lock<std::shared_mutex>(rounds_)};
  }

 private:
  std::mutex turn_;
  std::shared_mutex rounds_;
};

// A call's failure: in the strict phases and for an error that does not tell of the token's absence
// it is wrong; otherwise it ends the round.
struct RoundFailed {
  CK_RV rv;
};

class Worker {
 public:
  Worker(int index, LoginLock& loginLock, const std::string& pin, bool rsa, bool ecdsa, bool logout)
      : index_(index), loginLock_(loginLock), pin_(pin), rsa_(rsa), ecdsa_(ecdsa), logout_(logout) {}

  // Rounds until "stop"; counts the thread in readyCount after its first round, done or failed, and
  // in recoveredCount after its first round begun after "replugged" and done.
  void run(std::atomic<int>& readyCount, std::atomic<int>& recoveredCount) {
    std::mt19937 random(static_cast<unsigned>(getpid() * 31 + index_));
    bool ready = false;
    for (long n = 0; !exists("stop"); ++n) {
      const bool afterReplug = exists("replugged");
      try {
        round(random, n);
        ++rounds;
        if (afterReplug && !recovered_) {
          recovered_ = true;
          ++recoveredCount;
        }
      } catch (const RoundFailed&) {
        dropSession();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!ready) {
        ready = true;
        ++readyCount;
      }
    }
    dropSession();
  }

 private:
  // A call's result: on failure, tolerated in the tolerant phase when it tells of the token's
  // absence, else reported as wrong; either way the round ends.
  void check(const char* call, CK_RV rv) {
    if (rv == CKR_OK) return;
    // "unplugged" is written before the token goes, so a failure it causes always finds it.
    if ((!recovered_ && exists("unplugged") && tellsTokenWentAway(rv)) ||
        (killsAround && rv == CKR_USER_NOT_LOGGED_IN)) {
      ++tolerated;
      std::lock_guard<std::mutex> g(reportLock);
      ++toleratedBy[std::string(call) + " " + hex(rv)];
    } else {
      reportWrong(std::string(call) + " gave " + hex(rv) + where());
    }
    throw RoundFailed{rv};
  }

  // " (thread <n>, <phase>)" for a report.
  std::string where() const {
    const char* phase = recovered_            ? "after the token came back"
                        : exists("unplugged") ? "while the token was away"
                                              : "before the token went away";
    return " (thread " + std::to_string(index_) + ", " + phase + ")";
  }

  void dropSession() {
    if (session_) f->C_CloseSession(session_);
    session_ = 0;
  }

  CK_SLOT_ID slotWithToken() {
    CK_SLOT_ID slots[16];
    CK_ULONG n = 16;
    check("C_GetSlotList", f->C_GetSlotList(CK_TRUE, slots, &n));
    if (n == 0) check("C_GetSlotList (no token)", CKR_TOKEN_NOT_PRESENT);
    return slots[0];
  }

  bool loggedIn() {
    CK_SESSION_INFO info{};
    check("C_GetSessionInfo", f->C_GetSessionInfo(session_, &info));
    return info.state == CKS_RW_USER_FUNCTIONS;
  }

  CK_OBJECT_HANDLE find(CK_OBJECT_CLASS cls, CK_KEY_TYPE type) {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}};
    CK_OBJECT_HANDLE found[4];
    CK_ULONG n = 0;
    check("C_FindObjectsInit", f->C_FindObjectsInit(session_, t, 2));
    CK_RV rv = f->C_FindObjects(session_, found, 4, &n);
    CK_RV end = f->C_FindObjectsFinal(session_);
    check("C_FindObjects", rv);
    check("C_FindObjectsFinal", end);
    if (n != 1) {
      // The private key is out of sight once the login ended (the token forgot it when it went away,
      // which another thread may have learnt meanwhile); in a session still logged in, a search that
      // answers tells the truth in every phase.
      if (cls == CKO_PRIVATE_KEY && !loggedIn())
        check("C_FindObjects (the login ended)", CKR_USER_NOT_LOGGED_IN);
      reportWrong("C_FindObjects found " + std::to_string(n) + " keys" + where());
      throw RoundFailed{CKR_GENERAL_ERROR};
    }
    return found[0];
  }

  Bytes attribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    check("C_GetAttributeValue", f->C_GetAttributeValue(session_, h, &a, 1));
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    check("C_GetAttributeValue", f->C_GetAttributeValue(session_, h, &a, 1));
    v.resize(a.ulValueLen);
    return v;
  }

  // Signs data with the private key and verifies the signature with OpenSSL, and when asked with the
  // public key on the module too.
  void signAndVerify(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE priv, CK_OBJECT_HANDLE pub, EVP_PKEY* key,
                     const Bytes& digest, bool onModule) {
    Bytes data = mech == CKM_RSA_PKCS ? digestInfo(digest) : digest;
    CK_MECHANISM m{mech, nullptr, 0};
    check("C_SignInit", f->C_SignInit(session_, &m, priv));
    Bytes sig(512);
    CK_ULONG n = sig.size();
    check("C_Sign", f->C_Sign(session_, data.data(), data.size(), sig.data(), &n));
    sig.resize(n);
    const bool good =
        mech == CKM_RSA_PKCS ? opensslVerifiesRsa(key, digest, sig) : opensslVerifiesEcdsa(key, digest, sig);
    if (!good) {
      // A signature the module gave as good is wrong in every phase.
      reportWrong(std::string(mech == CKM_RSA_PKCS ? "RSA" : "ECDSA") + " signature does not verify" +
                  where());
      throw RoundFailed{CKR_SIGNATURE_INVALID};
    }
    ++signatures;
    if (mech == CKM_ECDSA) ++ecdsaSignatures;
    if (!onModule) return;
    check("C_VerifyInit", f->C_VerifyInit(session_, &m, pub));
    CK_RV rv = f->C_Verify(session_, data.data(), data.size(), sig.data(), sig.size());
    if (rv == CKR_SIGNATURE_INVALID || rv == CKR_SIGNATURE_LEN_RANGE) {
      reportWrong("C_Verify refused a good signature with " + hex(rv) + where());
      throw RoundFailed{rv};
    }
    check("C_Verify", rv);
  }

  void round(std::mt19937& random, long n) {
    if (!session_) {
      const CK_SLOT_ID slot = slotWithToken();
      check("C_OpenSession",
            f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_));
    }
    if (logout_ && index_ == 0 && n % 5 == 4) {
      auto g = loginLock_.exclusive();
      if (loggedIn()) check("C_Logout", f->C_Logout(session_));
    }
    for (;;) {
      {
        auto g = loginLock_.shared();
        if (loggedIn()) {
          work(random);
          return;
        }
      }
      auto g = loginLock_.exclusive();
      if (!loggedIn())
        check("C_Login",
              f->C_Login(session_, CKU_USER,
                         reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin_.data())), pin_.size()));
    }
  }

  void work(std::mt19937& random) {
    Bytes message(64);
    for (auto& b : message) b = static_cast<uint8_t>(random());
    const Bytes digest = sha256(message);
    if (rsa_) {
      CK_OBJECT_HANDLE priv = find(CKO_PRIVATE_KEY, CKK_RSA), pub = find(CKO_PUBLIC_KEY, CKK_RSA);
      if (!rsaKey_) rsaKey_ = rsaPublic(attribute(pub, CKA_MODULUS), attribute(pub, CKA_PUBLIC_EXPONENT));
      signAndVerify(CKM_RSA_PKCS, priv, pub, rsaKey_.get(), digest, true);
    }
    if (ecdsa_) {
      CK_OBJECT_HANDLE priv = find(CKO_PRIVATE_KEY, CKK_EC), pub = find(CKO_PUBLIC_KEY, CKK_EC);
      if (!ecKey_) ecKey_ = ecPublic(attribute(pub, CKA_EC_POINT));
      // Several signatures a round, so that the processes' curve dialogues meet often; the module's
      // own verification (host arithmetic, slow) checks the first.
      for (int i = 0; i < 4; ++i) signAndVerify(CKM_ECDSA, priv, pub, ecKey_.get(), digest, i == 0);
    }
  }

  const int index_;
  LoginLock& loginLock_;
  const std::string pin_;
  const bool rsa_, ecdsa_, logout_;
  bool recovered_ = false;  // a round begun after "replugged" was done
  CK_SESSION_HANDLE session_ = 0;
  Pkey rsaKey_, ecKey_;
};

int work(int threads, const std::string& pin, const std::string& mechs, bool logout) {
  const bool rsa = mechs.find("rsa") != std::string::npos, ecdsa = mechs.find("ecdsa") != std::string::npos;
  LoginLock loginLock;
  std::atomic<int> ready{0}, recovered{0};
  std::vector<std::thread> pool;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < threads; ++i)
    workers.push_back(std::make_unique<Worker>(i, loginLock, pin, rsa, ecdsa, logout));
  for (auto& w : workers) pool.emplace_back([&, worker = w.get()] { worker->run(ready, recovered); });
  const std::string me = std::to_string(getpid());
  bool saidReady = false, saidRecovered = false;
  while (!exists("stop")) {
    if (!saidReady && ready == threads) saidReady = (touch("ready." + me), true);
    if (!saidRecovered && recovered == threads) saidRecovered = (touch("recovered." + me), true);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto& t : pool) t.join();
  workers.clear();
  const CK_RV fin = f->C_Finalize(nullptr);
  if (fin != CKR_OK) reportWrong("C_Finalize gave " + hex(fin));
  std::printf("signatures %ld ecdsa %ld rounds %ld tolerated %ld wrong %zu\n", signatures.load(),
              ecdsaSignatures.load(), rounds.load(), tolerated.load(), wrong.size());
  for (const auto& [what, n] : toleratedBy) std::printf("tolerated: %s %ld times\n", what.c_str(), n);
  return wrong.empty() ? 0 : 1;
}

// Makes the keys the workers use.
int prepare(const std::string& pin, const std::string& soPin) {
  auto need = [](const char* call, CK_RV rv) {
    if (rv != CKR_OK) {
      std::printf("prepare: %s gave %s\n", call, hex(rv).c_str());
      std::exit(1);
    }
  };
  CK_SLOT_ID slot = 0;
  CK_ULONG count = 1;
  need("C_GetSlotList", f->C_GetSlotList(CK_TRUE, &slot, &count));
  if (count == 0) need("C_GetSlotList", CKR_TOKEN_NOT_PRESENT);
  auto utf8 = [](const std::string& s) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data()));
  };
  CK_SESSION_HANDLE h = 0;
  if (!soPin.empty()) {
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "twoproc", 7);
    need("C_InitToken", f->C_InitToken(slot, utf8(soPin), soPin.size(), label));
    need("C_OpenSession", f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
    need("C_Login (SO)", f->C_Login(h, CKU_SO, utf8(soPin), soPin.size()));
    need("C_InitPIN", f->C_InitPIN(h, utf8(pin), pin.size()));
    need("C_CloseSession", f->C_CloseSession(h));
  }
  need("C_OpenSession", f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
  need("C_Login", f->C_Login(h, CKU_USER, utf8(pin), pin.size()));
  CK_BBOOL yes = CK_TRUE;
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  CK_ULONG bits = 1024;
  CK_MECHANISM rsaGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ATTRIBUTE rsaPub[] = {
      {CKA_TOKEN, &yes, 1}, {CKA_VERIFY, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits}};
  CK_ATTRIBUTE rsaPriv[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}};
  need("C_GenerateKeyPair (RSA)", f->C_GenerateKeyPair(h, &rsaGen, rsaPub, 3, rsaPriv, 3, &pub, &priv));

  CK_MECHANISM_INFO info{};
  if (f->C_GetMechanismInfo(slot, CKM_EC_KEY_PAIR_GEN, &info) == CKR_OK) {
    static const uint8_t kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_MECHANISM ecGen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE ecPub[] = {{CKA_TOKEN, &yes, 1},
                            {CKA_VERIFY, &yes, 1},
                            {CKA_EC_PARAMS, const_cast<uint8_t*>(kP256), sizeof kP256}};
    CK_ATTRIBUTE ecPriv[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}};
    need("C_GenerateKeyPair (EC)", f->C_GenerateKeyPair(h, &ecGen, ecPub, 3, ecPriv, 3, &pub, &priv));
  }
  need("C_Finalize", f->C_Finalize(nullptr));
  std::printf("prepared\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage =
      "usage: twoproc_host <module> prepare <user pin> [<so pin>]\n"
      "       twoproc_host <module> work <control folder> <threads> <user pin> <rsa|ecdsa|rsa,ecdsa> "
      "[logout] [kills]\n";
  if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
    std::printf("%s", usage.c_str());
    return 0;
  }
  const std::string verb = argc >= 3 ? argv[2] : "";
  bool logout = false, known = true;
  for (int i = 7; verb == "work" && i < argc; ++i) {
    if (std::strcmp(argv[i], "logout") == 0) {
      logout = true;
    } else if (std::strcmp(argv[i], "kills") == 0) {
      killsAround = true;
    } else {
      known = false;
    }
  }
  if (!known ||
      !((verb == "prepare" && (argc == 4 || argc == 5)) || (verb == "work" && argc >= 7 && argc <= 9))) {
    std::fprintf(stderr, "%s", usage.c_str());
    return 2;
  }
  // A host that hangs fails the test instead of stalling it.
  alarm(120);
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::printf("dlopen: %s\n", dlerror());
    return 3;
  }
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  if (!get || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) {
    std::printf("the module did not start\n");
    return 3;
  }
  if (verb == "prepare") return prepare(argv[3], argc == 5 ? argv[4] : "");
  control = argv[3];
  return work(std::atoi(argv[4]), argv[5], argv[6], logout);
}
