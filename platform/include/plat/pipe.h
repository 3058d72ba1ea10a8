// Named pipes in message mode ("\\.\pipe\<name>"), as CallNamedPipe and a pipe server use them.
//
// A pipe is a Unix SOCK_SEQPACKET socket <pipe folder>/<IPC prefix><name> (pipe folder: plat::pipeDir(),
// root-owned in production). One call is one connection: the client sends one message, the server
// answers with one message, and the connection ends.
//
// The client checks who answers before it sends anything: the pipe folder must be a real directory
// owned by root or by the caller and writable by nobody else, and the server's uid (SO_PEERCRED, as it
// was when the server listened) must be the folder's owner. So in production only a root service is
// believed, and in tests a server of the test's own user in a test folder.
//
// The server, in turn, answers only the users a local service serves (plat::mayServe: root, its own
// user and, for a server of root, the user of the seat's active session), from the connection's
// SO_PEERCRED: another user's connection is closed before anything is read from it, and told once a
// minute per user in the event log (source: the program's name) and on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plat {

enum class PipeResult {
  Ok,
  NoServer,  // nobody listens on that name
  Refused,   // the folder or the server failed the identity check
  Timeout,
  TooLarge,  // the answer does not fit the caller's buffer
  Failed,
};

// Socket path of a pipe name ("\\.\pipe\X" or a bare "X").
std::string pipeSocketPath(const std::string& pipeName);

// CallNamedPipe: sends request and reads the answer into answer (at most capacity bytes) within
// timeoutMs; answered is the answer's length.
PipeResult callNamedPipe(const std::string& pipeName, const uint8_t* request, size_t length, uint8_t* answer,
                         size_t capacity, size_t& answered, int timeoutMs);

// A message-mode pipe server: one thread that answers each connection of a served user in turn.
class PipeServer {
 public:
  // The answer to one request; the connection ends after it is sent.
  using Handler = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& request)>;

  PipeServer();
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Listens on the pipe (replacing a stale socket of the name) and serves until stop(). The pipe
  // folder must exist. False when the socket cannot be made, with a one-line reason in *error when
  // given (a missing pipe folder names VELMORIN_PIPE_DIR).
  bool start(const std::string& pipeName, Handler handler, std::string* error = nullptr);
  void stop();
  bool running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plat
