// The token walk: fills the program's certificate table from the connected tokens.
#pragma once
#include <string>

namespace webapi {

// Certificates (and keys without certificate) of every token the filter keeps. 0 or a code.
int getCertsInfo(const std::string* filter, const std::string& usage, bool includeKeys);
// Tokens only. 0 or a code.
int getTokensInfo(const std::string* filter);
// Empties the ten filter entries.
void clearTokenFilterParams();

}  // namespace webapi
