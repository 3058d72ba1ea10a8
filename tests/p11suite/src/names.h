// Names of PKCS#11 return values, mechanisms, user types and functions, for messages and for the
// expected-results file.
#pragma once
#include <p11-kit/pkcs11.h>

#include <optional>
#include <string>
#include <vector>

namespace p11suite {

// "CKR_PIN_INCORRECT", or the value in hex when it has no name.
std::string rvName(CK_RV rv);
// The return value a name stands for.
// A standard name, or a module's own code in hexadecimal ("0xa000001").
std::optional<CK_RV> rvByName(const std::string& name);
// "CKM_SHA256_RSA_PKCS", or the value in hex.
std::string mechanismName(CK_MECHANISM_TYPE type);
// The mechanism a name (or a "0x..." number) stands for.
std::optional<CK_MECHANISM_TYPE> mechanismByName(const std::string& name);

// The 68 functions of the standard list, in list order.
const std::vector<std::string>& functionNames();
bool isFunctionName(const std::string& name);

// "0x2a" style hex of a number.
std::string hex(unsigned long value);
// Lower-case hex of bytes.
std::string hexBytes(const std::string& bytes);

}  // namespace p11suite
