// What the web API programs tell a person at a terminal (or a test reading their output), beside the
// event-log records: one line per thing done on standard output, one line per failure on standard
// error naming its cause and its fix.
#pragma once
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>

struct hs_conn;
struct hs_manager;

namespace webapi {

// "<program>: <text>" on standard output, flushed at once. The text is written as one line: what a
// terminal would not show as it is (control bytes, bytes of no UTF-8 character) is escaped (\n, \xNN).
void say(const std::string& text);
// "<program>: <text>" on standard error, the same way.
void sayFailure(const std::string& text);

// The one rule of the three programs' arguments: --help (or -h) shows the usage on standard output
// and ends with 0; an argument named in flags sets its flag; any other is refused with a line naming
// it and the usage on standard error, and ends with 2. Returns -1 when the program goes on, else the
// status to end with.
using UsageFn = void (*)(std::FILE* to);
int readArguments(int argc, char** argv, UsageFn usage,
                  std::initializer_list<std::pair<const char*, bool*>> flags = {});

// Opens listeners on 127.0.0.1 and on [::1] at the port text, with the HTTP layer as their protocol
// handler, and returns the first; a machine without IPv6 loopback keeps 127.0.0.1 alone, saying so.
// Null when either cannot be had, with failure naming the address, its port and the cause. A text
// naming port 0 lets the system choose a free port, and becomes the port it chose: a program started so
// cannot lose its port to another between a pick and its bind.
hs_conn* openLoopbackListener(hs_manager* mgr, std::string& portText, std::string& failure);
// hs_use_tls on every listener of the manager: null, or the first error text.
const char* useTlsOnListeners(hs_manager* mgr, const std::string& cert, const std::string& key);
// "listening on http(s)://127.0.0.1:<port>".
void sayListening(bool tls, const std::string& portText);

}  // namespace webapi
