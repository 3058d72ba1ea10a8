// Sessions and login against a simulated token.
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "pkcs11_fixture.h"
#include "plat/ipc.h"
#include "testsupport/process.h"

namespace {

using p11test::ModuleTest;

const std::string kUser = "12345678", kSo = "87654321", kType2 = "22222222", kType3 = "33333333";

class P11Sessions : public ModuleTest {
 protected:
  size_t requestCount() { return sim_->requests("t").size(); }
  uint32_t retries(int kind) { return sim_->state("t").pins[kind].retriesLeft; }
  // The device tag of token "t", which names its locks.
  std::string tokenTag() {
    std::string path = sim_->interfacePath("t");
    std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return std::toupper(c); });
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(path.data()), path.size(), digest);
    char tag[17];
    for (int i = 0; i < 8; ++i) std::snprintf(tag + 2 * i, 3, "%02X", digest[i]);
    return tag;
  }
  // How many of the token's login objects exist: the lock and the owner block.
  int loginObjectsLeft(const std::string& tag) {
    return (access(plat::lockFilePath("Global\\LOGIN_" + tag).c_str(), F_OK) == 0 ? 1 : 0) +
           (access(plat::sharedMemoryPath("login" + tag).c_str(), F_OK) == 0 ? 1 : 0);
  }
  // The count of slots with a token once the module lists one (it learns of an arrival on its own time).
  CK_ULONG tokensPresentSoon() {
    CK_ULONG n = 0;
    for (int i = 0; i < 500 && n == 0; ++i) {
      if (f_->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK) return 0;
      if (n == 0) usleep(10000);
    }
    return n;
  }
  // A host process that logs in as the user and leaves.
  void loginInAnotherProcess() {
    auto r = testsupport::runCommand(
        {std::string(VELMORIN_BIN_DIR) + "/../tests/tovelin11_host", modulePath_, "exit"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
  }
};

TEST_F(P11Sessions, OpenCloseAndHandles) {
  startWith(5, 120);
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(f_->C_OpenSession(9, CKF_RW_SESSION, nullptr, nullptr, &h), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  EXPECT_EQ(f_->C_OpenSession(4, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(f_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT);

  EXPECT_EQ(open(), 1u);
  EXPECT_EQ(f_->C_CloseSession(1), CKR_OK);
  EXPECT_EQ(f_->C_CloseSession(1), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(open(CKF_SERIAL_SESSION), 2u);  // never reused

  CK_SESSION_INFO info{};
  EXPECT_EQ(f_->C_GetSessionInfo(2, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f_->C_GetSessionInfo(77, &info), CKR_SESSION_HANDLE_INVALID);
  ASSERT_EQ(f_->C_GetSessionInfo(2, &info), CKR_OK);
  EXPECT_EQ(info.slotID, 0u);
  EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(info.flags, CKF_SERIAL_SESSION);
  EXPECT_EQ(info.ulDeviceError, 0u);

  for (int i = 1; i < 64; ++i) open();
  EXPECT_EQ(f_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SESSION_COUNT);
  EXPECT_EQ(f_->C_CloseAllSessions(1), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(f_->C_CloseAllSessions(4), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(f_->C_CloseAllSessions(0), CKR_OK);
  EXPECT_EQ(f_->C_GetSessionInfo(2, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(open(), 66u);
}

TEST_F(P11Sessions, HandlesBelongToTheirProcess) {
  startWith(5, 120);
  ASSERT_EQ(open(), 1u);
  pid_t child = fork();
  if (child == 0) {
    // Same table, other process: handle 1 is not this process's session.
    CK_SESSION_INFO info;
    _exit(f_->C_GetSessionInfo(1, &info) == CKR_SESSION_HANDLE_INVALID ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(state(1), CKS_RW_PUBLIC_SESSION);
}

TEST_F(P11Sessions, UserLoginIsSharedBySessionsOfTheSlot) {
  startWith(5, 120);
  CK_SESSION_HANDLE ro = open(CKF_SERIAL_SESSION), rw = open();

  size_t before = requestCount();
  EXPECT_EQ(login(rw, CKU_USER, "123"), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(login(rw, CKU_USER, std::string(33, '1')), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(f_->C_Login(rw, CKU_USER, nullptr, 8), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(login(rw, 4, kUser), CKR_USER_TYPE_INVALID);
  EXPECT_EQ(login(99, CKU_USER, kUser), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(requestCount(), before);  // none of these reached the token

  EXPECT_EQ(login(rw, CKU_USER, "00000000"), CKR_PIN_INCORRECT);
  EXPECT_EQ(retries(tovsim::kUser), 9u);
  EXPECT_EQ(state(rw), CKS_RW_PUBLIC_SESSION);

  ASSERT_EQ(login(rw, CKU_USER, kUser), CKR_OK);
  EXPECT_EQ(retries(tovsim::kUser), 10u);
  EXPECT_EQ(state(ro), CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(state(rw), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(state(open()), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(state(open(CKF_SERIAL_SESSION)), CKS_RO_USER_FUNCTIONS);

  EXPECT_EQ(login(ro, CKU_USER, kUser), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(login(rw, 2, kType2), CKR_SESSION_READ_ONLY_EXISTS);  // checked before the login state

  ASSERT_EQ(f_->C_Logout(ro), CKR_OK);
  EXPECT_EQ(state(ro), CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(state(rw), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(f_->C_Logout(rw), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(f_->C_Logout(99), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(P11Sessions, ClosingTheLastSessionLogsTheSlotOut) {
  startWith(5, 120);
  CK_SESSION_HANDLE a = open(), b = open();
  ASSERT_EQ(login(a, CKU_USER, kUser), CKR_OK);
  ASSERT_EQ(f_->C_CloseSession(a), CKR_OK);
  EXPECT_EQ(state(b), CKS_RW_USER_FUNCTIONS);
  ASSERT_EQ(f_->C_CloseSession(b), CKR_OK);
  EXPECT_EQ(state(open()), CKS_RW_PUBLIC_SESSION);
}

TEST_F(P11Sessions, SecurityOfficerAndReadOnlySessionsExcludeEachOther) {
  startWith(5, 120);
  CK_SESSION_HANDLE ro = open(CKF_SERIAL_SESSION), rw = open();
  EXPECT_EQ(login(rw, CKU_SO, kSo), CKR_SESSION_READ_ONLY_EXISTS);
  ASSERT_EQ(f_->C_CloseSession(ro), CKR_OK);
  ASSERT_EQ(login(rw, CKU_SO, kSo), CKR_OK);
  EXPECT_EQ(state(rw), CKS_RW_SO_FUNCTIONS);
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(f_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SESSION_READ_WRITE_SO_EXISTS);
  EXPECT_EQ(state(open()), CKS_RW_SO_FUNCTIONS);
  EXPECT_EQ(login(rw, CKU_SO, kSo), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(login(rw, CKU_USER, kUser), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
}

TEST_F(P11Sessions, VendorLoginTypes) {
  startWith(5, 120);
  CK_SESSION_HANDLE rw = open();
  ASSERT_EQ(login(rw, 2, kType2), CKR_OK);
  EXPECT_EQ(state(rw), 5u);
  EXPECT_EQ(state(open()), 5u);
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(f_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SESSION_READ_WRITE_SO_EXISTS);
  EXPECT_EQ(login(rw, 2, kType2), CKR_USER_ALREADY_LOGGED_IN);
  ASSERT_EQ(f_->C_Logout(rw), CKR_OK);

  ASSERT_EQ(login(rw, 3, kType3), CKR_OK);
  EXPECT_EQ(state(rw), 6u);
  EXPECT_EQ(login(rw, CKU_USER, kUser), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  // No read/write state exists for a new session under a type-3 login, and no entry is used up.
  for (int i = 0; i < 70; ++i)
    ASSERT_EQ(f_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
              CKR_USER_TYPE_INVALID);
  ASSERT_EQ(f_->C_Logout(rw), CKR_OK);
  EXPECT_EQ(state(rw), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(state(open()), CKS_RW_PUBLIC_SESSION);
}

TEST_F(P11Sessions, FinalizeEndsSessionsAndLogin) {
  startWith(5, 120);
  CK_SESSION_HANDLE h = open();
  ASSERT_EQ(login(h, CKU_USER, kUser), CKR_OK);
  ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(f_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f_->C_Login(h, CKU_USER, nullptr, 0), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(f_->C_GetSessionInfo(h, nullptr), CKR_ARGUMENTS_BAD);
  CK_SESSION_INFO info;
  EXPECT_EQ(f_->C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(state(open()), CKS_RW_PUBLIC_SESSION);
}

TEST_F(P11Sessions, RemovingTheTokenEndsItsSessions) {
  startWith(5, 120);
  CK_SESSION_HANDLE h = open();
  ASSERT_EQ(login(h, CKU_USER, kUser), CKR_OK);
  sim_->unplug("t");
  CK_SESSION_INFO info;
  // The window thread learns of the removal on its own time.
  for (int i = 0; i < 500 && f_->C_GetSessionInfo(h, &info) == CKR_OK; ++i) usleep(10000);
  EXPECT_EQ(f_->C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);

  sim_->plug("t");
  ASSERT_EQ(tokensPresentSoon(), 1u);
  EXPECT_EQ(state(open()), CKS_RW_PUBLIC_SESSION);
}

// Old tokens get seed bytes at login that nobody can foresee: not from the C library's generator.
TEST_F(P11Sessions, OldFirmwareIsSeededWithUnforeseeableBytes) {
  startWith(2, 54);
  CK_SESSION_HANDLE h = open();
  // The first login also reads the token's version; the two that follow send the same requests.
  ASSERT_EQ(login(h, CKU_USER, kUser), CKR_OK);
  ASSERT_EQ(f_->C_Logout(h), CKR_OK);
  sim_->clearRequests("t");
  std::vector<std::vector<uint8_t>> seeds;
  for (int i = 0; i < 2; ++i) {
    std::srand(7);  // seeds drawn from rand() would repeat
    ASSERT_EQ(login(h, CKU_USER, kUser), CKR_OK);
    ASSERT_EQ(f_->C_Logout(h), CKR_OK);
    for (const auto& r : sim_->requests("t"))
      if (r.command == 25) seeds.emplace_back(r.plain.begin() + 2, r.plain.end());
    sim_->clearRequests("t");
  }
  ASSERT_EQ(seeds.size(), 2u);
  EXPECT_EQ(seeds[0].size(), 4u);
  EXPECT_NE(seeds[0], seeds[1]);
}

// Closing all sessions asks the token to drop this process's session objects, with this process's
// id, and only when this process had sessions on the slot.
TEST_F(P11Sessions, CloseAllSessionsNamesOnlyThisProcess) {
  startWith(5, 120);
  auto deletions = [&] {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& r : sim_->requests("t"))
      if (r.command == 71) out.emplace_back(r.plain.begin() + 2, r.plain.end());
    sim_->clearRequests("t");
    return out;
  };
  ASSERT_EQ(f_->C_CloseAllSessions(0), CKR_OK);
  EXPECT_TRUE(deletions().empty());
  open();
  open(CKF_SERIAL_SESSION);
  ASSERT_EQ(f_->C_CloseAllSessions(0), CKR_OK);
  const uint32_t pid = static_cast<uint32_t>(getpid());
  EXPECT_EQ(deletions(),
            (std::vector<std::vector<uint8_t>>{{uint8_t(pid), uint8_t(pid >> 8), uint8_t(pid >> 16), 0xFF}}));
}

// A slot that holds no login ends none: closing its sessions does not wait for the token's transfer
// lock, which another process may hold for long.
TEST_F(P11Sessions, ClosingTheSessionsOfASlotWithoutLoginWaitsForNoTransfer) {
  startWith(5, 120);
  CK_SESSION_HANDLE h = open();
  ASSERT_EQ(login(h, CKU_USER, kUser), CKR_OK);
  ASSERT_EQ(f_->C_Logout(h), CKR_OK);
  ASSERT_EQ(f_->C_CloseSession(h), CKR_OK);
  plat::NamedLock transfer("TOVELIN_NAMED_MUTEX" + tokenTag());
  ASSERT_TRUE(transfer.tryLock());
  std::atomic<bool> done{false};
  std::thread closer([&] {
    EXPECT_EQ(f_->C_CloseAllSessions(0), CKR_OK);
    done = true;
  });
  for (int i = 0; i < 200 && !done; ++i) usleep(10000);
  EXPECT_TRUE(done.load()) << "the close waited for the transfer lock";
  transfer.unlock();
  closer.join();
}

// The link key's schedule stays in memory only while the slot is logged in: a host process looks
// for it in its own memory after logging in, after C_Logout and after C_CloseAllSessions.
TEST_F(P11Sessions, TheLinkKeyLeavesMemoryAtLogout) {
  auto t = token("t");
  t.freshSessionKeyPerProof = false;  // the key of the first proof stays the token's
  sim_->attach(t);
  const std::string host = std::string(VELMORIN_BIN_DIR) + "/../tests/tovelin11_host";
  auto r = testsupport::runCommand({host, modulePath_, "exit"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  auto key = sim_->state("t").sessionKey;
  ASSERT_TRUE(key.has_value());
  r = testsupport::runCommand({host, modulePath_, "key-in-memory",
                               testsupport::hexEncode(std::vector<uint8_t>(key->begin(), key->end()))});
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_EQ(r.out, "logged in: found, logged out: gone, logged in: found, all closed: gone\n");
}

// The token hands out a new link key at every PIN proof (as it does by default): another process of
// this user that logs in replaces the key for every process of the user logged in on the token, and
// this process's login goes on under the new key.
TEST_F(P11Sessions, AnotherProcessOfThisUserLoggingInKeepsThisLogin) {
  startWith(5, 120);
  CK_SESSION_HANDLE h = open();
  ASSERT_EQ(login(h, CKU_USER, kUser), CKR_OK);
  uint8_t random[16];
  ASSERT_EQ(f_->C_GenerateRandom(h, random, sizeof random), CKR_OK);
  for (int i = 0; i < 3; ++i) {
    const auto before = sim_->state("t").sessionKey;
    loginInAnotherProcess();
    ASSERT_NE(sim_->state("t").sessionKey, before);  // the token's key changed
    EXPECT_EQ(f_->C_GenerateRandom(h, random, sizeof random), CKR_OK);
    EXPECT_EQ(state(h), CKS_RW_USER_FUNCTIONS);
  }
  // A login while this one is idle: C_Login still finds this process logged in.
  loginInAnotherProcess();
  EXPECT_EQ(login(h, CKU_USER, kUser), CKR_USER_ALREADY_LOGGED_IN);
}

// Another process's login of another kind ends this one on the token. The first call that finds it
// so says the user is not logged in; the login is then over in every session of the slot, and
// public work goes on at the next call, with nothing enciphered.
TEST_F(P11Sessions, ALoginOfAnotherKindEndsThisOneAndPublicWorkGoesOn) {
  startWith(5, 120);
  CK_SESSION_HANDLE h = open(), other = open(CKF_SERIAL_SESSION);
  ASSERT_EQ(login(h, CKU_USER, kUser), CKR_OK);
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  for (CK_BBOOL* priv : {&yes, &no}) {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof data}, {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, priv, 1}};
    CK_OBJECT_HANDLE o = 0;
    ASSERT_EQ(f_->C_CreateObject(h, t, 3, &o), CKR_OK);
  }
  // The data objects a search finds; -1 when a step failed (*rv: how).
  auto count = [&](CK_SESSION_HANDLE s, CK_RV* rv) {
    CK_ATTRIBUTE t{CKA_CLASS, &data, sizeof data};
    CK_OBJECT_HANDLE found[8];
    CK_ULONG n = 0;
    *rv = f_->C_FindObjectsInit(s, &t, 1);
    if (*rv == CKR_OK) *rv = f_->C_FindObjects(s, found, 8, &n);
    f_->C_FindObjectsFinal(s);
    return *rv == CKR_OK ? static_cast<int>(n) : -1;
  };
  CK_RV rv = CKR_OK;
  ASSERT_EQ(count(h, &rv), 2);

  auto r = testsupport::runCommand({std::string(VELMORIN_BIN_DIR) + "/../tests/tovelin11_host", modulePath_,
                                    "login", std::to_string(CKU_SO), kSo});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  sim_->clearRequests("t");
  EXPECT_EQ(count(h, &rv), -1);
  EXPECT_EQ(rv, CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(state(h), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(state(other), CKS_RO_PUBLIC_SESSION);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(count(h, &rv), 1);
    EXPECT_EQ(count(other, &rv), 1);
  }
  for (const auto& q : sim_->requests("t")) EXPECT_EQ(q.mode, 0) << "command " << int(q.command);
  EXPECT_EQ(f_->C_Logout(h), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(login(h, CKU_USER, kUser), CKR_OK);
  EXPECT_EQ(count(other, &rv), 2);
}

// The token holds another key than this process's, whatever this user's processes recorded (a
// process of another user proved, the token was reset): the first enciphered call ends the login.
TEST_F(P11Sessions, AKeyTheTokenDoesNotHoldEndsTheLogin) {
  startWith(5, 120);
  CK_SESSION_HANDLE h = open();
  ASSERT_EQ(login(h, CKU_USER, kUser), CKR_OK);
  uint8_t random[16];
  ASSERT_EQ(f_->C_GenerateRandom(h, random, sizeof random), CKR_OK);
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "the token forgot its key" : "the token holds another key");
    sim_->withToken("t", [&](tovsim::TokenState& s) {
      if (reset) {
        s.sessionKey.reset();
      } else {
        s.sessionKey->fill(0x5A);
      }
    });
    // A request the token reads as other bytes may, rarely, get an answer of the right shape: the
    // login ends at the first that cannot be right. Requests of other lengths get other answers.
    CK_RV rv = CKR_OK;
    for (CK_ULONG n : {16u, 12u, 10u})
      if (rv == CKR_OK) rv = f_->C_GenerateRandom(h, random, n);
    EXPECT_EQ(rv, CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(state(h), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(f_->C_GenerateRandom(h, random, sizeof random), CKR_OK);  // in the clear now
    ASSERT_EQ(login(h, CKU_USER, kUser), CKR_OK);
    EXPECT_EQ(f_->C_GenerateRandom(h, random, sizeof random), CKR_OK);
  }
}

// The token initialised by another process knows no login: this process's ends, before anything of
// it reaches the token.
TEST_F(P11Sessions, ATokenInitialisedElsewhereEndsThisLogin) {
  startWith(5, 120);
  CK_SESSION_HANDLE h = open();
  ASSERT_EQ(login(h, CKU_USER, kUser), CKR_OK);
  uint8_t random[16];
  ASSERT_EQ(f_->C_GenerateRandom(h, random, sizeof random), CKR_OK);
  auto r = testsupport::runCommand(
      {std::string(VELMORIN_BIN_DIR) + "/../tests/tovelin11_host", modulePath_, "init-token", kSo});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  const size_t sent = requestCount();
  EXPECT_EQ(f_->C_GenerateRandom(h, random, sizeof random), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(requestCount(), sent);
  EXPECT_EQ(state(h), CKS_RW_PUBLIC_SESSION);
}

// A process that did not log in uses no key of another process's login: it sees no private object,
// signs nothing and sends nothing enciphered, while the token is logged in with a key of this user.
TEST_F(P11Sessions, AProcessThatDidNotLogInUsesNoPrivateKey) {
  startWith(5, 120);
  CK_SESSION_HANDLE h = open();
  ASSERT_EQ(login(h, CKU_USER, kUser), CKR_OK);
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits}};
  CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(f_->C_GenerateKeyPair(h, &gen, pubT, 2, privT, 3, &pub, &priv), CKR_OK);
  ASSERT_EQ(f_->C_Logout(h), CKR_OK);

  // The token stays logged in after the other process ends (the user's record forgets its key).
  loginInAnotherProcess();
  ASSERT_EQ(sim_->state("t").loggedInKind, static_cast<int>(CKU_USER));
  sim_->clearRequests("t");

  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
  CK_OBJECT_HANDLE found[4];
  CK_ULONG n = 9;
  ASSERT_EQ(f_->C_FindObjectsInit(h, &t, 1), CKR_OK);
  EXPECT_EQ(f_->C_FindObjects(h, found, 4, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(f_->C_FindObjectsFinal(h), CKR_OK);
  CK_MECHANISM sign{CKM_RSA_PKCS, nullptr, 0};
  CK_BYTE digest[20] = {}, signature[256];
  CK_ULONG length = sizeof signature;
  const CK_RV init = f_->C_SignInit(h, &sign, priv);
  if (init == CKR_OK) {
    EXPECT_NE(f_->C_Sign(h, digest, sizeof digest, signature, &length), CKR_OK);
  }
  for (const auto& q : sim_->requests("t")) EXPECT_EQ(q.mode, 0) << "command " << int(q.command);
}

// The user's record keeps the token's link key only while a process of the user is logged in: the
// last one's logout wipes it, a logout beside another login keeps it for that one, and a last login
// whose process was killed leaves it only until the next exchange of any process.
TEST_F(P11Sessions, TheRecordKeepsTheLinkKeyOnlyWhileAProcessIsLoggedIn) {
  startWith(5, 120);
  const std::string host = std::string(VELMORIN_BIN_DIR) + "/../tests/tovelin11_host";
  const std::string record = plat::sharedMemoryPath("TOVELIN_LINKKEY_" + tokenTag());
  CK_SESSION_HANDLE h = open();
  CK_TOKEN_INFO info;
  ASSERT_EQ(f_->C_GetTokenInfo(0, &info), CKR_OK);
  // Whether the record holds the token's current key, or nothing at all (state, kind -1, no key).
  auto recordHoldsTheKey = [&] {
    const std::string bytes = testsupport::readFile(record);
    const auto key = sim_->state("t").sessionKey;
    return bytes.size() == 24 && key && bytes.compare(8, 16, std::string(key->begin(), key->end())) == 0;
  };
  auto recordIsEmpty = [&] {
    const std::string bytes = testsupport::readFile(record);
    return bytes == std::string(4, '\0') + std::string(4, '\xff') + std::string(16, '\0');
  };
  for (const char* order : {"exit", "finalize"}) {
    SCOPED_TRACE(order);
    auto r = testsupport::runCommand({host, modulePath_, order});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_EQ(sim_->state("t").loggedInKind, static_cast<int>(CKU_USER)) << "the token keeps its login";
    EXPECT_TRUE(recordIsEmpty()) << testsupport::hexEncode(testsupport::readFile(record)) << " " << record;
  }

  ASSERT_EQ(login(h, CKU_USER, kUser), CKR_OK);
  EXPECT_TRUE(recordHoldsTheKey());
  loginInAnotherProcess();
  EXPECT_TRUE(recordHoldsTheKey()) << "this process is still logged in";
  uint8_t random[16];
  EXPECT_EQ(f_->C_GenerateRandom(h, random, sizeof random), CKR_OK);
  ASSERT_EQ(f_->C_Logout(h), CKR_OK);
  EXPECT_TRUE(recordIsEmpty());

  auto r = testsupport::runCommand({host, modulePath_, "killed"});
  ASSERT_NE(r.exitCode, 0);
  EXPECT_TRUE(recordHoldsTheKey()) << "nothing of the killed process ran";
  ASSERT_EQ(f_->C_GenerateRandom(h, random, sizeof random), CKR_OK);  // a public exchange
  EXPECT_TRUE(recordIsEmpty());
  // This process logs in again as before.
  ASSERT_EQ(login(h, CKU_USER, kUser), CKR_OK);
  EXPECT_EQ(f_->C_GenerateRandom(h, random, sizeof random), CKR_OK);
}

// Threads of one host open, query and close sessions while another logs the slot in and out: every
// call answers as if it ran alone (the thread checker watches the table's lock in its build).
TEST_F(P11Sessions, ThreadsShareTheSessionTable) {
  startWith(5, 120);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread loginLoop([&] {
    CK_SESSION_HANDLE h = open();
    while (!stop) {
      if (login(h, CKU_USER, kUser) != CKR_OK || f_->C_Logout(h) != CKR_OK) failures.fetch_add(1);
    }
  });
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t)
    users.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        CK_SESSION_HANDLE h = 0;
        CK_SESSION_INFO info{};
        CK_TOKEN_INFO token{};
        if (f_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK ||
            f_->C_GetSessionInfo(h, &info) != CKR_OK || f_->C_GetTokenInfo(0, &token) != CKR_OK ||
            token.ulSessionCount < 1 || f_->C_CloseSession(h) != CKR_OK ||
            f_->C_GetSessionInfo(h, &info) != CKR_SESSION_HANDLE_INVALID)
          failures.fetch_add(1);
      }
    });
  for (auto& t : users) t.join();
  stop = true;
  loginLoop.join();
  EXPECT_EQ(failures.load(), 0);
}

// A process that dies while it checks a PIN leaves the login lock to the next login: the kernel gives
// it back. While it lives and holds the lock, a login waits.
TEST_F(P11Sessions, TheLoginLockOfAKilledProcessGoesToTheNextLogin) {
  sim_->attach(token("t"));
  const std::string tag = tokenTag();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    plat::NamedLock lock("Global\\LOGIN_" + tag);
    char c = lock.tryLock() ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    for (;;) pause();
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  close(ready[0]);
  close(ready[1]);

  start();
  CK_SESSION_HANDLE h = open();
  std::atomic<bool> done{false};
  std::atomic<CK_RV> rv{CKR_GENERAL_ERROR};
  std::thread loginThread([&] {
    rv = login(h, CKU_USER, kUser);
    done = true;
  });
  usleep(200000);
  EXPECT_FALSE(done.load());  // the holder lives: the login waits
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  loginThread.join();
  EXPECT_EQ(rv.load(), CKR_OK);
}

// A login opens the token's login lock objects once for the slot's binding and keeps them, as the
// exchange keeps its locks; they go with the binding: when the token leaves and at C_Finalize.
TEST_F(P11Sessions, LoginObjectsLiveWithTheBinding) {
  startWith(5, 120);
  const std::string tag = tokenTag();
  CK_SESSION_HANDLE h = open();
  EXPECT_EQ(loginObjectsLeft(tag), 0);
  ASSERT_EQ(login(h, CKU_USER, kUser), CKR_OK);
  ASSERT_EQ(f_->C_Logout(h), CKR_OK);
  EXPECT_EQ(loginObjectsLeft(tag), 2);
  struct stat first {};
  ASSERT_EQ(stat(plat::lockFilePath("Global\\LOGIN_" + tag).c_str(), &first), 0);
  ASSERT_EQ(login(h, CKU_USER, kUser), CKR_OK);
  struct stat again {};
  ASSERT_EQ(stat(plat::lockFilePath("Global\\LOGIN_" + tag).c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, first.st_ino);

  sim_->unplug("t");
  for (int i = 0; i < 500 && loginObjectsLeft(tag) > 0; ++i) usleep(10000);
  EXPECT_EQ(loginObjectsLeft(tag), 0);

  sim_->plug("t");
  ASSERT_EQ(tokensPresentSoon(), 1u);
  ASSERT_EQ(login(open(), CKU_USER, kUser), CKR_OK);
  EXPECT_EQ(loginObjectsLeft(tag), 2);
  ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(loginObjectsLeft(tag), 0);
}

}  // namespace
