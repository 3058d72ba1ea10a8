// Result codes of the library, their names and their texts, all from the one table in
// result_codes.def.
#pragma once
#include <string>

#include "frame/result_codes.def"

namespace kmtvxe {

enum Result : int {
#define KMTVXE_RESULT_NAME(name, value, text) name = value,
#define KMTVXE_RESULT_ALIAS(name, target) name = target,
  KMTVXE_RESULT_CODES(KMTVXE_RESULT_NAME, KMTVXE_RESULT_ALIAS)
#undef KMTVXE_RESULT_NAME
#undef KMTVXE_RESULT_ALIAS
};

// Text of a status code; "Unknown return code" for codes without one. Codes 680-682 give the current
// encryption failure text. Returns a copy, so the text stays valid whatever happens later.
std::string errorMessage(int code);
// What errorMessage answers for a code without a text.
extern const char kUnknownCodeText[];

// Sets the detail of the last encryption failure (the text of 680-682).
void setCryptFailureDetail(const std::string& detail);

// Maps an OpenSSL dynamic-library failure reason to 960-977.
int dsoReasonToCode(unsigned long reason);

}  // namespace kmtvxe
