// The frame of the exported PKCS#11 functions: each is a short forwarder whose body runs inside
// exportCall, which writes the entry line, catches whatever unwinds, writes the exit line and maps
// the module's status to the CK_RV it returns. Nothing else in the layer logs an exit or catches.
//
//   CK_RV C_Example(CK_SLOT_ID slotID, CK_ULONG_PTR pOut) {
//     return exportCall({"C_Example", 4}, [&]() -> Exit {
//       if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
//       if (pOut == nullptr) return fail(2, rv::ArgumentsBad);
//       ...
//       return done();
//     });
//   }
#pragma once

#include <new>
#include <optional>

#include "p11.h"
#include "plat/objectlife.h"
#include "service_log.h"
#include "status.h"

namespace tovelin11 {

using tovelin::Rv;
namespace rv = tovelin::rv;

// Where an exported function ends: its exit number (0 on success) and its result.
struct Exit {
  int number;
  Rv rv;
};
inline Exit done() { return {0, rv::Ok}; }
inline Exit fail(int number, Rv rv) { return {number, rv}; }
// A token layer's result as the exit of the step that asked for it: done() when it succeeded.
inline Exit check(int number, Rv rv) { return rv.ok() ? done() : fail(number, rv); }

// The one mapping from the module's status to what a PKCS#11 caller gets: token statuses and the
// module's own codes pass unchanged.
inline CK_RV toCkRv(Rv rv) { return rv.value(); }

struct Call {
  const char* name;
  int unexpectedExit;                // the exit number of a failure that unwinds out of the body
  std::optional<CK_SLOT_ID> slot{};  // when given, the entry line reads "<name> slot <n>"
  bool quietSuccess = false;         // no exit line on success
};

void logEntry(const Call& call);
// "%s: ID: %d" at INFO on success, at WARN otherwise (then the result's name at DEBUG).
void logExit(const Call& call, const Exit& exit);

// Runs an exported function's body in the frame. An Error that unwinds gives its code, a failed
// allocation CKR_HOST_MEMORY and anything else CKR_GENERAL_ERROR, each with the call's unexpectedExit.
template <class Body>
CK_RV exportCall(const Call& call, Body&& body) noexcept {
  Exit exit{call.unexpectedExit, rv::GeneralError};
  // Every wait of the call on named objects shares one bound, however many it opens or tries again.
  plat::WaitBudget budget;
  try {
    logEntry(call);
    exit = body();
  } catch (const tovelin::Error& e) {
    exit = fail(call.unexpectedExit, e.rv());
  } catch (const std::bad_alloc&) {
    exit = fail(call.unexpectedExit, rv::HostMemory);
  } catch (...) {
    exit = fail(call.unexpectedExit, rv::GeneralError);
  }
  try {
    logExit(call, exit);
  } catch (...) {
  }
  return toCkRv(exit.rv);
}

}  // namespace tovelin11
