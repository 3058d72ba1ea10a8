// Tovelin_Token_Manager: the administrator's program over the token module.
//
// With VELMORIN_DIALOG_SCRIPT set the program runs without a window: the script drives it and a
// transcript goes to "<script>.log" (see script_run.h). Otherwise it shows its window.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "headless_view.h"
#include "manager.h"
#include "plat/arguments.h"
#include "plat/settings.h"
#include "script_run.h"
#ifdef TOKMAN_WITH_QT
#include "window_qt.h"
#endif

namespace {

// Exit code of a run that could not start its window or read its script.
constexpr int kNoWindowOrScript = 3;
// Exit code of a script with a line it refused.
constexpr int kScriptRefused = 4;

constexpr const char* kUsage =
    "Usage: Tovelin_Token_Manager [--help] [1]\n"
    "The administrator's program over the token module tovelin11.so beside it: tokens, logins and PINs,\n"
    "objects, certificate and PFX imports, certificate requests (through kmtvxe.so beside it).\n"
    "An argument holding the character 1 adds the admin tools (clear token, unblock PIN, SO PIN).\n"
    "Settings: VELMORIN_DIALOG_SCRIPT runs it without a window from that script, with a transcript in\n"
    "<script>.log (see the README); otherwise the window needs a display (DISPLAY, or\n"
    "QT_QPA_PLATFORM=offscreen). VELMORIN_DEVICE_DIR: the simulated tokens' folder.\n"
    "VELMORIN_REGISTRY_DIR: the values BuiltInSoPin and DefaultUserPin of\n"
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tovelin\\Token Manager.\n"
    "Exit codes: 0 closed (or the script ran), 1 the token module cannot be loaded, 2 its slots cannot be\n"
    "read, or an unknown argument (named on standard error), 3 no display and no script, or the script\n"
    "cannot be read or its transcript written, 4 the script has a line it refused (each is named on\n"
    "standard error).\n";

constexpr const char* kProgram = "Tovelin_Token_Manager";

// Empty when the script is a readable file, else why it is not.
std::string scriptProblem(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular ? "" : "not a regular file";
}

// The transcript file, opened for appending: a regular file of this user's, never reached through a link
// and never a pipe that would stall the run.
class Transcript {
 public:
  explicit Transcript(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      problem_ = errno == ELOOP   ? "it is a link"
                 : errno == ENXIO ? "not a regular file"
                                  : std::strerror(errno);
      return;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))
      problem_ = "not a regular file";
    else if (st.st_uid != ::geteuid())
      problem_ = "it belongs to another user";
  }
  ~Transcript() {
    if (fd_ >= 0) ::close(fd_);
  }
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  // Empty when the file can be written, else why not.
  const std::string& problem() const { return problem_; }
  bool write(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
      ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::string problem_;
};

int runScripted(const std::string& script, const std::string& commandLine) {
  // Checked before any token work, so that a wrong path changes nothing.
  if (std::string problem = scriptProblem(script); !problem.empty()) {
    std::fprintf(stderr,
                 "%s: cannot read the script %s named by VELMORIN_DIALOG_SCRIPT (%s): fix the path or "
                 "its permissions, or unset the variable to show the window\n",
                 kProgram, script.c_str(), problem.c_str());
    return kNoWindowOrScript;
  }
  const std::string transcriptPath = script + ".log";
  Transcript transcript(transcriptPath);
  if (!transcript.problem().empty()) {
    std::fprintf(stderr,
                 "%s: cannot write the transcript %s (%s): remove it, or run a script from another folder\n",
                 kProgram, transcriptPath.c_str(), transcript.problem().c_str());
    return kNoWindowOrScript;
  }
  tokman::HeadlessView view;
  tokman::TokenManager manager(view, tokman::loadSettings());
  int rc = manager.start(commandLine);
  if (rc != tokman::kStartOk) {
    transcript.write(tokman::transcriptOfMessages(view));
    return rc;
  }
  std::vector<std::string> refusals;
  std::string shown;
  const tokman::ScriptResult result = tokman::runScript(script, view, manager, shown, refusals);
  manager.shutdown();
  if (!transcript.write(shown))
    std::fprintf(stderr, "%s: cannot write the transcript %s: %s\n", kProgram, transcriptPath.c_str(),
                 std::strerror(errno));
  for (const std::string& r : refusals) std::fprintf(stderr, "%s: %s\n", kProgram, r.c_str());
  switch (result) {
    case tokman::ScriptResult::Done:
      return 0;
    case tokman::ScriptResult::Refused:
      return kScriptRefused;
    case tokman::ScriptResult::Unreadable:
      std::fprintf(stderr, "%s: cannot read the script %s\n", kProgram, script.c_str());
      break;
  }
  return kNoWindowOrScript;
}

}  // namespace

int main(int argc, char** argv) {
  // An argument holding the character 1 turns the admin tools on; every other one is read by the
  // rule of all programs, so that a mistyped one is named and nothing runs.
  std::vector<char*> others{argv[0]};
  for (int i = 1; i < argc; ++i)
    if (!std::strchr(argv[i], '1')) others.push_back(argv[i]);
  if (int status = plat::readArguments(static_cast<int>(others.size()), others.data(), kUsage); status >= 0)
    return status;
  std::string commandLine;
  for (int i = 1; i < argc; ++i) commandLine += (i > 1 ? " " : "") + std::string(argv[i]);
  const std::string script = plat::dialogScript();
  if (!script.empty()) return runScripted(script, commandLine);
#ifdef TOKMAN_WITH_QT
  // Without a display Qt would abort; say what is missing instead.
  if (!plat::displayNamed()) {
    std::fprintf(stderr,
                 "%s: no display for the window: set DISPLAY, or QT_QPA_PLATFORM=offscreen, or "
                 "VELMORIN_DIALOG_SCRIPT to run from a script\n",
                 kProgram);
    return kNoWindowOrScript;
  }
  return tokman::runWindow(argc, argv, commandLine);
#else
  std::fprintf(stderr, "%s: this build has no window: set VELMORIN_DIALOG_SCRIPT to run from a script\n",
               kProgram);
  return kNoWindowOrScript;
#endif
}
