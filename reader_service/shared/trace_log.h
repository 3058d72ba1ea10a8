// The trace of the minidriver and the reader service: one line per event, appended to a fixed file in the
// folder "tovelin" of the system drive, and only when that folder exists. Nothing reads it back.
#pragma once

#include <string>

namespace rdrsvc {

// Trace file names of the two deliverables.
constexpr const char* kServiceTraceFile = "seedwardensrv.log";
constexpr const char* kMinidriverTraceFile = "Quillcard.log";

// Chooses this module's trace file by name (one of the two above); the folder is "tovelin" on drive C of the
// kernel stand-in (VELMORIN_DRIVE_DIR).
void setTraceFileName(const char* name);
// Full path of the trace file.
std::string traceFilePath();

// Writes one line: " <pid> <tid> <local time>|<tag, right-aligned in 30 columns>|<message>". A null tag
// writes nothing; the message is cut to 2047 characters. Open, append and close per call, no lock.
void traceLog(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace rdrsvc
