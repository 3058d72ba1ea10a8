// The token walk: fills the program's certificate table from the connected tokens.
#pragma once
#include <string>

namespace webapi {

// Certificates (and keys without certificate) of every token the filter keeps. 0 or a code. With
// reuse the core library's answers of an earlier walk serve again where nothing since may have
// changed them; otherwise the tokens are read afresh.
int getCertsInfo(const std::string* filter, const std::string& usage, bool includeKeys, bool reuse = false);
// Tokens only. 0 or a code.
int getTokensInfo(const std::string* filter);
// Forgets the answers about the tokens that walks may reuse, when the export about to be taken may
// change what the tokens show (null: in any case); "initVXE" (a load) forgets everything.
void forgetTokenAnswers(const char* exportTaken);
// Empties the ten filter entries.
void clearTokenFilterParams();

}  // namespace webapi
