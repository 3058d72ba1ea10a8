// What every token command shares (the commands of token_commands.h and those to come for objects
// and cryptography): building its request, its exchange with the token, and the frame that logs it
// and turns whatever unwinds into its result.
//
// A command body returns a Step: done(), or fail(n, rv) with the number n of the check that failed
// (the "%s: ID: %d" of its exit line). runCommand wraps the body:
//
//   Rv s_Example(int slot, uint32_t* out) {
//     return runCommand("s_Example", [&]() -> Step {
//       Exchange x;
//       Rv rc = x.run(Request(0, 42), 0, slot, kDefaultTimeoutMs);
//       if (rc.failed()) return fail(1, rc);
//       if (x.status().failed()) return fail(2, x.status());
//       if (x.length() != 9) return fail(3, rv::ReplyNotExpected);
//       *out = getLE32(x.at(5));
//       return done();
//     });
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "exchange.h"
#include "service_log.h"
#include "status.h"

namespace tovelin {

// Request bytes: flag, command code, then fields, integers little-endian. Wiped when done, since many
// carry PINs.
class Request {
 public:
  Request(uint8_t flag, uint8_t command) : bytes_{flag, command} {}
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  Request& u8(uint8_t v);
  Request& u32(uint32_t v);
  Request& raw(const uint8_t* p, size_t n);
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  // Grows the storage itself so that no outgrown copy of a PIN is freed unwiped.
  void room(size_t n);
  std::vector<uint8_t> bytes_;
};

// One exchange's buffers, wiped when done.
struct Exchange {
  PKI_Buf request, reply;
  ~Exchange();
  // transfer() of the request; throws std::bad_alloc when its buffer cannot be had.
  Rv run(const Request& r, int flag, int slot, int timeoutMs);
  Rv status() const { return replyStatus(reply); }
  int32_t length() const { return reply.len; }
  const uint8_t* at(int offset) const { return reply.start + offset; }
};

// The outcome of a command body.
struct Step {
  int exitId;
  Rv rv;
};
inline Step done() { return {0, rv::Ok}; }
inline Step fail(int exitId, Rv rv) { return {exitId, rv}; }

// Overwrites a buffer's bytes.
void wipe(PKI_Buf& b);

// Whether a command's check of a reply's shape failed: under a link key the token does not hold, the
// reply of another command than the one asked.
inline bool replyShapeFailed(Rv rv) {
  return rv == rv::ReplyLength || rv == rv::ReplyNotExpected || rv == rv::RecoveryReplyShort ||
         rv == rv::PinProofReply || rv == rv::AttributeDataShort;
}

// Runs a command: the entry line, the body, the exit line. An Error that unwinds gives its code, a
// failed allocation HostMemory and anything else GeneralError, each as exit 1. A reply to an
// enciphered request that fails the command's checks of its shape ends the login when the token does
// not hold the slot's key (UserNotLoggedIn, checkSlotSessionKey).
template <class Body>
Rv runCommand(const char* name, Body&& body) {
  TLOG_INFO("%s", name);
  Step step;
  try {
    EncipheredReplyWatch watch;
    step = body();
    if (replyShapeFailed(step.rv) && watch.slot() >= 0 &&
        checkSlotSessionKey(watch.slot()) == rv::UserNotLoggedIn)
      step.rv = rv::UserNotLoggedIn;
  } catch (const Error& e) {
    step = fail(1, e.rv());
  } catch (const std::bad_alloc&) {
    step = fail(1, rv::HostMemory);
  } catch (...) {
    step = fail(1, rv::GeneralError);
  }
  logExit(name, step.exitId);
  return step.rv;
}

}  // namespace tovelin
