/*
 * Writes the entry and exit log lines of exported calls, choosing the level by the result and not
 * by the exit number, so a success with a nonzero number still logs at INFO.
 */
#include "frame.h"

namespace tovelin11 {

void logEntry(const Call& call) {
  if (call.slot)
    TLOG_INFO("%s slot %u", call.name, static_cast<unsigned>(*call.slot));
  else
    TLOG_INFO("%s", call.name);
}

void logExit(const Call& call, const Exit& exit) {
  if (exit.rv.ok()) {
    if (!call.quietSuccess) TLOG_INFO("%s: ID: %d", call.name, exit.number);
    return;
  }
  TLOG_WARN("%s: ID: %d", call.name, exit.number);
  const char* name = tovelin::rvName(exit.rv);
  TLOG_DEBUG("%s: %s (0x%lx)", call.name, name ? name : "token status",
             static_cast<unsigned long>(exit.rv.value()));
}

}  // namespace tovelin11
