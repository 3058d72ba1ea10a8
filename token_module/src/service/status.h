// The one status type of the token module.
//
// Every result that can reach a PKCS#11 caller is an Rv: a CK_RV value as the standard defines it,
// a status word the token answered (passed on unchanged), or one of the module's own codes (the
// token layer's 0x82N0000N checks, the exchange's local statuses and failures). The PKCS#11 layer
// turns it into the CK_RV it returns in one place (toCkRv). Failures that unwind instead of
// returning throw Error, which carries an Rv.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <type_traits>

namespace tovelin {

class Rv {
 public:
  constexpr Rv() = default;
  constexpr explicit Rv(CK_RV value) : value_(value) {}
  constexpr CK_RV value() const { return value_; }
  constexpr bool ok() const { return value_ == CKR_OK; }
  constexpr bool failed() const { return value_ != CKR_OK; }

  friend constexpr bool operator==(Rv a, Rv b) { return a.value_ == b.value_; }
  friend constexpr bool operator!=(Rv a, Rv b) { return a.value_ != b.value_; }
  // Tests and logs compare with plain numbers.
  template <class I, class = std::enable_if_t<std::is_integral_v<I>>>
  friend constexpr bool operator==(Rv a, I b) {
    return a.value_ == static_cast<CK_RV>(static_cast<std::make_unsigned_t<I>>(b));
  }
  template <class I, class = std::enable_if_t<std::is_integral_v<I>>>
  friend constexpr bool operator!=(Rv a, I b) {
    return !(a == b);
  }
  template <class I, class = std::enable_if_t<std::is_integral_v<I>>>
  friend constexpr bool operator==(I a, Rv b) {
    return b == a;
  }
  template <class I, class = std::enable_if_t<std::is_integral_v<I>>>
  friend constexpr bool operator!=(I a, Rv b) {
    return !(b == a);
  }

 private:
  CK_RV value_ = CKR_OK;
};

// Named codes: X(name, CK_RV constant) for the standard's, V(name, value, text) for the module's own,
// and S(name, CK_RV constant, text) for a code of the module's own that shares a standard value on
// purpose. The token's statuses are any other values; they keep their numbers.
#define TOVELIN_RV_CODES(X, V, S)                                                                  \
  X(Ok, CKR_OK)                                                                                    \
  X(HostMemory, CKR_HOST_MEMORY)                                                                   \
  X(SlotIdInvalid, CKR_SLOT_ID_INVALID)                                                            \
  X(GeneralError, CKR_GENERAL_ERROR)                                                               \
  X(ArgumentsBad, CKR_ARGUMENTS_BAD)                                                               \
  X(NoEvent, CKR_NO_EVENT)                                                                         \
  X(DeviceError, CKR_DEVICE_ERROR)                                                                 \
  X(DeviceMemory, CKR_DEVICE_MEMORY)                                                               \
  X(FunctionNotSupported, CKR_FUNCTION_NOT_SUPPORTED)                                              \
  X(MechanismInvalid, CKR_MECHANISM_INVALID)                                                       \
  X(PinIncorrect, CKR_PIN_INCORRECT)                                                               \
  X(PinLenRange, CKR_PIN_LEN_RANGE)                                                                \
  X(SessionCount, CKR_SESSION_COUNT)                                                               \
  X(SessionHandleInvalid, CKR_SESSION_HANDLE_INVALID)                                              \
  X(SessionParallelNotSupported, CKR_SESSION_PARALLEL_NOT_SUPPORTED)                               \
  X(SessionReadOnlyExists, CKR_SESSION_READ_ONLY_EXISTS)                                           \
  X(SessionReadWriteSoExists, CKR_SESSION_READ_WRITE_SO_EXISTS)                                    \
  X(TokenNotPresent, CKR_TOKEN_NOT_PRESENT)                                                        \
  X(UserAlreadyLoggedIn, CKR_USER_ALREADY_LOGGED_IN)                                               \
  X(UserNotLoggedIn, CKR_USER_NOT_LOGGED_IN)                                                       \
  X(UserTypeInvalid, CKR_USER_TYPE_INVALID)                                                        \
  X(UserAnotherAlreadyLoggedIn, CKR_USER_ANOTHER_ALREADY_LOGGED_IN)                                \
  X(BufferTooSmall, CKR_BUFFER_TOO_SMALL)                                                          \
  X(AttributeSensitive, CKR_ATTRIBUTE_SENSITIVE)                                                   \
  X(AttributeTypeInvalid, CKR_ATTRIBUTE_TYPE_INVALID)                                              \
  X(SignatureInvalid, CKR_SIGNATURE_INVALID)                                                       \
  X(SignatureLenRange, CKR_SIGNATURE_LEN_RANGE)                                                    \
  X(CryptokiNotInitialized, CKR_CRYPTOKI_NOT_INITIALIZED)                                          \
  X(CryptokiAlreadyInitialized, CKR_CRYPTOKI_ALREADY_INITIALIZED)                                  \
  /* The exchange's failure for a slot without a token: the number 10 that callers know, which the \
     standard gives CKR_CANT_LOCK. */                                                              \
  S(SlotNotBound, CKR_CANT_LOCK, "TOVELIN_SLOT_NOT_BOUND")                                         \
  /* C_Initialize's answer to the pointer value 1. */                                              \
  V(InitArgsMarker, 0x1704UL, "INIT_ARGS_MARKER")                                                  \
  /* The token layer's checks of the replies (0x82N0000N). */                                      \
  V(NoOutputBuffer, 0x82100001UL, "TOVELIN_NO_OUTPUT_BUFFER")                                      \
  V(ReplyLength, 0x82200002UL, "TOVELIN_REPLY_LENGTH")                                             \
  V(RecoveryReplyShort, 0x82300003UL, "TOVELIN_RECOVERY_REPLY_SHORT")                              \
  V(ReplyNotExpected, 0x82400004UL, "TOVELIN_REPLY_NOT_EXPECTED")                                  \
  V(Md5Start, 0x82500005UL, "TOVELIN_MD5_START")                                                   \
  V(Md5Digest, 0x82600006UL, "TOVELIN_MD5_DIGEST")                                                 \
  V(PinProofReply, 0x82800008UL, "TOVELIN_PIN_PROOF_REPLY")                                        \
  V(AttributeDataShort, 0x82900009UL, "TOVELIN_ATTRIBUTE_DATA_SHORT")                              \
  /* Status words of the replies that the exchange builds itself. */                               \
  V(RequestTooShort, 0x90000001UL, "TOVELIN_REQUEST_TOO_SHORT")                                    \
  V(BadMode, 0x90000002UL, "TOVELIN_BAD_MODE")                                                     \
  V(BadSlot, 0x90000003UL, "TOVELIN_BAD_SLOT")                                                     \
  /* A PIN challenge to which a wrong answer costs no retry. */                                    \
  V(LenientChallenge, 0x10005UL, "TOVELIN_LENIENT_CHALLENGE")

namespace rv {
#define TOVELIN_RV_STANDARD(name, constant) inline constexpr Rv name{constant};
#define TOVELIN_RV_OWN(name, value, text) inline constexpr Rv name{value};
TOVELIN_RV_CODES(TOVELIN_RV_STANDARD, TOVELIN_RV_OWN, TOVELIN_RV_OWN)
#undef TOVELIN_RV_STANDARD
#undef TOVELIN_RV_OWN
}  // namespace rv

// The name of a value for the log: a standard CKR_ name or the module's own; null for a value neither
// knows.
const char* rvName(Rv rv);

std::ostream& operator<<(std::ostream& out, Rv rv);

// A failure that unwinds to the nearest frame (a token command, an exported function), which
// returns its code.
class Error : public std::runtime_error {
 public:
  Error(Rv rv, const char* what) : std::runtime_error(what), rv_(rv) {}
  Rv rv() const { return rv_; }

 private:
  Rv rv_;
};

}  // namespace tovelin
