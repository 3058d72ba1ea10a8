// Result texts of the watchdog service and the slot watcher, and their event-log result records.
#pragma once
#include <string>

namespace svc {

enum class Program { Service, SlotWatcher };

// The program's own text of a code ("Unknown return code." without a row).
const char* ownText(Program program, int code);
// The watchdog's text: its table for every code, with the location in front when it holds "tq_".
std::string serviceResultMessage(int code, const std::string* location = nullptr);
// The slot watcher's text: its table for 0 and codes from 2000 (2000 to 5999 in the CAPI edition),
// the core library's text for every other code.
std::string slotWatcherResultMessage(int code, const std::string* location = nullptr);
// Set once at start-up by the slot watcher.
void setSlotWatcherCapi(bool capi);

// Writes the result record of a code, whatever "TQ_LOG" says: "<location>:: <text>", an error record
// (information for 0).
void resultRecord(Program program, int code, int line, const std::string& source,
                  const std::string& function);

}  // namespace svc
