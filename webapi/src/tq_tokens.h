// The token walk: fills the program's certificate table from the connected tokens.
#pragma once
#include <string>

namespace webapi {

struct CertificateEntry;

// Certificates (and keys without certificate) of every token the filter keeps. 0 or a code. With
// reuse the core library's answers of an earlier walk serve again where nothing since may have
// changed them; otherwise the tokens are read afresh.
int getCertsInfo(const std::string* filter, const std::string& usage, bool includeKeys, bool reuse = false);
// Whether the token still holds, under the row's key ID on the row's slot, the certificate the row
// names (none for a key row): one read of the token, nothing parsed. A walk that was kept while other
// processes may have changed the token is confirmed so before its row is signed with.
bool rowStillHeld(const CertificateEntry& row);
// "<label>::<serial>" of the token at the slot, read afresh: 0, 1 when the slot holds none, or a code.
int tokenInfoOf(int slot, std::string& info);
// Tokens only. 0 or a code.
int getTokensInfo(const std::string* filter);
// Forgets the answers about the tokens that walks may reuse, when the export about to be taken may
// change what the tokens show (null: in any case); "initVXE" (a load) forgets everything.
void forgetTokenAnswers(const char* exportTaken);
// Empties the ten filter entries.
void clearTokenFilterParams();

}  // namespace webapi
