// Results at the module's boundary: a standard entry point answers in the standard's codes, and the
// module's log keeps what the smart-key API really said.
#pragma once

#include <string>

#include "p11.h"

namespace hidp11 {

// True for a result of the smart-key API's own number space (0x0A0000xx, and the token's 0x0B0000xx and
// 0x0C0000xx), which a host would read as a standard code.
bool is_smart_key_result(CK_RV rv);

// The result a standard function gives its host: smart-key results in the standard's terms (PIN results,
// a full token, wrong lengths, a missing login), any other one CKR_DEVICE_ERROR with the raw code logged
// under the function's name. Standard codes pass unchanged.
CK_RV standard_result(CK_RV rv, const char* function);

// One line in the module's log (the event-log stand-in, source "TovelinHID_Pkcs11"). Never a PIN.
void module_log(const std::string& text);

}  // namespace hidp11
