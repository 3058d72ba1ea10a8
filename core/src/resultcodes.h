// Result codes of the library and their texts.
#pragma once
#include <cstdint>
#include <string>

namespace kmtvxe {

// Library codes used by the frame and the operation layer.
enum Result : int {
  kOk = 0,
  kGeneralError = 5,       // CKR_GENERAL_ERROR
  kTokenNotPresent = 224,  // CKR_TOKEN_NOT_PRESENT
  kNoFunctionList = 500,
  kKeyIdEmpty = 501,
  kBadObjectKind = 502,
  kNoSuchObject = 503,
  kNoMemory = 504,
  kObjectEmpty = 507,
  kBadAlgorithm = 508,
  kLoadFailed = 509,
  kBadSlot = 510,
  kNotStarted = 511,
  kNotBound = 512,
  kNotLoggedIn = 513,
  kAttributeInvalid = 526,
  kEngineAccess = 527,
  kBadFunctionPointer = 528,
  kConfigRefused = 529,
  kBufferTooSmall = 531,
  kNullOutput = 535,
  kSameObject = 633,
  kBadUserType = 640,
  kConfigAccess = 672,
  kNoSuchKey = 673,
  kNoOpeningQuote = 674,
  kLoginAttemptsUnsupported = 677,
  kEngineModuleAccess = 691,
  kPkiCertLoad = 1006,
  kPkiCertWrite = 1007,
  kPkiCertSubject = 1002,
  kPkiCertIssuer = 1003,
  kPkiCertSerial = 1004,
  kPkiKeyLoad = 1101,
  kPkiKeyFormat = 1102,
  kPkiBase64 = 1120,
  kPkiKeyIdDigest = 1130,
};

// Text of a status code; "Unknown return code" for codes without one. Codes 680-682 give the current
// encryption failure text. Returns a copy, so the text stays valid whatever happens later.
std::string errorMessage(int code);

// Sets the detail of the last encryption failure (the text of 680-682).
void setCryptFailureDetail(const std::string& detail);

// Maps an OpenSSL dynamic-library failure reason to 960-977.
int dsoReasonToCode(unsigned long reason);

}  // namespace kmtvxe
