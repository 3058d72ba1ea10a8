// Two host processes on one simulated token: this one and a peer (hid_p11_peer) driven step by step.
// The token's security state is one for both, each process's login is its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <plat/objectlife.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "objects_fixture.h"
#include "peer.h"
#include "raw_token.h"
#include "testsupport/gateholder.h"
#include "testsupport/otheruser.h"
#include "testsupport/util.h"

namespace {

using namespace hidtest;

class TwoProcessLogins : public TokenWithPins {
 protected:
  void SetUp() override {
    wrapFirmware_ = [this](std::shared_ptr<hidsim::TokenFirmware> fw) {
      pausing_ = std::make_shared<PausingFirmware>(fw);
      return pausing_;
    };
    TokenWithPins::SetUp();
    s_ = open(0);
    ASSERT_EQ(login(s_, CKU_USER, kObjectsUser), CKR_OK);
    CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 1024;
    CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits}};
    CK_ATTRIBUTE kt[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
    CK_OBJECT_HANDLE pub = 0;
    ASSERT_EQ(f_->C_GenerateKeyPair(s_, &m, pt, 2, kt, 2, &pub, &key_), CKR_OK);
    ASSERT_EQ(f_->C_Logout(s_), CKR_OK);
    public_key_ = publicKey(pub);
  }

  // The key pair's public key, as OpenSSL checks signatures with it.
  std::shared_ptr<EVP_PKEY> publicKey(CK_OBJECT_HANDLE pub) {
    const std::vector<uint8_t> n = attribute(s_, pub, CKA_MODULUS),
                               e = attribute(s_, pub, CKA_PUBLIC_EXPONENT);
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> b(OSSL_PARAM_BLD_new(),
                                                                      OSSL_PARAM_BLD_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr),
                                                   BN_free),
        be(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr), BN_free);
    OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_RSA_N, bn.get());
    OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_RSA_E, be.get());
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(b.get()),
                                                                   OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()), 1);
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  }
  // True when OpenSSL finds hex a PKCS #1 signature of the peer's signed DigestInfo.
  bool verifies(const std::string& hex) {
    std::vector<uint8_t> sig;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      sig.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    const uint8_t data[35] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                              0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(public_key_.get(), nullptr), EVP_PKEY_CTX_free);
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), data, sizeof data) == 1;
  }

  static std::string loginCommand(CK_USER_TYPE who) {
    return who == CKU_SO ? "login so " + std::string(kObjectsSo) : "login user " + std::string(kObjectsUser);
  }
  // This process logs in as each user type and out again: no hold of another process stands in the way.
  void bothTypesLogIn() {
    for (CK_USER_TYPE who : {CKU_SO, CKU_USER}) {
      EXPECT_EQ(login(s_, who, who == CKU_SO ? kObjectsSo : kObjectsUser), CKR_OK) << who;
      EXPECT_EQ(f_->C_Logout(s_), CKR_OK);
    }
  }
  // Nothing is verified on the token: a program without a PIN neither signs nor sets the user's PIN.
  void nothingVerified() {
    RawToken raw;
    ASSERT_TRUE(raw.connected());
    EXPECT_FALSE(raw.signsWithoutPin());
    EXPECT_FALSE(raw.reloadsPinWithoutPin());
  }
  // A later process that only opens a session and finalises: its first look at the token.
  void laterProcessLooks() {
    Peer later;
    ASSERT_EQ(later.rv("open"), CKR_OK);
    EXPECT_EQ(later.rv("finalize"), CKR_OK);
  }

  CK_RV sign(CK_SESSION_HANDLE s) {
    CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = f_->C_SignInit(s, &m, key_);
    if (rv != CKR_OK) return rv;
    CK_BYTE data[35] = {0x30, 0x21};
    CK_BYTE sig[256];
    CK_ULONG n = sizeof sig;
    return f_->C_Sign(s, data, sizeof data, sig, &n);
  }
  CK_STATE state(CK_SESSION_HANDLE s) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(f_->C_GetSessionInfo(s, &info), CKR_OK);
    return info.state;
  }
  // How often the token was told to forget its verified PINs (ClearSecureState).
  size_t clears() {
    size_t n = 0;
    for (const auto& r : sim_->requests("a"))
      n += r.apdu.size() > 1 && r.apdu[0] == 0x80 && r.apdu[1] == 0x1C;
    return n;
  }

  CK_SESSION_HANDLE s_ = 0;
  CK_OBJECT_HANDLE key_ = 0;
  std::shared_ptr<EVP_PKEY> public_key_;
  std::shared_ptr<PausingFirmware> pausing_;
};

TEST_F(TwoProcessLogins, OneProcessEndingItsLoginKeepsTheOthersAndTheLastOneClearsTheToken) {
  // The ways a process's login ends; none of them may end another process's.
  for (const std::string end : {"logout", "close", "finalize", "killed"}) {
    SCOPED_TRACE(end);
    Peer peer;
    ASSERT_EQ(peer.rv("open"), CKR_OK);
    ASSERT_EQ(peer.rv("login user " + std::string(kObjectsUser)), CKR_OK);
    ASSERT_EQ(login(s_, CKU_USER, kObjectsUser), CKR_OK);
    ASSERT_EQ(peer.rv("sign"), CKR_OK);
    sim_->clearRequests("a");
    if (end == "killed")
      peer.kill();
    else
      EXPECT_EQ(peer.rv(end), CKR_OK);
    EXPECT_EQ(clears(), 0u);
    EXPECT_EQ(sign(s_), CKR_OK);
    EXPECT_EQ(state(s_), CKS_RW_USER_FUNCTIONS);
    // The peer's hold went with its login: this process is the last one logged in.
    ASSERT_EQ(f_->C_Logout(s_), CKR_OK);
    EXPECT_EQ(clears(), 1u);
  }
}

TEST_F(TwoProcessLogins, AProcessThatLoggedOutUsesNoPrivateKeyWhatTheTokenKeeps) {
  Peer peer;
  ASSERT_EQ(peer.rv("open"), CKR_OK);
  ASSERT_EQ(peer.rv("login user " + std::string(kObjectsUser)), CKR_OK);
  EXPECT_EQ(peer.value("keys"), 1);
  ASSERT_EQ(login(s_, CKU_USER, kObjectsUser), CKR_OK);
  // A signature begun before the logout does not end after it, nor does a new one begin.
  ASSERT_EQ(peer.rv("signinit"), CKR_OK);
  ASSERT_EQ(peer.rv("logout"), CKR_OK);
  EXPECT_EQ(peer.value("state"), static_cast<long>(CKS_RW_PUBLIC_SESSION));
  EXPECT_EQ(peer.rv("signdo"), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(peer.value("keys"), 0);
  EXPECT_EQ(peer.rv("signinit"), CKR_USER_NOT_LOGGED_IN);
  // The same here, while the peer is the one logged in.
  ASSERT_EQ(peer.rv("login user " + std::string(kObjectsUser)), CKR_OK);
  CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(f_->C_SignInit(s_, &m, key_), CKR_OK);
  ASSERT_EQ(f_->C_Logout(s_), CKR_OK);
  CK_BYTE data[35] = {}, sig[256];
  CK_ULONG n = sizeof sig;
  EXPECT_EQ(f_->C_Sign(s_, data, sizeof data, sig, &n), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(sign(s_), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(peer.rv("sign"), CKR_OK);
}

TEST_F(TwoProcessLogins, TheOtherUserTypeWaitsUntilNoProcessIsLoggedIn) {
  Peer peer;
  ASSERT_EQ(peer.rv("open"), CKR_OK);
  ASSERT_EQ(peer.rv("login user " + std::string(kObjectsUser)), CKR_OK);
  EXPECT_EQ(login(s_, CKU_SO, kObjectsSo), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  EXPECT_EQ(state(s_), CKS_RW_PUBLIC_SESSION);
  ASSERT_EQ(login(s_, CKU_USER, kObjectsUser), CKR_OK);  // the same type joins
  ASSERT_EQ(f_->C_Logout(s_), CKR_OK);
  ASSERT_EQ(peer.rv("logout"), CKR_OK);
  ASSERT_EQ(login(s_, CKU_SO, kObjectsSo), CKR_OK);
  EXPECT_EQ(peer.rv("login user " + std::string(kObjectsUser)), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  EXPECT_EQ(peer.value("state"), static_cast<long>(CKS_RW_PUBLIC_SESSION));
  ASSERT_EQ(f_->C_Logout(s_), CKR_OK);
  EXPECT_EQ(peer.rv("login user " + std::string(kObjectsUser)), CKR_OK);
}

TEST_F(TwoProcessLogins, ATokenThatForgotTheLoginsEndsThemInEveryProcess) {
  Peer peer;
  ASSERT_EQ(peer.rv("open"), CKR_OK);
  ASSERT_EQ(peer.rv("login user " + std::string(kObjectsUser)), CKR_OK);
  EXPECT_EQ(peer.value("keys"), 1);
  ASSERT_EQ(login(s_, CKU_USER, kObjectsUser), CKR_OK);
  // The token loses power for a moment: its verified PINs are gone, the device never left.
  sim_->withFirmware("a", [](hidsim::Firmware& fw) { fw.unplugged(); });
  EXPECT_EQ(sign(s_), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(state(s_), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(peer.rv("sign"), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(peer.value("state"), static_cast<long>(CKS_RW_PUBLIC_SESSION));
  EXPECT_EQ(peer.value("keys"), 0);
  // Each process logs in again by itself: this one's login does not bring the other's back.
  ASSERT_EQ(login(s_, CKU_USER, kObjectsUser), CKR_OK);
  EXPECT_EQ(sign(s_), CKR_OK);
  EXPECT_EQ(peer.rv("sign"), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(peer.rv("login user " + std::string(kObjectsUser)), CKR_OK);
  EXPECT_EQ(peer.value("keys"), 1);
  EXPECT_EQ(peer.rv("sign"), CKR_OK);
}

TEST_F(TwoProcessLogins, TheLastLoginEndedWithoutALogoutLeavesNothingVerified) {
  for (CK_USER_TYPE who : {CKU_USER, CKU_SO})
    for (const bool killed : {true, false}) {
      SCOPED_TRACE(std::string(who == CKU_SO ? "SO" : "user") + (killed ? ", killed" : ", exited"));
      {
        Peer peer;
        ASSERT_EQ(peer.rv("open"), CKR_OK);
        ASSERT_EQ(peer.rv(loginCommand(who)), CKR_OK);
        if (who == CKU_USER) {
          // What a login opens to any program, while it lasts.
          RawToken raw;
          EXPECT_TRUE(raw.signsWithoutPin());
        }
        if (killed)
          peer.kill();
        else
          EXPECT_EQ(peer.endInput(), 0);  // returns from main without C_Finalize
      }
      // A process that exits clears the token itself; a killed one's state goes at the next look.
      if (killed) laterProcessLooks();
      nothingVerified();
      bothTypesLogIn();
    }
}

TEST_F(TwoProcessLogins, AProcessKilledAtAnyStepOfItsLoginLeavesNothingVerified) {
  const struct {
    const char* step;
    uint8_t cla, ins;
    bool after;
  } steps[] = {
      {"the challenge for its PIN given", 0x80, 0x50, true},
      {"its PIN sent, not yet checked", 0x80, 0x18, false},
      {"its PIN checked, the answer not yet back", 0x80, 0x18, true},
  };
  for (CK_USER_TYPE who : {CKU_USER, CKU_SO})
    for (const auto& step : steps) {
      SCOPED_TRACE(std::string(who == CKU_SO ? "SO, " : "user, ") + step.step);
      {
        Peer peer;
        ASSERT_EQ(peer.rv("open"), CKR_OK);
        pausing_->pauseAt(step.cla, step.ins, step.after);
        ASSERT_TRUE(peer.send(loginCommand(who)));
        ASSERT_TRUE(pausing_->waitPaused());
        peer.kill();
        pausing_->resume();
      }
      laterProcessLooks();
      nothingVerified();
      bothTypesLogIn();
    }
}

TEST_F(TwoProcessLogins, InitTokenWaitsUntilNoProcessIsLoggedIn) {
  ASSERT_EQ(f_->C_CloseAllSessions(0), CKR_OK);
  Peer peer;
  ASSERT_EQ(peer.rv("open"), CKR_OK);
  CK_UTF8CHAR label[32];
  memset(label, ' ', sizeof label);
  memcpy(label, "again", 5);
  auto initToken = [&] {
    return f_->C_InitToken(0, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kObjectsSo)),
                           strlen(kObjectsSo), label);
  };
  for (CK_USER_TYPE who : {CKU_USER, CKU_SO}) {
    SCOPED_TRACE(who == CKU_SO ? "SO" : "user");
    ASSERT_EQ(peer.rv(loginCommand(who)), CKR_OK);
    EXPECT_EQ(initToken(), CKR_SESSION_EXISTS);
    // The peer's login and the token are as they were.
    EXPECT_EQ(peer.value("state"),
              static_cast<long>(who == CKU_SO ? CKS_RW_SO_FUNCTIONS : CKS_RW_USER_FUNCTIONS));
    if (who == CKU_USER) {
      EXPECT_EQ(peer.rv("sign"), CKR_OK);
    }
    ASSERT_EQ(peer.rv("logout"), CKR_OK);
  }
  // Nobody logged in: the token is formatted under the peer's open session, and nothing stays verified.
  ASSERT_EQ(initToken(), CKR_OK);
  nothingVerified();
  s_ = open(0);
  ASSERT_EQ(login(s_, CKU_SO, kObjectsSo), CKR_OK);
  const std::string pin = "24682468";
  ASSERT_EQ(f_->C_InitPIN(s_, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size()),
            CKR_OK);
  ASSERT_EQ(f_->C_Logout(s_), CKR_OK);
  // The peer sees the new token: its user logs in with the new PIN, the old key is gone.
  EXPECT_EQ(peer.rv("login user " + pin), CKR_OK);
  EXPECT_EQ(peer.value("keys"), 0);
  ASSERT_EQ(peer.rv("logout"), CKR_OK);

  // The vendor format too, by this process's security officer: not while the peer's is logged in.
  M_EXT_FUNCTION_LIST* ext = nullptr;
  ASSERT_EQ(ext_(&ext), CKR_OK);
  token_init_template t{};
  memcpy(t.label, "formatted", 9);
  memcpy(t.so_pin, kObjectsSo, strlen(kObjectsSo));
  memcpy(t.user_pin, "66666", 5);
  t.user_retries = t.so_retries = 10;
  t.user_min = t.so_min = 4;
  t.user_max = t.so_max = 16;
  ASSERT_EQ(login(s_, CKU_SO, kObjectsSo), CKR_OK);
  ASSERT_EQ(peer.rv(loginCommand(CKU_SO)), CKR_OK);
  EXPECT_EQ(ext->M_FormatToken(s_, &t), CKR_SESSION_EXISTS);
  EXPECT_EQ(peer.value("state"), static_cast<long>(CKS_RW_SO_FUNCTIONS));
  ASSERT_EQ(peer.rv("logout"), CKR_OK);
  EXPECT_EQ(ext->M_FormatToken(s_, &t), CKR_OK);
  EXPECT_EQ(fw_->state().device.label, "formatted");
}

// Several processes log in, sign, log out, close, finalise and exit at random while others are killed
// at random; every answer must be the one the process's own state calls for, every signature must
// verify, and once every process is gone nothing is verified on the token.
TEST_F(TwoProcessLogins, RandomKillsAmongProcessesLoggedInLeaveEveryAnswerRight) {
  constexpr int kProcesses = 3;
  std::mutex lock;
  std::vector<Peer*> live;  // guarded by lock
  std::atomic<int> kills{0}, signatures{0}, answers{0};
  // Three seconds, longer (up to a minute) until a process has signed and one was killed: on a slow
  // machine (a sanitizer's build) a peer may take longer than that to start and log in.
  const auto start = std::chrono::steady_clock::now();
  auto going = [&] {
    const auto spent = std::chrono::steady_clock::now() - start;
    return spent < std::chrono::seconds(3) ||
           ((signatures.load() == 0 || kills.load() == 0) && spent < std::chrono::seconds(60));
  };
  auto drive = [&](unsigned seed) {
    std::mt19937 random(seed);
    while (going()) {
      Peer peer(false);
      {
        std::lock_guard<std::mutex> g(lock);
        live.push_back(&peer);
      }
      std::string history;
      // The peer's answer to a command; false once the peer is gone. A peer that goes without being
      // killed, or answers what its state does not call for, fails the test.
      auto step = [&](const std::string& command, CK_RV expected, std::string* value = nullptr) {
        const std::string answer = peer.ask(command);
        history += command + " -> " + answer.substr(0, 12) + "; ";
        if (answer == "no answer") {
          EXPECT_TRUE(peer.killed()) << "the peer went by itself: " << history;
          return false;
        }
        ++answers;
        const size_t space = answer.find(' ');
        EXPECT_EQ(std::stoul(answer, nullptr, 16), expected) << history;
        if (value) *value = space == std::string::npos ? "" : answer.substr(space + 1);
        return true;
      };
      bool alive = peer.ready() && step("open", CKR_OK);
      bool logged_in = false, found_key = false;
      EXPECT_TRUE(alive || peer.killed()) << "the peer did not start";
      while (alive && going()) {
        switch (random() % 8) {
          case 0:
          case 1:
            if (!logged_in) alive = step(loginCommand(CKU_USER), CKR_OK), logged_in = true;
            break;
          case 2:
          case 3: {
            std::string hex;
            // Logged out, the key this process found is refused; it finds no key of its own.
            alive = step("signhex",
                         logged_in   ? CKR_OK
                         : found_key ? CKR_USER_NOT_LOGGED_IN
                                     : CKR_OBJECT_HANDLE_INVALID,
                         &hex);
            if (alive && logged_in) {
              EXPECT_TRUE(verifies(hex)) << history;
              ++signatures;
              found_key = true;
            }
            break;
          }
          case 4:
            alive = step("logout", logged_in ? CKR_OK : CKR_USER_NOT_LOGGED_IN);
            logged_in = false;
            break;
          case 5:
            alive = step("close", CKR_OK) && step("open", CKR_OK);
            logged_in = false;
            break;
          case 6:
            if (random() % 4 == 0) alive = step("finalize", CKR_OK) && false;
            break;
          case 7:
            if (random() % 4 == 0) {
              // Returns from main without C_Finalize (unless it was killed meanwhile).
              const int status = peer.endInput();
              EXPECT_TRUE(status == 0 || peer.killed()) << status << ": " << history;
              alive = false;
            }
            break;
        }
      }
      std::lock_guard<std::mutex> g(lock);
      live.erase(std::find(live.begin(), live.end(), &peer));
    }
  };
  std::vector<std::thread> drivers;
  for (int i = 0; i < kProcesses; ++i) drivers.emplace_back(drive, 1000 + i);
  std::mt19937 random(7);
  // Kills at random moments, but only once the peers answered a few calls since the last one, so that
  // however slowly they run, they get on between kills.
  int seen = 0;
  while (going()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 120));
    if (answers.load() < seen + 3) continue;
    std::lock_guard<std::mutex> g(lock);
    if (live.empty()) continue;
    live[random() % live.size()]->kill();
    ++kills;
    seen = answers.load();
  }
  for (auto& t : drivers) t.join();
  // The end: the last processes logged in are killed together.
  {
    std::vector<std::unique_ptr<Peer>> last;
    for (int i = 0; i < kProcesses; ++i) {
      last.push_back(std::make_unique<Peer>());
      ASSERT_EQ(last.back()->rv("open"), CKR_OK);
      ASSERT_EQ(last.back()->rv(loginCommand(CKU_USER)), CKR_OK);
    }
    for (auto& p : last) p->kill();
  }
  EXPECT_GT(kills.load(), 0);
  EXPECT_GT(signatures.load(), 0);
  laterProcessLooks();
  nothingVerified();
  bothTypesLogIn();
}

// A process of another local user that opens, or plants, a file at a login hold's name and keeps a
// read lock on it, as a holder of that login does, until the test lets it go.
class ForeignHolder {
 public:
  ForeignHolder(const testsupport::OtherUser& user, const std::string& path, bool plant, mode_t mode = 0600) {
    if (pipe2(report_, O_CLOEXEC) != 0 || pipe2(go_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this, &user, path, plant, mode] {
      user.runInChild([&]() -> int {
        // A process of its own: none of this process's files (its login holds among them) goes along.
        for (int fd = 3; fd < 4096; ++fd)
          if (fd != report_[1] && fd != go_[0]) close(fd);
        const int fd = plant ? ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode)
                             : ::open(path.c_str(), O_RDWR | O_NOFOLLOW);
        struct flock fl {};
        fl.l_type = F_RDLCK, fl.l_whence = SEEK_SET, fl.l_start = 1, fl.l_len = 1;
        const char said =
            fd >= 0 && (!plant || fchmod(fd, mode) == 0) && fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 'y' : 'n';
        (void)!write(report_[1], &said, 1);
        char c;
        (void)!read(go_[0], &c, 1);
        if (plant && fd >= 0) unlink(path.c_str());
        return 0;
      });
    });
    char c = 'n';
    holds_ = read(report_[0], &c, 1) == 1 && c == 'y';
  }
  ~ForeignHolder() {
    const char go = 'g';
    if (go_[1] >= 0) (void)!write(go_[1], &go, 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {report_[0], report_[1], go_[0], go_[1]})
      if (fd >= 0) close(fd);
  }
  ForeignHolder(const ForeignHolder&) = delete;
  ForeignHolder& operator=(const ForeignHolder&) = delete;
  bool holds() const { return holds_; }

 private:
  int report_[2] = {-1, -1}, go_[2] = {-1, -1};
  std::thread thread_;
  bool holds_ = false;
};

class TwoUsersLogins : public TwoProcessLogins {
 protected:
  // The file of a login hold of this token ("user" or "so").
  std::string hold(const std::string& type) {
    return plat::holderFilePath(
        "Global\\HidTokenLogin." + testsupport::hexEncode(fw_->state().device.rawSerial) + "." + type,
        ".login");
  }
  testsupport::OtherUser other_;
};

TEST_F(TwoUsersLogins, AnotherUsersLocksNeitherKeepTheTokenVerifiedNorRefuseALogin) {
  VELMORIN_REQUIRE_OTHER_USER(other_);
  // This user's hold is closed to the other user: it cannot keep the token verified after the logout.
  ASSERT_EQ(login(s_, CKU_USER, kObjectsUser), CKR_OK);
  ASSERT_TRUE(testsupport::fileExists(hold("user"))) << "the test looks for the hold under another name";
  {
    ForeignHolder joiner(other_, hold("user"), false);
    EXPECT_FALSE(joiner.holds()) << "another user joined this user's login hold";
    ASSERT_EQ(f_->C_Logout(s_), CKR_OK);
    nothingVerified();
  }
  // Nor can it plant a file under a hold's name before a login (the hold's folder is this user's
  // alone): the login and its logout leave nothing verified.
  {
    ForeignHolder planted(other_, hold("so"), true, 0666);
    EXPECT_FALSE(planted.holds()) << "another user planted a login hold";
    EXPECT_EQ(login(s_, CKU_USER, kObjectsUser), CKR_OK);
    EXPECT_EQ(sign(s_), CKR_OK);
    EXPECT_EQ(f_->C_Logout(s_), CKR_OK);
    nothingVerified();
  }
}

TEST_F(TwoProcessLogins, AReplugEndsSessionsAndLoginsAndTheTokenWorksAgain) {
  // Plugged back at once (the module may never see the device missing), and after the module saw it go.
  for (const bool quick : {true, false}) {
    SCOPED_TRACE(quick ? "plugged back at once" : "plugged back later");
    Peer peer;
    ASSERT_EQ(peer.rv("open"), CKR_OK);
    ASSERT_EQ(peer.rv("login user " + std::string(kObjectsUser)), CKR_OK);
    ASSERT_EQ(login(s_, CKU_USER, kObjectsUser), CKR_OK);
    sim_->unplug("a");
    auto gone = [&] {
      CK_SESSION_INFO info;
      CK_RV rv = CKR_OK;
      for (int i = 0; i < 3000 && (rv = f_->C_GetSessionInfo(s_, &info)) == CKR_OK; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return rv;
    };
    if (!quick) {
      EXPECT_EQ(gone(), CKR_SESSION_HANDLE_INVALID);
      EXPECT_EQ(peer.rv("gone"), CKR_SESSION_HANDLE_INVALID);
    }
    sim_->plug("a");
    EXPECT_EQ(gone(), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(peer.rv("gone"), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(sign(s_), CKR_SESSION_HANDLE_INVALID);

    // The token comes back as a new one: nobody is logged in, and a new session and a login work.
    std::vector<CK_SLOT_ID> present;
    for (int i = 0; i < 3000 && (present = slots(CK_TRUE)).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(present.size(), 1u);
    s_ = open(present[0]);
    EXPECT_EQ(state(s_), CKS_RW_PUBLIC_SESSION);
    // The peer gave its user login back when its token went: the other user type may log in.
    ASSERT_EQ(login(s_, CKU_SO, kObjectsSo), CKR_OK);
    ASSERT_EQ(f_->C_Logout(s_), CKR_OK);
    ASSERT_EQ(login(s_, CKU_USER, kObjectsUser), CKR_OK);
    EXPECT_EQ(sign(s_), CKR_OK);
    ASSERT_EQ(peer.rv("open"), CKR_OK);
    EXPECT_EQ(peer.value("state"), static_cast<long>(CKS_RW_PUBLIC_SESSION));
    ASSERT_EQ(peer.rv("login user " + std::string(kObjectsUser)), CKR_OK);
    EXPECT_EQ(peer.rv("sign"), CKR_OK);
    ASSERT_EQ(f_->C_Logout(s_), CKR_OK);
  }
}

}  // namespace

using testsupport::StoppedGateHolder;

// A stopped process of this user holds the gate of this process's login hold: C_Logout still ends
// within one wait (its give-back and its look at the others' holds share it), not one wait each.
TEST_F(TwoUsersLogins, AStoppedHolderOfTheLoginHoldsGateCostsALogoutOneWait) {
  ASSERT_EQ(login(s_, CKU_USER, kObjectsUser), CKR_OK);
  ASSERT_TRUE(testsupport::fileExists(hold("user")));
  StoppedGateHolder holder(hold("user"));
  ASSERT_TRUE(holder.holds());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f_->C_Logout(s_), CKR_OK);
  const auto took = std::chrono::steady_clock::now() - start;
  // One wait is 5 s; two are 10 s.
  EXPECT_LT(took, std::chrono::seconds(9));
}
