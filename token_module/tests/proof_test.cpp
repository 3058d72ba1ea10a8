// PIN proofs across processes: a prover killed at any step leaves neither a lock taken nor a process
// sending under a key the token does not hold, and the processes of one user logged in on a token
// share the key of its latest proof.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "service_fixture.h"

namespace {

using namespace tovelin;
using svctest::ServiceTest;

const char kPin[] = "12345678";

int g_killAt = 0;
void killAtStep(int step) {
  if (step == g_killAt) raise(SIGKILL);
}

Rv prove(int slot) {
  int correct = 0;
  Rv rc = s_IsPinCorrect(slot, 1, reinterpret_cast<const uint8_t*>(kPin), 8, &correct);
  return rc.ok() && !correct ? rv::PinIncorrect : rc;
}

Rv enciphered(int slot, uint32_t n = 16) {
  uint8_t data[64];
  return s_GenerateRandom(slot, data, n, 1);
}

// A pipe between the test and one child, one 32-bit word at a time.
struct Channel {
  int down[2] = {-1, -1}, up[2] = {-1, -1};
  Channel() {
    if (pipe(down) != 0 || pipe(up) != 0) ADD_FAILURE() << "pipe";
  }
  ~Channel() {
    for (int fd : {down[0], down[1], up[0], up[1]}) close(fd);
  }
  void tell(uint32_t v, bool child) {
    if (write(child ? up[1] : down[1], &v, sizeof v) != sizeof v) _exit(90);
  }
  uint32_t hear(bool child) {
    uint32_t v = 0xFFFFFFFF;
    if (read(child ? down[0] : up[0], &v, sizeof v) != sizeof v) return 0xFFFFFFFF;
    return v;
  }
};

class Proofs : public ServiceTest {
 protected:
  // The slot of a HID token, attached and found.
  int boundSlot() {
    sim_->attach(hid("h"));
    EXPECT_EQ(s_Initialize(), 0);
    const int slot = slotOf("h");
    EXPECT_GE(slot, 0);
    return slot;
  }

  // A process logged in before the prover: it proves, sends, says so, and when told sends once more
  // and reports the result; after a lost login it proves again when told and reports the result of a
  // request.
  pid_t victim(Channel& c, int slot) {
    pid_t pid = fork();
    if (pid == 0) {
      c.tell(static_cast<uint32_t>(prove(slot).value() | enciphered(slot).value()), true);
      c.hear(true);
      const Rv rc = enciphered(slot);
      c.tell(static_cast<uint32_t>(rc.value()), true);
      if (rc == rv::UserNotLoggedIn) {
        c.hear(true);
        c.tell(static_cast<uint32_t>(prove(slot).value() | enciphered(slot).value()), true);
      }
      _exit(0);
    }
    return pid;
  }
};

TEST_F(Proofs, AProverKilledAtAnyStepLeavesTheOtherProcessesRight) {
  const int slot = boundSlot();
  ASSERT_FALSE(HasFailure());
  struct Case {
    int step;
    bool keyKnown;  // whether the others still know the token's key after the kill
    const char* what;
  };
  const Case cases[] = {
      {1, true, "challenge received"},
      {2, false, "proof marked in the record, answer not sent"},
      {3, false, "the token took the new key, the record not yet written"},
      {4, true, "the record names the new key"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Channel c;
    const pid_t logged = victim(c, slot);
    ASSERT_EQ(c.hear(false), 0u) << "the process logged in before could not work";

    g_killAt = k.step;
    const pid_t prover = fork();
    if (prover == 0) {
      pinProofStepHook = killAtStep;
      prove(slot);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(prover, &status, 0), prover);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the prover was not killed";

    const size_t sent = requestCount("h");
    c.tell(1, false);
    const uint32_t rc = c.hear(false);
    if (k.keyKnown) {
      // The token's key is known (the old one, or the prover's, which this user's processes share).
      EXPECT_EQ(rc, 0u);
      EXPECT_EQ(requestCount("h"), sent + 1);
    } else {
      // Nobody knows the token's key: the login is over and the request stays on the host.
      EXPECT_EQ(rc, static_cast<uint32_t>(CKR_USER_NOT_LOGGED_IN));
      EXPECT_EQ(requestCount("h"), sent);
      c.tell(1, false);
      EXPECT_EQ(c.hear(false), 0u) << "a new proof did not bring the process back";
    }
    ASSERT_EQ(waitpid(logged, &status, 0), logged);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The locks the killed provers held are free, and the token answers a new proof.
  EXPECT_EQ(prove(slot), rv::Ok);
  EXPECT_EQ(enciphered(slot), rv::Ok);
}

// The token's key is not what the record says (another user's process proved, say): the first
// enciphered request whose reply cannot be right ends the login, whatever the record says, and the
// others that went by the same record learn it from the record without a request of their own.
TEST_F(Proofs, TheTokenIsTrustedOverTheRecord) {
  const int slot = boundSlot();
  ASSERT_EQ(prove(slot), rv::Ok);
  ASSERT_EQ(enciphered(slot), rv::Ok);
  Channel c;
  const pid_t other = fork();
  if (other == 0) {
    c.tell(static_cast<uint32_t>(enciphered(slot).value()), true);  // went by the record, as this one
    c.hear(true);
    c.tell(static_cast<uint32_t>(enciphered(slot).value()), true);
    _exit(0);
  }
  ASSERT_EQ(c.hear(false), 0u);

  sim_->withToken("h", [](tovsim::TokenState& s) {
    std::array<uint8_t, 16> other{};
    other.fill(0x5A);
    s.sessionKey = other;
  });
  // A request the token reads as other bytes may, rarely, get an answer of the right shape (under
  // the same two keys, a command byte always reads as the same other command): the login ends at
  // the first that cannot be right. Requests of other lengths get other answers.
  size_t sent = requestCount("h");
  int calls = 0;
  Rv rc = rv::Ok;
  for (uint32_t n : {16u, 24u, 40u}) {
    if (rc != rv::Ok) break;
    rc = enciphered(slot, n);
    ++calls;
  }
  EXPECT_EQ(rc, rv::UserNotLoggedIn);
  // The requests the token read as other bytes, its version in the clear and the request of known
  // answer that told.
  EXPECT_EQ(requestCount("h"), sent + calls + 2);
  EXPECT_EQ(enciphered(slot), rv::UserNotLoggedIn);  // no key: nothing more is sent
  EXPECT_EQ(requestCount("h"), sent + calls + 2);

  sent = requestCount("h");
  c.tell(1, false);
  EXPECT_EQ(c.hear(false), static_cast<uint32_t>(CKR_USER_NOT_LOGGED_IN));
  EXPECT_EQ(requestCount("h"), sent);
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);

  // A token that lost its key (reset) tells the same.
  ASSERT_EQ(prove(slot), rv::Ok);
  sim_->withToken("h", [](tovsim::TokenState& s) { s.sessionKey.reset(); });
  EXPECT_EQ(enciphered(slot), rv::UserNotLoggedIn);
  ASSERT_EQ(prove(slot), rv::Ok);
  EXPECT_EQ(enciphered(slot), rv::Ok);
}

// A status that a well-formed request may get as well costs one request of known answer, and the
// login stays when the token answers it under the key.
TEST_F(Proofs, ADoubtfulReplyUnderTheRightKeyKeepsTheLogin) {
  const int slot = boundSlot();
  ASSERT_EQ(prove(slot), rv::Ok);
  uint8_t firmware[2], hardware[2];
  ASSERT_EQ(s_GetTokenVersion(slot, firmware, hardware), rv::Ok);  // the answer the check compares with
  tovsim::FaultPlan faults;
  faults.nextStatus = CKR_FUNCTION_NOT_SUPPORTED;
  sim_->setFaults("h", faults);
  const size_t sent = requestCount("h");
  EXPECT_EQ(enciphered(slot), rv::FunctionNotSupported);
  EXPECT_EQ(requestCount("h"), sent + 2);
  EXPECT_EQ(enciphered(slot), rv::Ok);
}

}  // namespace
