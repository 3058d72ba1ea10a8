/*
 * Turns status values into readable names for the log. Two macro lists, the module's own codes
 * from status.h and the standard CKR_ constants here, expand into one constant table, which a
 * compile-time check keeps free of unintended duplicates. rvName searches that table from the
 * front, and the stream operator prints what it finds together with the number. Nothing here
 * changes at run time, so both functions can be called from several threads without a lock, as
 * long as each writes to its own stream.
 */
#include "status.h"

#include <ios>

namespace tovelin {
namespace {

// Every CK_RV the standard names.
#define TOVELIN_CKR_NAMES(X)              \
  X(CKR_OK)                               \
  X(CKR_CANCEL)                           \
  X(CKR_HOST_MEMORY)                      \
  X(CKR_SLOT_ID_INVALID)                  \
  X(CKR_GENERAL_ERROR)                    \
  X(CKR_FUNCTION_FAILED)                  \
  X(CKR_ARGUMENTS_BAD)                    \
  X(CKR_NO_EVENT)                         \
  X(CKR_NEED_TO_CREATE_THREADS)           \
  X(CKR_CANT_LOCK)                        \
  X(CKR_ATTRIBUTE_READ_ONLY)              \
  X(CKR_ATTRIBUTE_SENSITIVE)              \
  X(CKR_ATTRIBUTE_TYPE_INVALID)           \
  X(CKR_ATTRIBUTE_VALUE_INVALID)          \
  X(CKR_ACTION_PROHIBITED)                \
  X(CKR_DATA_INVALID)                     \
  X(CKR_DATA_LEN_RANGE)                   \
  X(CKR_DEVICE_ERROR)                     \
  X(CKR_DEVICE_MEMORY)                    \
  X(CKR_DEVICE_REMOVED)                   \
  X(CKR_ENCRYPTED_DATA_INVALID)           \
  X(CKR_ENCRYPTED_DATA_LEN_RANGE)         \
  X(CKR_FUNCTION_CANCELED)                \
  X(CKR_FUNCTION_NOT_PARALLEL)            \
  X(CKR_FUNCTION_NOT_SUPPORTED)           \
  X(CKR_KEY_HANDLE_INVALID)               \
  X(CKR_KEY_SIZE_RANGE)                   \
  X(CKR_KEY_TYPE_INCONSISTENT)            \
  X(CKR_KEY_NOT_NEEDED)                   \
  X(CKR_KEY_CHANGED)                      \
  X(CKR_KEY_NEEDED)                       \
  X(CKR_KEY_INDIGESTIBLE)                 \
  X(CKR_KEY_FUNCTION_NOT_PERMITTED)       \
  X(CKR_KEY_NOT_WRAPPABLE)                \
  X(CKR_KEY_UNEXTRACTABLE)                \
  X(CKR_MECHANISM_INVALID)                \
  X(CKR_MECHANISM_PARAM_INVALID)          \
  X(CKR_OBJECT_HANDLE_INVALID)            \
  X(CKR_OPERATION_ACTIVE)                 \
  X(CKR_OPERATION_NOT_INITIALIZED)        \
  X(CKR_PIN_INCORRECT)                    \
  X(CKR_PIN_INVALID)                      \
  X(CKR_PIN_LEN_RANGE)                    \
  X(CKR_PIN_EXPIRED)                      \
  X(CKR_PIN_LOCKED)                       \
  X(CKR_SESSION_CLOSED)                   \
  X(CKR_SESSION_COUNT)                    \
  X(CKR_SESSION_HANDLE_INVALID)           \
  X(CKR_SESSION_PARALLEL_NOT_SUPPORTED)   \
  X(CKR_SESSION_READ_ONLY)                \
  X(CKR_SESSION_EXISTS)                   \
  X(CKR_SESSION_READ_ONLY_EXISTS)         \
  X(CKR_SESSION_READ_WRITE_SO_EXISTS)     \
  X(CKR_SIGNATURE_INVALID)                \
  X(CKR_SIGNATURE_LEN_RANGE)              \
  X(CKR_TEMPLATE_INCOMPLETE)              \
  X(CKR_TEMPLATE_INCONSISTENT)            \
  X(CKR_TOKEN_NOT_PRESENT)                \
  X(CKR_TOKEN_NOT_RECOGNIZED)             \
  X(CKR_TOKEN_WRITE_PROTECTED)            \
  X(CKR_UNWRAPPING_KEY_SIZE_RANGE)        \
  X(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT) \
  X(CKR_USER_ALREADY_LOGGED_IN)           \
  X(CKR_USER_NOT_LOGGED_IN)               \
  X(CKR_USER_PIN_NOT_INITIALIZED)         \
  X(CKR_USER_TYPE_INVALID)                \
  X(CKR_USER_ANOTHER_ALREADY_LOGGED_IN)   \
  X(CKR_USER_TOO_MANY_TYPES)              \
  X(CKR_WRAPPED_KEY_INVALID)              \
  X(CKR_WRAPPED_KEY_LEN_RANGE)            \
  X(CKR_WRAPPING_KEY_HANDLE_INVALID)      \
  X(CKR_WRAPPING_KEY_SIZE_RANGE)          \
  X(CKR_WRAPPING_KEY_TYPE_INCONSISTENT)   \
  X(CKR_RANDOM_SEED_NOT_SUPPORTED)        \
  X(CKR_RANDOM_NO_RNG)                    \
  X(CKR_DOMAIN_PARAMS_INVALID)            \
  X(CKR_CURVE_NOT_SUPPORTED)              \
  X(CKR_BUFFER_TOO_SMALL)                 \
  X(CKR_SAVED_STATE_INVALID)              \
  X(CKR_INFORMATION_SENSITIVE)            \
  X(CKR_STATE_UNSAVEABLE)                 \
  X(CKR_CRYPTOKI_NOT_INITIALIZED)         \
  X(CKR_CRYPTOKI_ALREADY_INITIALIZED)     \
  X(CKR_MUTEX_BAD)                        \
  X(CKR_MUTEX_NOT_LOCKED)                 \
  X(CKR_NEW_PIN_MODE)                     \
  X(CKR_NEXT_OTP)                         \
  X(CKR_EXCEEDED_MAX_ITERATIONS)          \
  X(CKR_FIPS_SELF_TEST_FAILED)            \
  X(CKR_LIBRARY_LOAD_FAILED)              \
  X(CKR_PIN_TOO_WEAK)                     \
  X(CKR_PUBLIC_KEY_INVALID)               \
  X(CKR_FUNCTION_REJECTED)
// One table row. The text is a string literal, so a pointer handed out by rvName stays valid for
// the whole process and is not to be freed.
struct Name {
  CK_RV value;
  const char* text;
  bool shared;  // a name of the module's own for a standard value, on purpose
};

// The module's own names first: a shared value is logged under the name the module gives it.
#define TOVELIN_CKR_NAME(constant) {constant, #constant, false},
// A V code is not marked shared, so giving one a value that a standard constant already has stops
// the build in distinct().
#define TOVELIN_OWN_NAME(name, value, text) {value, text, false},
#define TOVELIN_SHARED_NAME(name, constant, text) {constant, text, true},
// The standard codes of status.h expand to nothing here, because the CKR_ list supplies their
// rows; a second CKR_OK row, for example, would fail distinct(). A constant newly added as an X
// code must therefore also stand in the CKR_ list, or it has no name in the log.
#define TOVELIN_NO_NAME(name, constant)
constexpr Name kNames[] = {TOVELIN_RV_CODES(TOVELIN_NO_NAME, TOVELIN_OWN_NAME, TOVELIN_SHARED_NAME)
                               TOVELIN_CKR_NAMES(TOVELIN_CKR_NAME)};
#undef TOVELIN_CKR_NAME
#undef TOVELIN_OWN_NAME
#undef TOVELIN_SHARED_NAME
#undef TOVELIN_NO_NAME

// No value has two names, except where the table says so.
constexpr bool distinct() {
  // Compares each pair of rows once. One shared row is enough to excuse a pair: value 10 appears
  // as TOVELIN_SLOT_NOT_BOUND, which is shared, and as CKR_CANT_LOCK, which is not, and passes.
  for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i)
    for (size_t j = i + 1; j < sizeof kNames / sizeof kNames[0]; ++j)
      if (kNames[i].value == kNames[j].value && !kNames[i].shared && !kNames[j].shared) return false;
  return true;
}
static_assert(distinct(), "two names for one value");

}  // namespace

const char* rvName(Rv rv) {
  // The first match wins, so the row order decides the name: 10 gives TOVELIN_SLOT_NOT_BOUND, and
  // the later CKR_CANT_LOCK row is not reached.
  for (const auto& n : kNames)
    if (n.value == rv.value()) return n.text;
  // An ordinary outcome, since a status word passed on from the token need not be in the table;
  // callers must check for null before printing.
  return nullptr;
}

std::ostream& operator<<(std::ostream& out, Rv rv) {
  const char* name = rvName(rv);
  // The fallback word keeps a null pointer out of the stream. SlotNotBound prints as
  // "TOVELIN_SLOT_NOT_BOUND (0xa)", an unlisted 0x1234 as "status (0x1234)". The hex setting would
  // stick to the stream, so std::dec follows; it leaves the stream in decimal even if the caller
  // had set another base.
  out << (name ? name : "status") << " (0x" << std::hex << rv.value() << std::dec << ")";
  return out;
}

}  // namespace tovelin
