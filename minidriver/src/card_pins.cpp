/*
 * Logs users in and out of a token and changes their PINs, turning card minidriver calls into
 * PKCS#11 operations. An entry point checks its arguments, maps the user ID or PIN ID to a PKCS#11
 * user type, takes the vendor context from the card data and works on that context's session. PIN
 * changes run through loginThenChange or loginThenInit, and a refused PIN through failure, which
 * picks between wrong and blocked. The state behind pinCache() links separate calls: a logout on
 * an old system affects the next CardAuthenticatePin, and CardAuthenticateEx enforces the timed
 * policy that CardGetPinInfo loads.
 */
#include <chrono>

#include "api_trace.h"
#include "cryptool.h"
#include "entry_points.h"
#include "pin_cache.h"
#include "pkcs.h"
#include "plat/osversion.h"
#include "vendor_context.h"

namespace quill {
namespace {

DWORD invalidParam(const char* tag, const char* what) {
  rdrsvc::traceLog(tag, "Invalid parameter [%s]", what);
  return SCARD_E_INVALID_PARAMETER;
}

// Gives the same code as invalidParam; only the log text tells a bad value from a bad argument.
DWORD invalidValue(const char* tag, const char* what) {
  rdrsvc::traceLog(tag, "Invalid parameter value [%s]", what);
  return SCARD_E_INVALID_PARAMETER;
}

// The PKCS#11 user type of a user ID, or -1 when unknown.
long userTypeOfId(LPCWSTR id) {
  if (sameWide(id, u"user")) return CKU_USER;
  if (sameWide(id, u"admin")) return CKU_SO;
  return -1;
}

// As userTypeOfId, for numeric PIN IDs. CKU_SO is 0 and CKU_USER is 1, so callers must test for a
// negative result; a test against zero would turn the administrator away.
long userTypeOfPin(DWORD pinId) {
  if (pinId == ROLE_USER) return CKU_USER;
  if (pinId == ROLE_ADMIN) return CKU_SO;
  return -1;
}

// The steady clock does not jump when the system time is set, so a cache period can't be stretched
// or cut that way. Its epoch is arbitrary: only differences between two results mean anything.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Run this before reading vs->sessionHandle, since reopening works on the whole context and may
// replace the handle. A failed reopen is only logged, and the login that follows decides what the
// caller gets.
void sessionCheck(VendorContext* vs, const char* tag) {
  if (Pkcs::sessionValid(vs->sessionHandle)) return;
  if (!Pkcs::openNewSessionWhenInvalid(vs)) rdrsvc::traceLog(tag, "Can't open new session");
}

// The result of a failed login or change, from the attempts the caller asked for.
DWORD failure(const char* tag, const char* what, DWORD* attempts) {
  // Without a counter there is no telling a blocked PIN from a wrong one, so the answer is the
  // milder code. With one, 0 left gives SCARD_W_CHV_BLOCKED and 2 left gives SCARD_W_WRONG_CHV.
  if (!attempts) return SCARD_W_WRONG_CHV;
  rdrsvc::traceLog(tag, "%s pcAttemptsRemaining = %d", what, static_cast<int>(*attempts));
  return *attempts == 0 ? SCARD_W_CHV_BLOCKED : SCARD_W_WRONG_CHV;
}

// The result of a change the token refused after the current PIN was accepted: a new PIN it does not take
// (or a failure of the token) is no wrong PIN, and costs no try.
DWORD changeFailure(const char* tag, const char* what, CK_RV rv, DWORD* attempts) {
  if (Pkcs::isWrongPin(rv)) return failure(tag, what, attempts);
  rdrsvc::traceLog(tag, "%s the token refused the new PIN: rv 0x%lx", what, static_cast<unsigned long>(rv));
  return Pkcs::cardResult(rv);
}

// Logs in with the current PIN first, so that a wrong one is reported as such before the token
// sees the new PIN. Unlike loginThenInit it does not log out, so the session stays logged in on
// return.
DWORD loginThenChange(VendorContext* vs, CK_USER_TYPE type, PBYTE cur, DWORD curLen, PBYTE next,
                      DWORD nextLen, DWORD* attempts, const char* tag) {
  if (!Pkcs::DoLogin(vs->sessionHandle, type, cur, curLen, attempts))
    return failure(tag, "Login Error!", attempts);
  // Filled in by DoSetPIN; changeFailure needs it to tell a wrong PIN from a refused new one.
  CK_RV rv = CKR_OK;
  if (!Pkcs::DoSetPIN(vs->sessionHandle, cur, curLen, next, nextLen, attempts, &rv))
    return changeFailure(tag, "Pkcs::DoSetPIN Error!", rv, attempts);
  return SCARD_S_SUCCESS;
}

// The administrator sets the user PIN; the administrator's own PIN stays as it is, and the administrator's
// login ends with the change.
DWORD loginThenInit(VendorContext* vs, PBYTE adminPin, DWORD adminLen, PBYTE userPin, DWORD userLen,
                    DWORD* attempts, const char* tag) {
  if (!Pkcs::DoLogin(vs->sessionHandle, CKU_SO, adminPin, adminLen, attempts))
    return failure(tag, "Login Error!", attempts);
  CK_RV rv = CKR_OK;
  bool set = Pkcs::DoInitPIN(vs->sessionHandle, userPin, userLen, attempts, &rv);
  // Comes before the result is looked at, so the administrator's login is ended whether or not the
  // new PIN was taken.
  Pkcs::DoLogout(vs->sessionHandle);
  if (!set) return changeFailure(tag, "Pkcs::DoInitPIN Error!", rv, attempts);
  return SCARD_S_SUCCESS;
}

}  // namespace

DWORD CardAuthenticatePin(PCARD_DATA pCardData, LPCWSTR pwszUserId, PBYTE pbPin, DWORD cbPin,
                          DWORD* pcAttemptsRemaining) {
  // Declared outside the try block so that the catch block can still log under this tag.
  ApiTrace t("CardAuthenticatePin");
  const char* tag = t.tag();
  try {
    if (!pCardData) return invalidParam(tag, "pCardData");
    if (!pwszUserId) return invalidParam(tag, "pwszUserId");
    if (!pbPin) return invalidParam(tag, "pbPin");
    long type = userTypeOfId(pwszUserId);
    if (type < 0) return invalidValue(tag, "pwszUserId");
    auto* vs = vendorOf(pCardData);
    if (!vs) return SCARD_E_INVALID_HANDLE;
    sessionCheck(vs, tag);
    // Covers major version 5 and below, the same range in which CardDeauthenticate counts logouts.
    if (plat::osVersion().major <= 5) {
      rdrsvc::traceLog(tag, "Running in XP...");
      // The old card layer re-presents a cached PIN right after a logout; refuse that one.
      PinCacheState& cache = pinCache();
      if (cache.deauthCounter > 0) {
        // Reset rather than decremented: after three logouts in a row only one login is refused,
        // and the next one reaches the token.
        cache.deauthCounter = 0;
        // The PIN is not presented to the token here, so this refusal uses up no try; the caller's
        // counter is read as it came in.
        return pcAttemptsRemaining && *pcAttemptsRemaining == 0 ? SCARD_W_CHV_BLOCKED : SCARD_W_WRONG_CHV;
      }
    }
    if (!Pkcs::DoLogin(vs->sessionHandle, static_cast<CK_USER_TYPE>(type), pbPin, cbPin, pcAttemptsRemaining))
      return failure(tag, "Login Error!", pcAttemptsRemaining);
    rdrsvc::traceLog(tag, "Successfully.");
    return SCARD_S_SUCCESS;
  } catch (...) {
    // Exceptions must not travel into the host that called this entry point, so whatever is thrown
    // becomes an error code.
    rdrsvc::traceLog(tag, "ERROR : Catch the Error");
    return SCARD_F_INTERNAL_ERROR;
  }
}

// Login by PIN ID, with the timed cache policy on top. The unnamed parameters are ignored.
DWORD CardAuthenticateEx(PCARD_DATA pCardData, DWORD PinId, DWORD, PBYTE pbPinData, DWORD cbPinData, PBYTE*,
                         DWORD*, DWORD* pcAttemptsRemaining) {
  ApiTrace t("CardAuthenticateEx");
  const char* tag = t.tag();
  try {
    if (!pCardData) return invalidParam(tag, "pCardData");
    long type = userTypeOfPin(PinId);
    if (type < 0) return invalidValue(tag, "PinId");
    auto* vs = vendorOf(pCardData);
    if (!vs) return SCARD_E_INVALID_HANDLE;
    sessionCheck(vs, tag);
    // The policy and cache time are set by CardGetPinInfo, so the timed branch takes effect only
    // once that call has read such a policy.
    PinCacheState& cache = pinCache();
    if (cache.policy == kPolicyTimed) {
      if (!cache.firstAuthSeen) {
        cache.firstAuthSeen = true;
        // The first login under the timed policy has no earlier one to measure from, so it goes
        // straight to the token and gets its time stamp below.
        cache.haveTimestamp = false;
        rdrsvc::traceLog(tag, "First auth detected");
      } else if (cache.haveTimestamp) {
        int64_t elapsed = nowSeconds() - cache.loginTime;
        rdrsvc::traceLog(tag, "PIN Caching time: %d", static_cast<int>(elapsed));
        // With a cache time of 300 and a login at second 1000, a call at 1300 still goes through
        // (300 is not more than 300), while one at 1301 is refused whatever PIN it brings.
        if (elapsed > static_cast<int64_t>(cache.cacheTime)) {
          rdrsvc::traceLog(tag, "Going to return error");
          CK_SESSION_INFO info{};
          // Logs out only if the normal user is logged in on a read/write session; in another
          // state, such as an administrator login, the session is left alone.
          if (Cryptool::functions()->C_GetSessionInfo(vs->sessionHandle, &info) == CKR_OK &&
              info.state == CKS_RW_USER_FUNCTIONS)
            Pkcs::DoLogout(vs->sessionHandle);
          // Without this the next call would find the same old stamp and be refused again.
          // Cleared, it reaches the token and starts a new period.
          cache.haveTimestamp = false;
          return SCARD_W_WRONG_CHV;
        }
      }
    }
    if (!Pkcs::DoLogin(vs->sessionHandle, static_cast<CK_USER_TYPE>(type), pbPinData, cbPinData,
                       pcAttemptsRemaining))
      return failure(tag, "Login Error!", pcAttemptsRemaining);
    rdrsvc::traceLog(tag, "Successfully.");
    // Stamps only the login that starts a period. Logins within the period keep the old stamp, so
    // the time runs from the first of them and is not extended by use.
    if (cache.policy == kPolicyTimed && !cache.haveTimestamp) {
      cache.haveTimestamp = true;
      cache.loginTime = nowSeconds();
    }
    return SCARD_S_SUCCESS;
  } catch (...) {
    rdrsvc::traceLog(tag, "ERROR : Catch the Error");
    return SCARD_F_INTERNAL_ERROR;
  }
}

// A holder changes their own PIN: the same user type is used for the login and for the change.
DWORD CardChangeAuthenticator(PCARD_DATA pCardData, LPCWSTR pwszUserId, PBYTE pbCurrentAuthenticator,
                              DWORD cbCurrentAuthenticator, PBYTE pbNewAuthenticator,
                              DWORD cbNewAuthenticator, DWORD cRetryCount, DWORD dwFlags,
                              DWORD* pcAttemptsRemaining) {
  ApiTrace t("CardChangeAuthenticator");
  const char* tag = t.tag();
  try {
    if (!pCardData) return invalidParam(tag, "pCardData");
    if (!pwszUserId) return invalidParam(tag, "pwszUserId");
    if (!pbCurrentAuthenticator) return invalidParam(tag, "pbCurrentAuthenticator");
    if (!pbNewAuthenticator) return invalidParam(tag, "pbNewAuthenticator");
    long type = userTypeOfId(pwszUserId);
    if (type < 0) return invalidValue(tag, "pwszUserId");
    if (dwFlags != CARD_AUTHENTICATE_PIN_PIN) return invalidParam(tag, "dwFlags");
    // A new retry count can't be set through this call, so a nonzero one is refused instead of
    // being silently dropped.
    if (cRetryCount != 0) return invalidParam(tag, "cRetryCount");
    auto* vs = vendorOf(pCardData);
    if (!vs) return SCARD_E_INVALID_HANDLE;
    sessionCheck(vs, tag);
    return loginThenChange(vs, static_cast<CK_USER_TYPE>(type), pbCurrentAuthenticator,
                           cbCurrentAuthenticator, pbNewAuthenticator, cbNewAuthenticator,
                           pcAttemptsRemaining, tag);
  } catch (...) {
    rdrsvc::traceLog(tag, "ERROR : Catch the Error");
    return SCARD_F_INTERNAL_ERROR;
  }
}

DWORD CardChangeAuthenticatorEx(PCARD_DATA pCardData, DWORD dwFlags, DWORD dwAuthenticatingPinId,
                                PBYTE pbAuthenticatingPinData, DWORD cbAuthenticatingPinData,
                                DWORD dwTargetPinId, PBYTE pbTargetData, DWORD cbTargetData,
                                DWORD cRetryCount, DWORD* pcAttemptsRemaining) {
  ApiTrace t("CardChangeAuthenticatorEx");
  const char* tag = t.tag();
  try {
    if (!pCardData) return invalidParam(tag, "pCardData");
    // The authenticating PIN decides who logs in; the target only has to be a known role here, and
    // is matched against it further down.
    long type = userTypeOfPin(dwAuthenticatingPinId);
    if (type < 0) return invalidValue(tag, "dwAuthenticatingPinId");
    if (!pbAuthenticatingPinData) return invalidParam(tag, "pbCurrentAuthenticator");
    if (userTypeOfPin(dwTargetPinId) < 0) return invalidValue(tag, "dwTargetPinId");
    if (!pbTargetData) return invalidParam(tag, "pbNewAuthenticator");
    if (dwFlags != PIN_CHANGE_FLAG_CHANGEPIN) return invalidParam(tag, "dwFlags");
    if (cRetryCount != 0) return invalidParam(tag, "cRetryCount");
    auto* vs = vendorOf(pCardData);
    if (!vs) return SCARD_E_INVALID_HANDLE;
    // The target PIN is the one that changes: its own holder changes it, or the administrator sets the
    // user's. No other pair may change anything.
    if (dwTargetPinId == dwAuthenticatingPinId)
      return loginThenChange(vs, static_cast<CK_USER_TYPE>(type), pbAuthenticatingPinData,
                             cbAuthenticatingPinData, pbTargetData, cbTargetData, pcAttemptsRemaining, tag);
    // Both IDs are known roles and differ by now, so the one pair turned away here is the user
    // trying to set the administrator's PIN.
    if (dwAuthenticatingPinId != ROLE_ADMIN || dwTargetPinId != ROLE_USER)
      return invalidValue(tag, "dwTargetPinId");
    return loginThenInit(vs, pbAuthenticatingPinData, cbAuthenticatingPinData, pbTargetData, cbTargetData,
                         pcAttemptsRemaining, tag);
  } catch (...) {
    rdrsvc::traceLog(tag, "ERROR : Catch the Error");
    return SCARD_F_INTERNAL_ERROR;
  }
}

// The user ID is only validated: the logout acts on the session, whoever is logged in there.
DWORD CardDeauthenticate(PCARD_DATA pCardData, LPCWSTR pwszUserId, DWORD) {
  ApiTrace t("CardDeauthenticate");
  const char* tag = t.tag();
  try {
    if (!pCardData) return invalidParam(tag, "pCardData");
    if (!pwszUserId) return invalidParam(tag, "pwszUserId");
    if (userTypeOfId(pwszUserId) < 0) return invalidValue(tag, "pwszUserId");
    auto* vs = vendorOf(pCardData);
    if (!vs) return SCARD_E_INVALID_HANDLE;
    if (!Pkcs::DoLogout(vs->sessionHandle)) {
      rdrsvc::traceLog(tag, "Pkcs::DoLogout Failed ");
      return SCARD_F_UNKNOWN_ERROR;
    }
    rdrsvc::traceLog(tag, "Successfully.");
    // Counted only after a logout that worked, and read by CardAuthenticatePin, which then refuses
    // the next login once.
    if (plat::osVersion().major < 6) ++pinCache().deauthCounter;
    return SCARD_S_SUCCESS;
  } catch (...) {
    rdrsvc::traceLog(tag, "ERROR : Catch the Error");
    return SCARD_F_INTERNAL_ERROR;
  }
}

// Logout by PIN ID. It takes no flags and, unlike CardDeauthenticate, leaves deauthCounter as it
// is.
DWORD CardDeauthenticateEx(PCARD_DATA pCardData, DWORD PinId, DWORD dwFlags) {
  ApiTrace t("CardDeauthenticateEx");
  const char* tag = t.tag();
  try {
    if (!pCardData) return invalidParam(tag, "pCardData");
    if (userTypeOfPin(PinId) < 0) return invalidValue(tag, "PinId");
    if (dwFlags != 0) return invalidParam(tag, "dwFlags");
    auto* vs = vendorOf(pCardData);
    if (!vs) return SCARD_E_INVALID_HANDLE;
    if (!Pkcs::DoLogout(vs->sessionHandle)) {
      rdrsvc::traceLog(tag, "Pkcs::DoLogout Failed ");
      return SCARD_F_UNKNOWN_ERROR;
    }
    rdrsvc::traceLog(tag, "Successfully.");
    return SCARD_S_SUCCESS;
  } catch (...) {
    rdrsvc::traceLog(tag, "ERROR : Catch the Error");
    return SCARD_F_INTERNAL_ERROR;
  }
}

}  // namespace quill
