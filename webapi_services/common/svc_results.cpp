/*
 * Turns result codes into texts through one table with a column for each program, and writes them
 * to the event log. The slot watcher's choice between this table and the core library's texts
 * depends on gCapi, so the edition must be set before messages are asked for.
 */
#include "svc_results.h"

#include "webapi/eventlog.h"
#include "webapi/resultcodes.h"

namespace svc {
namespace {

struct Row {
  int code;
  const char* serviceText;
  const char* slotWatcherText;
};

const Row kRows[] = {
#define SVC_CODE(code, service, slotWatcher) {code, service, slotWatcher},
#include "svc_resultcodes.def"
#undef SVC_CODE
};

bool gCapi = false;

}  // namespace

const char* ownText(Program program, int code) {
  for (const Row& r : kRows) {
    if (r.code != code) continue;
    const char* t = program == Program::Service ? r.serviceText : r.slotWatcherText;
    // A row may have no text for one of the programs; that reads like a missing row.
    return t ? t : "Unknown return code.";
  }
  return "Unknown return code.";
}

std::string serviceResultMessage(int code, const std::string* location) {
  return webapi::prefixWithLocation(ownText(Program::Service, code), location);
}

void setSlotWatcherCapi(bool capi) { gCapi = capi; }

std::string slotWatcherResultMessage(int code, const std::string* location) {
  // Code 6001 takes the table's text normally but the core library's in the CAPI edition; 1500
  // takes the core's in both.
  bool own = code == 0 || (code >= 2000 && (!gCapi || code < 6000));
  return webapi::prefixWithLocation(
      own ? std::string(ownText(Program::SlotWatcher, code)) : webapi::coreResultText(code), location);
}

void resultRecord(Program program, int code, int line, const std::string& source,
                  const std::string& function) {
  std::string where = webapi::locationTag(line, source, function);
  std::string text = program == Program::Service ? serviceResultMessage(code, &where)
                                                 : slotWatcherResultMessage(code, &where);
  webapi::reportEvent(text, code == 0 ? webapi::kRecordInformation : webapi::kRecordError);
}

}  // namespace svc
