/*
 * Runs built programs as separate processes in a temporary folder and talks to them over loopback
 * sockets. A test installs binaries and a configuration, calls start, then awaitListening, which
 * learns the ports from the captured output, and sends requests to those ports through Client,
 * post or curl. Replies from both routes go through one parser, and Client keeps surplus bytes for
 * its next reply. The start, wait and awaitListening methods share a list of children not yet
 * reaped, and the destructor kills whatever is left in it.
 */
#include "svc_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "plat/eventlog.h"
#include "plat/objectlife.h"
#include "plat/process.h"

extern char** environ;

namespace svc_test {
namespace {

std::string trim(const std::string& s) {
  // A carriage return is stripped only at the end, where splitting the head at newlines leaves it.
  // For " 12\r" a is 1 and b is 2, which gives "12".
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// A complete reply at the start of raw (its length in *used), else ok false.
HttpReply parseReply(const std::string& raw, size_t* used) {
  // Each early return hands back r with ok still false and leaves *used alone, so the caller can
  // try again once more bytes have come.
  HttpReply r;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  // The code is read at offset 9, just past "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200.
  if (line.size() > 12) r.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = trim(line.substr(colon + 1));
  }
  // Without a Content-Length the body counts as empty, and the reply is complete at its blank
  // line.
  size_t want = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
  // The 4 is the length of the blank-line mark. With end at 60 and a length of 5, 69 bytes must be
  // there before the reply counts as complete.
  if (raw.size() < end + 4 + want) return r;
  r.body = raw.substr(end + 4, want);
  r.ok = true;
  if (used) *used = end + 4 + want;
  return r;
}

}  // namespace

// A body that does not parse fails the test without throwing; the null value returned lets the
// caller carry on to its own comparisons.
nlohmann::json HttpReply::json() const {
  try {
    return nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not JSON (" << e.what() << "): " << body;
    return nlohmann::json();
  }
}

Client::Client(uint16_t port) {
  // Close-on-exec keeps programs started later from inheriting the connection, which would hold it
  // open after this side has closed it.
  sock_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
}

Client::~Client() { close(); }

void Client::close() {
  if (sock_ >= 0) ::close(sock_);
  // The -1 makes a second close harmless, as when the destructor follows an explicit close, and
  // tells the other methods that there is no connection.
  sock_ = -1;
}

// Only sends: the answer is fetched by reply(), so a test can leave a request waiting and do other
// things meanwhile.
void Client::post(const std::string& path, const std::string& body, const std::vector<std::string>& headers) {
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  size_t off = 0;
  while (sock_ >= 0 && off < req.size()) {
    // One call may take only part of the request, hence the offset. MSG_NOSIGNAL turns a
    // connection closed by the peer into an error return instead of a SIGPIPE that would end the
    // test program.
    ssize_t n = send(sock_, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

HttpReply Client::reply(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t used = 0;
    // Buffered bytes are tried before the deadline is checked, so a reply that is already complete
    // is returned whatever time is left.
    HttpReply r = parseReply(pending_, &used);
    if (r.ok) {
      // Only the bytes of this reply go; the start of a following one stays for the next call.
      pending_.erase(0, used);
      return r;
    }
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count());
    if (left <= 0 || sock_ < 0) return {};
    pollfd p{sock_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (poll(&p, 1, left) <= 0) continue;
    char buf[65536];
    ssize_t n = recv(sock_, buf, sizeof buf, 0);
    if (n <= 0) return {};
    pending_.append(buf, static_cast<size_t>(n));
  }
}

bool Client::closedByServer(int timeoutMs) {
  if (sock_ < 0) return true;
  pollfd p{sock_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  char c;
  // Peeking leaves a waiting byte in place for reply(). A result of 0 is an orderly close and a
  // negative one an error; both count as closed.
  return recv(sock_, &c, 1, MSG_PEEK) <= 0;
}

HttpReply post(uint16_t port, const std::string& path, const std::string& body,
               const std::vector<std::string>& headers) {
  Client c(port);
  c.post(path, body, headers);
  return c.reply();
}

HttpReply curl(const std::string& url, const std::string& body) {
  std::vector<std::string> argv = {"curl", "-sk", "-i", "--max-time", "120"};
  // With a body curl sends a POST, without one a GET. A body that begins with "@" would be taken
  // by curl as a file name.
  if (!body.empty()) argv.insert(argv.end(), {"--data-binary", body});
  argv.push_back(url);
  auto res = testsupport::runCommand(argv);
  return parseReply(res.out, nullptr);
}

uint16_t saidPort(const std::string& output, const std::string& scheme) {
  const std::string said = "listening on " + scheme + "://127.0.0.1:";
  size_t at = output.find(said);
  return at == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(output.c_str() + at + said.size()));
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The last check makes the condition run at least once, even with a timeout of 0, and catches a
  // change during the final sleep.
  return condition();
}

ProgramFolder::ProgramFolder() : dir_("websvc") { prefix_ = testsupport::uniqueIpcPrefix(false); }

// Children go first, so that a watchdog among them can start nothing more while the remaining
// programs are looked up and killed.
ProgramFolder::~ProgramFolder() {
  for (int pid : children_) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // Whatever the programs of this folder started (the watchdog's programs are no children of ours).
  for (const char* name : {"mirabexwebapi_gui", "mirabexwebapi_sw"})
    for (int pid : running(name)) plat::killProcess(pid);
  // Then what the killed programs held, once they are gone.
  waitUntil([&] { return running("mirabexwebapi_gui").empty() && running("mirabexwebapi_sw").empty(); },
            5000);
  plat::removeAbandonedObjects(prefix_);
}

void ProgramFolder::install(const std::string& buildName, const std::string& name) {
  std::ifstream in(std::string(VELMORIN_BIN_DIR) + "/" + buildName, std::ios::binary);
  if (!in) throw std::runtime_error("no build output " + buildName);
  {
    std::ofstream out(file(name), std::ios::binary);
    out << in.rdbuf();
  }
  // The stream was closed at the end of the block above; Linux refuses to execute a file that is
  // still open for writing.
  chmod(file(name).c_str(), 0755);
}

void ProgramFolder::writeConfig(const std::string& text) {
  testsupport::writeFile(file("mirabexwebapi.cfg"), text);
}

// All strings and pointer arrays are built before the fork, so the child makes only plain system
// calls and allocates nothing, which matters when the test program has several threads.
int ProgramFolder::start(const std::string& name, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> vars = env;
  vars["VELMORIN_IPC_PREFIX"] = prefix_;
  vars["VELMORIN_EVENTLOG_FILE"] = file("events.log");
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // An inherited variable that is also in vars is left out, so each name in vars reaches the
    // program once, with the value from vars.
    if (!vars.count(entry.substr(0, entry.find('=')))) envText.push_back(entry);
  }
  for (const auto& [k, v] : vars) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers lead into envText, so it must be complete by now: a later push_back could move
  // the strings.
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string path = file(name);
  std::vector<std::string> argText{path};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argText) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string out = file(name + ".out"), err = file(name + ".err");
  int pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    // Appending keeps the text of earlier runs under the same name, so output() returns all of
    // them together.
    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644), 1);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644), 2);
    execve(path.c_str(), argv.data(), envp.data());
    // Reached only when execve failed; wait() then reports 127. _exit skips the exit handlers and
    // stream buffers copied from the test program.
    _exit(127);
  }
  children_.push_back(pid);
  return pid;
}

std::string ProgramFolder::output(const std::string& name) const {
  return testsupport::fileExists(file(name + ".out")) ? testsupport::readFile(file(name + ".out")) : "";
}

std::string ProgramFolder::errors(const std::string& name) const {
  return testsupport::fileExists(file(name + ".err")) ? testsupport::readFile(file(name + ".err")) : "";
}

bool ProgramFolder::awaitListening(const std::string& name, int pid, bool http, bool https,
                                   uint16_t& httpPort, uint16_t& httpsPort) {
  // The deadline only bounds a program that hangs.
  bool ended = false;
  waitUntil(
      [&] {
        // The program's own lines, not those of the programs a watchdog started and passes on.
        std::string said, all = output(name);
        for (size_t at = 0; at < all.size();) {
          size_t end = all.find('\n', at);
          end = end == std::string::npos ? all.size() : end + 1;
          const std::string line = all.substr(at, end - at);
          const bool watched =
              line.rfind("mirabexwebapi_gui: ", 0) == 0 || line.rfind("mirabexwebapi_sw: ", 0) == 0;
          // For the name "mirabexwebapi_gui" a line starting "mirabexwebapi_sw: " is dropped,
          // while its own lines and those with neither prefix are kept.
          if (!watched || line.rfind(name + ": ", 0) == 0) said += line;
          at = end;
        }
        httpPort = saidPort(said, "http");
        httpsPort = saidPort(said, "https");
        if ((!http || httpPort) && (!https || httpsPort)) return true;
        int status;
        ended = waitpid(pid, &status, WNOHANG) == pid;
        // A reaped pid may be given to another process, so it must leave the list before the
        // destructor sends its kills.
        if (ended) children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
        return ended;
      },
      120000);
  // The result of waitUntil does not decide this, since it is also true when the program ended.
  return !ended && (!http || httpPort) && (!https || httpsPort);
}

int ProgramFolder::wait(int pid, int timeoutMs) {
  int status = 0;
  bool done = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
  if (!done) return -1;
  children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
  // A program killed by SIGKILL, signal 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ProgramFolder::terminate(int pid) { kill(pid, SIGTERM); }

std::vector<std::string> ProgramFolder::records() const {
  std::vector<std::string> out;
  std::ifstream in(file("events.log"));
  for (std::string line; std::getline(in, line);) {
    plat::EventRecord r;
    // Lines that do not parse as event records are skipped, and a log file that does not exist
    // gives an empty list.
    if (!plat::parseEventLine(line, r)) continue;
    std::string text = r.data;
    if (!text.empty() && text.back() == '\0') text.pop_back();
    out.push_back(text);
  }
  return out;
}

bool ProgramFolder::hasRecord(const std::string& text) const {
  for (const std::string& r : records())
    if (r.find(text) != std::string::npos) return true;
  return false;
}

std::vector<int> ProgramFolder::running(const std::string& name) const {
  return plat::findProcessesByImage(file(name));
}

}  // namespace svc_test
