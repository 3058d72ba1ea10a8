// What the web API programs tell a person at a terminal (or a test reading their output), beside the
// event-log records: one line per thing done on standard output, one line per failure on standard
// error naming its cause and its fix.
#pragma once
#include <string>

struct hs_conn;
struct hs_manager;

namespace webapi {

// "<program>: <text>" on standard output, flushed at once.
void say(const std::string& text);
// "<program>: <text>" on standard error.
void sayFailure(const std::string& text);

// Opens a listener on 127.0.0.1 at the port text, with the HTTP layer as its protocol handler; null
// when it cannot be opened. A text naming port 0 lets the system choose a free port, and becomes the
// port it chose: a program started so cannot lose its port to another between a pick and its bind.
hs_conn* openLoopbackListener(hs_manager* mgr, std::string& portText);
// "listening on http(s)://127.0.0.1:<port>".
void sayListening(bool tls, const std::string& portText);

}  // namespace webapi
