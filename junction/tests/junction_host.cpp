/*
 * Builds the folder a test runs in, with copied modules, scripts and a configuration file, then
 * loads the junction from it and reaches its exports by name. The files must be in place before
 * the junction first reads them, so tests call stubModule and configText before or while
 * constructing a Junction. Results come back as text, from call logs and a child's standard error,
 * which countOf then searches.
 */
#include "junction_host.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace junction_test {

std::string binDir() { return VELMORIN_BIN_DIR; }

// Each name gets its own file because dlopen hands back the already loaded library when given the
// same file again; separate copies keep separate static state.
std::string stubModule(const testsupport::TempDir& dir, const std::string& name, const std::string& script) {
  const std::string path = dir.file(name + ".so");
  testsupport::writeFile(path, testsupport::readFile(binDir() + "/stubp11.so"));
  testsupport::writeFile(dir.file(name + ".script"), script);
  return path;
}

std::string stubCalls(const testsupport::TempDir& dir, const std::string& name) {
  const std::string path = dir.file(name + ".calls");
  // A stub without a call file yields an empty string, so tests can compare with "" to show that a
  // module was never called.
  return testsupport::fileExists(path) ? testsupport::readFile(path) : std::string();
}

Junction::Junction(const testsupport::TempDir& dir, const std::string& cfgText) {
  path_ = dir.file("Pkcs11-Junction.so");
  testsupport::writeFile(path_, testsupport::readFile(binDir() + "/Pkcs11-Junction.so"));
  // With empty text nothing is written, so whatever a test already put at that path, such as a
  // FIFO, stays as it is.
  if (!cfgText.empty()) testsupport::writeFile(dir.file("Pkcs11-Junction.cfg"), cfgText);
  handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) throw std::runtime_error(dlerror());
}

Junction::~Junction() {
  if (handle_) dlclose(handle_);
}

CK_RV Junction::getFunctionList(CK_FUNCTION_LIST_PTR* out) {
  auto fn = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
  return fn(out);
}

CK_FUNCTION_LIST_PTR Junction::list() {
  CK_FUNCTION_LIST_PTR l = nullptr;
  return getFunctionList(&l) == CKR_OK ? l : nullptr;
}

int Junction::setConfigurationStatic(const char* text) {
  auto fn = reinterpret_cast<int (*)(const char*)>(dlsym(handle_, "SetConfigurationStatic"));
  return fn(text);
}

std::vector<CK_SLOT_ID> Junction::slots(bool tokenPresent) {
  CK_FUNCTION_LIST_PTR l = list();
  CK_ULONG n = 0;
  EXPECT_EQ(l->C_GetSlotList(tokenPresent, nullptr, &n), CKR_OK);
  std::vector<CK_SLOT_ID> ids(n);
  EXPECT_EQ(l->C_GetSlotList(tokenPresent, ids.data(), &n), CKR_OK);
  // The second call may report fewer slots than the first, so the list is cut to the final count.
  ids.resize(n);
  return ids;
}

std::string configText(const std::string& logPath, const std::vector<std::string>& modules,
                       const std::string& extra) {
  std::string t = "[LOG]\nACTIVE=" + std::string(logPath.empty() ? "false" : "true") + "\n";
  if (!logPath.empty()) t += "PATH=" + logPath + "\n";
  t += "[Cryptoki]\n";
  for (size_t i = 0; i < modules.size(); ++i) t += "LIBRARY_" + std::to_string(i) + "=" + modules[i] + "\n";
  // The extra text continues the [Cryptoki] section unless it opens one of its own.
  return t + extra;
}

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

ChildOutcome runWithin(std::chrono::seconds limit, const std::function<int()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 2);
    close(fds[1]);
    int code = 100;
    try {
      code = fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "exception: %s\n", e.what());
    }
    // _exit skips the destructors and exit handlers the child inherited, which would otherwise act
    // on the parent's files.
    _exit(code);
  }
  // While the parent held this write end, read would never report the end of the pipe.
  close(fds[1]);
  ChildOutcome out;
  // The pipe reaches its end when the child has ended.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[4096];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      out.ended = true;
      break;
    }
    out.err.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (!out.ended) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives 128 plus its number, so SIGSEGV (11) gives 139; after a
  // timeout the code stays -1.
  if (out.ended) out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

}  // namespace junction_test
