/*
 * Turns status words and result codes into the names of their constants by expanding the header's
 * lists into switch cases; a value on no list gives "?".
 */
#include "hidcmd/results.h"

namespace hidcmd {

// A value listed twice would not compile, as its case label would repeat.
#define HIDCMD_NAME_CASE(name, value, text) \
  case value:                               \
    return #name;

const char* status_word_name(int sw) {
  switch (sw) { HIDCMD_STATUS_WORDS(HIDCMD_NAME_CASE) }
  return "?";
}

const char* transact_result_name(int result) {
  switch (result) { HIDCMD_TRANSACT_RESULTS(HIDCMD_NAME_CASE) }
  return "?";
}

const char* command_result_name(int result) {
  switch (result) { HIDCMD_COMMAND_RESULTS(HIDCMD_NAME_CASE) }
  return "?";
}

#undef HIDCMD_NAME_CASE

}  // namespace hidcmd
