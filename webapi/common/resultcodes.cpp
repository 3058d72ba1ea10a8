/*
 * Turns result codes into messages, taking the program's own from a table built out of
 * resultcodes.def and the core library's from its getEventLog function. resultMessage picks the
 * source and can put a location in front. Until setResultSources gives it a library, core codes
 * get the text of kNoCoreFunction.
 */
#include "webapi/resultcodes.h"

#include <vector>

#include "kmtvxe/kmtvxe.h"
#include "webapi/corelib.h"

namespace webapi {
namespace {

const CoreLibrary* gCore = nullptr;
bool gCapi = false;

struct Row {
  int code;
  const char* text;
};

const Row kRows[] = {
#define WEBAPI_CODE(name, value, text) {value, text},
#include "webapi/resultcodes.def"
#undef WEBAPI_CODE
};

}  // namespace

std::string coreResultText(int code) {
  auto getEventLog = gCore ? gCore->fn<getEventLog_fn>("getEventLog") : nullptr;
  if (!getEventLog) return ownResultText(kNoCoreFunction);
  std::vector<char> buffer(4096, 0);
  int status = 0;
  if (getEventLog(code, buffer.data(), &status) != 0) return ownResultText(kNoCoreFunction);
  if (status != 0) return "Error number is not valid";
  // Ends the text even if the library filled the whole buffer.
  buffer.back() = 0;
  return buffer.data();
}

const char* ownResultText(int code) {
  for (const Row& r : kRows)
    if (r.code == code) return r.text;
  return "Unknown return code.";
}

void setResultSources(const CoreLibrary* core, bool capiEdition) {
  gCore = core;
  gCapi = capiEdition;
}

std::string resultMessage(int code, const std::string* location) {
  // 0 and 2000 to 5999 are always the program's own; other codes below 2000, negative ones
  // included, are the core's, and 6000 upwards only in the CAPI edition.
  bool fromCore = code != 0 && (code < 2000 || (gCapi && code >= 6000));
  return prefixWithLocation(fromCore ? coreResultText(code) : std::string(ownResultText(code)), location);
}

std::string locationTag(int line, const std::string& source, const std::string& function) {
  if (source.empty() || function.empty()) return {};
  return function + " {" + source + ":" + std::to_string(line) + "} ";
}

std::string prefixWithLocation(const std::string& message, const std::string* location) {
  // A location without "tq_" in it is left out, and the message goes back bare.
  if (location && location->find("tq_") != std::string::npos) return *location + ":: " + message;
  return message;
}

}  // namespace webapi
