/*
 * Runs one web API program as a child process in a temporary folder and talks to it over loopback.
 * The constructor lays out the folder. start() then writes the configuration and scripts there,
 * forks, and follows the program's standard output until it says it serves, which yields the ports
 * that post() uses. Logs, records and transcripts are read afresh from the folder on each call.
 * pid_ is the shared state: it is positive while a child is still to be ended, and start(), wait()
 * and stop() clear it through reaped() once they have collected the child.
 */
#include "webapi_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "plat/eventlog.h"
#include "plat/objectlife.h"

extern char** environ;

namespace webapi_test {
namespace {

std::string binDir() { return VELMORIN_BIN_DIR; }

// Throws when the source cannot be opened, so a test whose binary was not built stops here rather
// than at the program's start.
void copyFile(const std::string& from, const std::string& to, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + from);
  {
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
  }
  // The block above has closed the stream, so the content is written out by now. The mode is set
  // explicitly because a newly created stream file has no execute permission.
  chmod(to.c_str(), mode);
}

// A file that does not exist yet reads as an empty string, which lets start() look for output
// before the child has written any.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The port of a "listening on <scheme>://127.0.0.1:<port>" line; 0 when there is none.
uint16_t saidPort(const std::string& output, const std::string& scheme) {
  const std::string said = "listening on " + scheme + "://127.0.0.1:";
  size_t at = output.find(said);
  return at == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(output.c_str() + at + said.size()));
}

// Works on whatever has arrived so far: before the blank line that ends the head it returns a
// default reply with ok false, so httpPost() can call it again after every read.
HttpReply parseReply(const std::string& raw) {
  HttpReply r;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the code starts at offset 9; a shorter status line leaves status 0.
  if (line.size() > 12) r.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The value keeps the blank after the colon; stoul skips it when the length is read below.
    std::string value = line.substr(colon + 1);
    r.headers[name] = value;
  }
  r.body = raw.substr(end + 4);
  // A reply without Content-Length takes the bytes present as its length, so it counts as complete
  // once its head is there.
  size_t want = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : r.body.size();
  r.ok = r.body.size() == want;
  return r;
}

}  // namespace

nlohmann::json parseJson(const std::string& body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    // Marks the test as failed without ending it; the caller goes on with a null JSON value.
    ADD_FAILURE() << "not JSON (" << e.what() << "): " << body;
    return nlohmann::json();
  }
}

nlohmann::json HttpReply::json() const { return parseJson(body); }

HttpReply httpPost(uint16_t port, const std::string& path, const std::string& body,
                   const std::vector<std::string>& extraHeaders) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    // A refused connection gives status 0 and ok false, not an exception.
    return {};
  }
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : extraHeaders) req += h + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  size_t off = 0;
  while (off < req.size()) {
    // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of a
    // SIGPIPE that would end the test process. Sending stops then, but the reply is still read,
    // since the server may have answered before taking the whole body.
    ssize_t n = send(s, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string raw;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  HttpReply r;
  while (std::chrono::steady_clock::now() < deadline) {
    // Waiting in slices of 200 ms lets the 60-second deadline be checked even when nothing
    // arrives.
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[65536];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
    r = parseReply(raw);
    if (r.ok) break;
  }
  close(s);
  return parseReply(raw);
}

HttpReply httpsPost(uint16_t port, const std::string& path, const std::string& body,
                    const std::vector<std::string>& extraHeaders) {
  // The -i option puts the status line and headers in front of the body, the form parseReply()
  // needs; --data-binary keeps line breaks in the body unchanged.
  std::vector<std::string> argv = {"curl", "-sk",           "-i", "--max-time", "120", "-X",
                                   "POST", "--data-binary", body};
  for (const auto& h : extraHeaders) {
    argv.push_back("-H");
    argv.push_back(h);
  }
  argv.push_back("https://127.0.0.1:" + std::to_string(port) + path);
  auto res = testsupport::runCommand(argv);
  return parseReply(res.out);
}

// The binary is copied under the edition's name, and a name containing "capi" also decides the
// file name of the core library beside it. Core::None leaves the folder without a library.
Program::Program(const std::string& edition, Core core) : dir_("webapi"), edition_(edition) {
  copyFile(binDir() + "/mirabexwebapi_gui", dir_.file(edition_), 0755);
  // The CAPI edition loads the core library under its own name.
  const std::string coreName = edition.find("capi") != std::string::npos ? "kmtvxe_capi.so" : "kmtvxe.so";
  switch (core) {
    case Core::Fake:
      copyFile(binDir() + "/kmtvxe_fake.so", dir_.file(coreName), 0644);
      break;
    case Core::FakeWithoutInit:
      copyFile(binDir() + "/kmtvxe_fake_noinit.so", dir_.file(coreName), 0644);
      break;
    case Core::Real:
      copyFile(binDir() + "/kmtvxe.so", dir_.file(coreName), 0644);
      break;
    case Core::None:
      break;
  }
  prefix_ = testsupport::uniqueIpcPrefix(false);
}

Program::~Program() { stop(); }

bool Program::start(bool expectListening) {
  if (writeConfig) {
    std::string cfg = config;
    if (writePorts)
      cfg += "TQ_HTTP_PORT=\"0\"\nTQ_HTTPS_PORT=\"0\"\nTQ_CAPI_HTTP_PORT=\"0\"\nTQ_CAPI_HTTPS_PORT=\"0\"\n";
    testsupport::writeFile(dir_.file("mirabexwebapi.cfg"), cfg);
  }
  // Written even when the script is empty, so a script from an earlier start does not stay in
  // force.
  testsupport::writeFile(dir_.file("fakecore.cfg"), fakeScript);
  std::map<std::string, std::string> vars = env;
  // Set after the copy of env, so the fixture's own values win over a test's entries of the same
  // name.
  vars["VELMORIN_IPC_PREFIX"] = prefix_;
  vars["VELMORIN_EVENTLOG_FILE"] = dir_.file("events.log");
  if (!dialogScript.empty()) {
    testsupport::writeFile(dir_.file("dialogs.script"), dialogScript);
    vars["VELMORIN_DIALOG_SCRIPT"] = dir_.file("dialogs.script");
  }
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Inherited variables that vars sets again are left out, so the child does not get two entries
    // for one name.
    if (!vars.count(entry.substr(0, entry.find('=')))) envText.push_back(entry);
  }
  for (const auto& [k, v] : vars) envText.push_back(k + "=" + v);
  // These pointers lead into the strings of envText, which must not change until execve. The
  // environment and paths are built before the fork, leaving the child little to do but redirect
  // its streams and start the program.
  std::vector<char*> envp;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string path = programPath();
  const std::string out = dir_.file("stdout.log"), err = dir_.file("stderr.log");
  httpPort_ = httpsPort_ = 0;
  // Taken before the fork for the child's check: if the starter ended before prctl took effect, no
  // signal would follow, but getppid() then differs and the child exits.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // The program is asked to stop when its starter ends, however it ends (a benchmark interrupted, a
    // test killed), so that none is left serving from a removed folder.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644), 1);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644), 2);
    char* argv[] = {path.data(), nullptr};
    execve(path.c_str(), argv, envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and buffered output copied
    // from the test process; start() sees the child end and returns false.
    _exit(127);
  }
  testsupport::endChildOnSignal(pid_);
  // Without the wait the ports stay 0; this suits a program expected to end by itself, whose exit
  // code wait() then collects.
  if (!expectListening) return true;
  // The program says where it listens once its listeners are open and its core library is loaded;
  // the deadline only bounds a program that hangs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The exit status is consumed here, so a later wait() has no child and returns -1.
      reaped();
      return false;
    }
    std::string said = output();
    if (said.find(": serving with ") != std::string::npos) {
      httpPort_ = saidPort(said, "http");
      httpsPort_ = saidPort(said, "https");
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The deadline passed with the program still running; pid_ stays set, so stop() or the
  // destructor ends it.
  return false;
}

std::string Program::output() const { return readAll(dir_.file("stdout.log")); }
std::string Program::errors() const { return readAll(dir_.file("stderr.log")); }

int Program::wait(int timeoutMs) {
  if (pid_ < 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped();
      // An end by signal is reported as shells do, as 128 plus the signal number: SIGKILL (9)
      // gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// Can be called repeatedly, since without a child it does nothing. The blocking waitpid makes sure
// the killed program is gone before its IPC objects are removed.
void Program::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reaped();
    plat::removeAbandonedObjects(prefix_);  // what the killed program held
  }
}

void Program::reaped() {
  // Must come before pid_ is cleared. The system may give a reaped process number to another
  // process, which a later signal must not hit.
  testsupport::forgetChildOnSignal(pid_);
  pid_ = -1;
}

std::vector<std::pair<int, std::string>> Program::records() const {
  std::vector<std::pair<int, std::string>> out;
  std::ifstream in(dir_.file("events.log"));
  std::string line;
  while (std::getline(in, line)) {
    plat::EventRecord r;
    // Lines that do not parse as event records are skipped, and a log that does not exist gives an
    // empty list.
    if (!plat::parseEventLine(line, r)) continue;
    std::string text = r.data;
    if (!text.empty() && text.back() == '\0') text.pop_back();
    out.emplace_back(r.type, text);
  }
  return out;
}

bool Program::hasRecord(int type, const std::string& text) const {
  for (const auto& [t, s] : records())
    if (t == type && s.find(text) != std::string::npos) return true;
  return false;
}

// Compares the whole field before the first tab, so a name that merely begins another export's
// name does not match; an empty name returns all lines.
std::vector<std::string> Program::coreCalls(const std::string& exportName) const {
  std::vector<std::string> out;
  std::ifstream in(dir_.file("fakecore.log"));
  std::string line;
  while (std::getline(in, line))
    if (exportName.empty() || line.substr(0, line.find('\t')) == exportName) out.push_back(line);
  return out;
}

std::string Program::dialogTranscript() const { return readAll(dir_.file("dialogs.script.log")); }

// Needs a start() that has returned true with the HTTP listener on, as httpPort_ is 0 until then.
HttpReply Program::post(const std::string& method, const std::string& body,
                        const std::vector<std::string>& headers) {
  return httpPost(httpPort_, "/MirabexWebAPI/" + method, body, headers);
}

}  // namespace webapi_test
