// Programs of the web API services started for one test: a folder of their own with the program under its
// edition name, its configuration, ports, IPC prefix and event-log file; raw HTTP exchanges with them.
#pragma once
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace svc_test {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased, values trimmed
  std::string body;
  bool ok = false;  // a complete reply arrived
  nlohmann::json json() const;
};

// One client connection to 127.0.0.1:port that can wait long for its answer.
class Client {
 public:
  explicit Client(uint16_t port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool connected() const { return sock_ >= 0; }
  void post(const std::string& path, const std::string& body, const std::vector<std::string>& headers = {});
  // The next complete reply, or one with ok false when none came within timeoutMs.
  HttpReply reply(int timeoutMs = 120000);
  // True when the server closed the connection within timeoutMs.
  bool closedByServer(int timeoutMs);
  void close();

 private:
  int sock_ = -1;
  std::string pending_;
};

HttpReply post(uint16_t port, const std::string& path, const std::string& body = "",
               const std::vector<std::string>& headers = {});
// The program-side of curl: the reply of a real client (-k: the pair is self-signed).
HttpReply curl(const std::string& url, const std::string& body = "");

bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 120000);

// The port of a "listening on <scheme>://127.0.0.1:<port>" line; 0 when there is none.
uint16_t saidPort(const std::string& output, const std::string& scheme);

class ProgramFolder {
 public:
  ProgramFolder();
  ~ProgramFolder();
  ProgramFolder(const ProgramFolder&) = delete;
  ProgramFolder& operator=(const ProgramFolder&) = delete;

  std::string file(const std::string& name) const { return dir_.file(name); }
  const std::string& path() const { return dir_.path(); }
  const std::string& ipcPrefix() const { return prefix_; }
  // Copies a build output (from the build's bin folder) into the folder under a name.
  void install(const std::string& buildName, const std::string& name);
  void writeConfig(const std::string& text);

  // Starts a program of the folder with arguments; its pid. Its standard output and error are kept.
  int start(const std::string& name, const std::vector<std::string>& args = {},
            const std::map<std::string, std::string>& env = {});
  // What the processes started under a name wrote on their standard output and error.
  std::string output(const std::string& name) const;
  std::string errors(const std::string& name) const;
  // Waits until the process says it listens on each listener asked for: false when it ended first.
  // The ports it said (0 for a listener it did not say).
  bool awaitListening(const std::string& name, int pid, bool http, bool https, uint16_t& httpPort,
                      uint16_t& httpsPort);
  // Waits for a started program; its exit code (128 + signal), or -1 when it still runs after timeoutMs.
  int wait(int pid, int timeoutMs = 120000);
  void terminate(int pid);  // SIGTERM

  // Event-log texts written by the programs of this folder.
  std::vector<std::string> records() const;
  bool hasRecord(const std::string& text) const;
  // Pids of the running processes of a program of this folder.
  std::vector<int> running(const std::string& name) const;

 private:
  testsupport::TempDir dir_;
  std::string prefix_;
  std::vector<int> children_;
};

}  // namespace svc_test
