// A run of the program without a window: the main window's events and the answers to its questions,
// forms and file choosers come from a script, and what it showed goes to a transcript.
//
// Script lines ("#" starts a comment):
//   answer yes|no                 the next question's answer
//   file <path> | file cancel     the next file chooser's answer
//   form ok|cancel|<id> [<id>=<text>]... [+<id>]...
//                                 one go at the next form: texts typed, boxes checked, the button
//   select <row>                  click a token row (-1: none)
//   objects [<row>[,<row>...]]    select object rows
//   command <id>                  press a button (101-108, 201-203)
//   open-object                   double-click the selected object row
//   wait-events <n>               wait until the event thread has handled n events
//   dump                          write the window's state to the transcript
// Every line is checked before any runs: an unknown command, a malformed one, a token row or button the
// window does not have are each refused, and then nothing runs. While it runs, a line the window would
// not let a user do (a button that is off, an object row not shown, token events that do not come within
// 10 seconds) is refused and ends the run.
// The transcript gets one line per message box ("message <title>: <text>", line breaks written as
// \r and \n) and the dumps ("token <row> <name> | <status>", "button <id> on|off <label>",
// "info <name> <value>", "object <columns joined by " | ">").
#pragma once

#include <string>
#include <vector>

namespace tokman {

class HeadlessView;
class TokenManager;

enum class ScriptResult { Done, Unreadable, Refused };

// Runs the script against a started manager and appends what it showed to transcript. Each line refused
// adds "<script>:<line number>: <line>: <why>" to refusals.
ScriptResult runScript(const std::string& scriptPath, HeadlessView& view, TokenManager& manager,
                       std::string& transcript, std::vector<std::string>& refusals);

// The messages shown so far, in transcript form.
std::string transcriptOfMessages(const HeadlessView& view);

}  // namespace tokman
