// Two host processes on one simulated token: this one and a peer (hid_p11_peer) driven step by step.
// The token's security state is one for both, each process's login is its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "objects_fixture.h"

extern char** environ;

namespace {

using namespace hidtest;

// The peer process: commands on its standard input, one answer line each.
class Peer {
 public:
  Peer() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string program = HID_P11_PEER, module = VELMORIN_BIN_DIR "/TovelinHID_Pkcs11.so";
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(module.c_str()), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    EXPECT_EQ(line(), "ready");
  }
  ~Peer() {
    if (to_ >= 0) close(to_);  // the end of its input ends it
    int status = 0;
    // A peer that crashed, or that a sanitizer stopped, fails the test.
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the peer ended with status " << status;
    }
    if (from_ >= 0) close(from_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The command's answer line.
  std::string ask(const std::string& command) {
    const std::string text = command + "\n";
    if (write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "no answer";
    return line();
  }
  CK_RV rv(const std::string& command) { return std::stoul(ask(command), nullptr, 16); }
  // The value after the result, or -1 when the command failed.
  long value(const std::string& command) {
    const std::string a = ask(command);
    return std::stoul(a, nullptr, 16) == CKR_OK ? std::stol(a.substr(a.find(' ') + 1)) : -1;
  }
  // Ends it at once, as a crash would: its holds go with it.
  void kill() {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string line() {
    std::string s;
    char c;
    while (s.size() < 256) {
      pollfd p = {from_, POLLIN, 0};
      if (poll(&p, 1, 60000) != 1 || read(from_, &c, 1) != 1) return "no answer";
      if (c == '\n') return s;
      s += c;
    }
    return s;
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

class TwoProcessLogins : public TokenWithPins {
 protected:
  void SetUp() override {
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
