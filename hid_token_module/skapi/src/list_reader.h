// The list readers' loop: pieces while the token answers "more data", gathered up to kListMax bytes.
#pragma once

#include <vector>

#include "hidcmd/results.h"
#include "hidcmd/transaction.h"
#include "registry.h"

namespace skapi {

template <class Run>
uint32_t read_list(size_t piece, Run run, std::vector<uint8_t>& out) {
  out.clear();
  for (;;) {
    if (out.size() + piece > kListMax) return SAR_BUFFER_TOO_SMALL;
    size_t at = out.size();
    out.resize(at + piece);
    size_t n = piece;
    if (run(out.data() + at, &n) != hidcmd::CMD_OK) return command_failure();
    out.resize(at + n);
    if (hidcmd::cmd_last_status() != hidcmd::SW_MORE_DATA) return SAR_OK;
  }
}

}  // namespace skapi
