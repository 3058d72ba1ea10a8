// A web API program started for one test: its own folder, binary copy under an edition name, core
// library (fake or real), configuration, ports, IPC prefix, event-log file and dialog script.
#pragma once
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace webapi_test {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool ok = false;  // a complete reply arrived
  nlohmann::json json() const;
};

// One raw HTTP exchange with 127.0.0.1:port; extraHeaders are whole lines without CR LF.
HttpReply httpPost(uint16_t port, const std::string& path, const std::string& body,
                   const std::vector<std::string>& extraHeaders = {});
// The same over TLS through curl (certificate not checked).
HttpReply httpsPost(uint16_t port, const std::string& path, const std::string& body,
                    const std::vector<std::string>& extraHeaders = {});

class Program {
 public:
  enum class Core { Fake, FakeWithoutInit, Real, None };

  explicit Program(const std::string& edition = "mirabexwebapi_gui", Core core = Core::Fake);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  const std::string& folder() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  // The ports the program said it listens on once it serves; 0 for a listener it does not have.
  uint16_t httpPort() const { return httpPort_; }
  uint16_t httpsPort() const { return httpsPort_; }
  std::string programPath() const { return dir_.file(edition_); }
  // What the program wrote on its standard output and standard error.
  std::string output() const;
  std::string errors() const;

  // Configuration lines beyond the ports; written by start().
  // HTTP only by default: with both listeners each poll also waits out the other's time-out.
  std::string config = "TQ_LOG=\"true\"\nTQ_HTTP=\"true\"\nTQ_HTTPS=\"false\"\n";
  // Port keys of 0 in the configuration, so that the program takes free ports from the system and
  // says which (false: leave the file as config says).
  bool writePorts = true;
  bool writeConfig = true;
  // Script of the fake core (fakecore.cfg) and of the dialogs.
  std::string fakeScript;
  std::string dialogScript;
  std::map<std::string, std::string> env;

  // Starts the program; waits until it says it serves, or ends. False when it ended.
  bool start(bool expectListening = true);
  // Waits for the program to end; its exit code (-1 when it still runs after timeoutMs).
  int wait(int timeoutMs = 120000);
  void stop();
  int pid() const { return pid_; }
  const std::string& ipcPrefix() const { return prefix_; }

  // Event-log records this program wrote: (type, text without its zero).
  std::vector<std::pair<int, std::string>> records() const;
  bool hasRecord(int type, const std::string& text) const;
  // Lines of the fake core's call log, and the transcript of the scripted dialogs.
  std::vector<std::string> coreCalls(const std::string& exportName = "") const;
  std::string dialogTranscript() const;

  HttpReply post(const std::string& method, const std::string& body,
                 const std::vector<std::string>& headers = {});

 private:
  // The program was reaped: nothing to end any more, not even on a signal.
  void reaped();

  testsupport::TempDir dir_;
  std::string edition_;
  uint16_t httpPort_ = 0, httpsPort_ = 0;
  std::string prefix_;
  int pid_ = -1;
};

// Parses a reply body with a real JSON parser; a test failure names the body when it is not JSON.
nlohmann::json parseJson(const std::string& body);

}  // namespace webapi_test
