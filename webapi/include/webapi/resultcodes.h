// Result codes of the web API programs and their messages.
#pragma once
#include <string>

namespace webapi {

enum ResultCode : int {
#define WEBAPI_CODE(name, value, text) name = value,
#include "webapi/resultcodes.def"
#undef WEBAPI_CODE
  kCoreLoadFailed = 2100,  // reported with the system's text, never looked up
};

class CoreLibrary;

// Message of one of the program's own codes ("Unknown return code." for a code without a row);
// null for codes whose text belongs to the core library.
const char* ownResultText(int code);

// The message of a code: the program's table, or the core library's text for core codes (below 2000,
// and from 6000 in the CAPI edition), prefixed with the location when one is given.
std::string resultMessage(int code, const std::string* location = nullptr);

// The core library's text for a core code (getEventLog); the text of 2000 when it cannot be asked,
// "Error number is not valid" when the core library does not know the code.
std::string coreResultText(int code);

// Where core texts come from and whether this is the CAPI edition; set once at start-up.
void setResultSources(const CoreLibrary* core, bool capiEdition);

// "<function> {<source>:<line>} ", empty when source or function is empty.
std::string locationTag(int line, const std::string& source, const std::string& function);
// "<location>:: <message>" when the location holds "tq_", else the message alone.
std::string prefixWithLocation(const std::string& message, const std::string* location);

}  // namespace webapi
