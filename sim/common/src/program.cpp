/*
 * Drives a simulator program from text commands. startCommandLoop() settles the device folder
 * first and only then builds the CommandLoop, which turns signals into a readable descriptor and
 * may open a control FIFO. run() polls the signals, standard input and the FIFO in one thread and
 * hands over complete lines; runCommand() has the signature to act on such a line, and its false
 * result ends the loop.
 */
#include "simdev/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "plat/filetext.h"
#include "plat/settings.h"

namespace simdev {

namespace {

// Keeps text from a token or an exception from breaking the line-based answers.
std::string oneLine(std::string text) {
  for (char& ch : text)
    if (ch == '\n' || ch == '\r') ch = ' ';
  return text;
}

}  // namespace

CommandLoop::CommandLoop() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGPIPE);
  // Blocking comes first: an unblocked signal would still take its default action instead of
  // waiting in the signalfd. With SIGPIPE blocked, writing to a closed pipe fails with EPIPE and
  // the program lives on.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signalFd_ = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (signalFd_ < 0) throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
}

CommandLoop::~CommandLoop() {
  if (controlFd_ >= 0) {
    // Only the FIFO this loop served: another that took its place since stays.
    struct stat held {
    }, now{};
    // Device and inode numbers together identify the file. The unlink precedes the close because
    // closing gives up the lock, and another program could then claim the FIFO just before its
    // path vanished.
    if (::fstat(controlFd_, &held) == 0 && ::lstat(controlPath_.c_str(), &now) == 0 &&
        held.st_dev == now.st_dev && held.st_ino == now.st_ino)
      ::unlink(controlPath_.c_str());
    ::close(controlFd_);
  }
  if (signalFd_ >= 0) ::close(signalFd_);
}

void CommandLoop::addControl(const std::string& path) {
  const auto refuse = [&](const std::string& why) {
    return std::runtime_error("control FIFO " + path + ": " + why);
  };
  if (controlFd_ >= 0) throw refuse("the program serves one control FIFO already");
  // Remembers whether this call created the FIFO, so that a later failure removes only its own and
  // leaves one found there.
  const bool made = ::mkfifo(path.c_str(), 0600) == 0;
  if (!made) {
    if (errno != EEXIST) throw refuse(std::strerror(errno));
    // Nothing but a FIFO is opened: opening a device or another file may act on it.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw refuse(std::strerror(errno));
    if (S_ISLNK(st.st_mode)) throw refuse("it is a symbolic link; give the path of the FIFO itself");
    if (!S_ISFIFO(st.st_mode)) throw refuse("it exists and is not a FIFO; give a new path");
  }
  // Read and write, so that the FIFO never ends when a writer closes it, and opening never waits.
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw refuse(errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
  // Checked on what was opened, which no rename since can change.
  struct stat st {};
  // The first problem found is the one reported. The mask 077 covers group and others: mode 0620
  // leaves 020 and is refused, 0600 leaves 0. The lock comes last and lasts as long as the
  // descriptor; the kernel drops it even when a program is killed, so a leftover FIFO can be taken
  // over.
  std::string problem;
  if (::fstat(fd, &st) != 0)
    problem = std::strerror(errno);
  else if (!S_ISFIFO(st.st_mode))
    problem = "it exists and is not a FIFO; give a new path";
  else if (st.st_uid != ::geteuid())
    problem = "it belongs to another user; give a path of your own";
  else if (st.st_mode & 077)
    problem = "others may write commands to it (mode " + plat::modeText(st.st_mode) +
              "); chmod 600 it or give a new path";
  else if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    problem = errno == EWOULDBLOCK ? "another running program serves it" : std::strerror(errno);
  if (!problem.empty()) {
    ::close(fd);
    if (made) ::unlink(path.c_str());
    throw refuse(problem);
  }
  controlFd_ = fd;
  controlPath_ = path;
}

void CommandLoop::run(const std::function<bool(const std::string& line)>& onLine) {
  // Standard input and the control FIFO, each with its own unfinished line.
  struct Source {
    int fd;
    std::string pending;
  } sources[2] = {{STDIN_FILENO, {}}, {controlFd_, {}}};
  for (;;) {
    // poll skips negative descriptors and reports no events for them, so a missing FIFO or an
    // ended standard input needs no case of its own.
    pollfd fds[3] = {{signalFd_, POLLIN, 0}, {sources[0].fd, POLLIN, 0}, {sources[1].fd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      // The read also takes a pending SIGPIPE off the descriptor, which would otherwise stay
      // readable and make the loop spin.
      if (::read(signalFd_, &info, sizeof(info)) == sizeof(info) && info.ssi_signo != SIGPIPE) return;
    }
    for (int i = 0; i < 2; ++i) {
      Source& source = sources[i];
      // Slot 0 is the signalfd, hence i + 1. A closed pipe may report POLLHUP without POLLIN, and
      // only a read then shows the end.
      if (source.fd < 0 || !(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      // One read a round, so a busy source cannot keep the signals or the other source waiting.
      const ssize_t n = ::read(source.fd, buf, sizeof(buf));
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        source.fd = -1;  // ended: the other source and the signals are still served
        continue;
      }
      source.pending.append(buf, static_cast<size_t>(n));
      // A read may hold several lines or part of one: "plug a\r\nli" hands over "plug a" and keeps
      // "li" until its line end arrives.
      for (size_t nl; (nl = source.pending.find('\n')) != std::string::npos;) {
        std::string line = source.pending.substr(0, nl);
        source.pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Lines already read behind this one are dropped.
        if (!onLine(line)) return;
      }
    }
  }
}

bool runCommand(const std::string& line, const Commands& commands) {
  std::istringstream in(line);
  // extra exists to catch a surplus word: "plug a b" is answered with an error instead of plugging
  // a. A blank line gets no answer at all.
  std::string verb, id, extra;
  in >> verb >> id >> extra;
  if (verb.empty()) return true;
  if (verb == "quit") return false;
  try {
    if (verb == "list" && id.empty()) {
      // Fetched whole before anything is printed, so a failure gives a single error line and not
      // half a list.
      const auto tokens = commands.list();
      for (const auto& t : tokens)
        std::cout << "token " << t.id << ' ' << t.transport << ' ' << (t.plugged ? "plugged" : "unplugged")
                  << " serial=" << oneLine(t.serial) << " label=" << oneLine(t.label) << '\n';
      // endl flushes, so a program reading through a pipe gets the answer at once.
      std::cout << "listed " << tokens.size() << std::endl;
    } else if (verb == "unplug" && !id.empty() && extra.empty()) {
      commands.unplug(id);
      std::cout << "unplugged " << id << std::endl;
    } else if (verb == "plug" && !id.empty() && extra.empty()) {
      commands.plug(id);
      std::cout << "plugged " << id << std::endl;
    } else {
      std::cout << "error unknown command: " << oneLine(line)
                << " (commands: list, plug <id>, unplug <id>, quit)" << std::endl;
    }
  } catch (const std::exception& e) {
    std::cout << "error " << oneLine(e.what()) << std::endl;
  }
  return true;
}

std::string checkDeviceFolder(const std::string& dir, bool make) {
  // The way out of a folder this user cannot serve: the default is root's /run/velmorin/devices
  // for a user without XDG_RUNTIME_DIR.
  const std::string elsewhere =
      "; give a folder of your own with --dir or VELMORIN_DEVICE_DIR (the hosts "
      "look where VELMORIN_DEVICE_DIR points)";
  std::error_code ec;
  // Follows links, so a link to a folder is accepted. The error code overload reports failure in
  // the status instead of throwing.
  const auto status = std::filesystem::status(dir, ec);
  if (std::filesystem::is_directory(status)) {
    // Publishing creates, renames and removes entries, which takes both write and search
    // permission on the folder.
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
      return "cannot publish tokens in the device folder " + dir + " (" + std::strerror(errno) + ")" +
             elsewhere;
    return {};
  }
  if (std::filesystem::exists(status)) return "the device folder " + dir + " is not a folder" + elsewhere;
  if (!make)
    return "the device folder " + dir + " does not exist; make it (mkdir -p " + dir + ") or give --make-dir" +
           elsewhere;
  std::filesystem::create_directories(dir, ec);
  if (ec) return "cannot make the device folder " + dir + ": " + ec.message() + elsewhere;
  return {};
}

std::unique_ptr<CommandLoop> startCommandLoop(const std::string& program, std::string& dir, bool makeDir,
                                              const std::string& control, int& status) {
  // dir is changed for the caller too, who can then start the tokens in the same folder that was
  // checked.
  if (dir.empty()) dir = plat::deviceDir();
  // Comes before the loop is built, so a bad folder leaves the signal mask alone and makes no
  // FIFO.
  if (const std::string problem = checkDeviceFolder(dir, makeDir); !problem.empty()) {
    std::cerr << program << ": " << problem << std::endl;
    status = 2;
    return nullptr;
  }
  try {
    auto loop = std::make_unique<CommandLoop>();
    // If this throws, the unique_ptr destroys the loop and closes its signalfd. status is written
    // only on failure.
    if (!control.empty()) loop->addControl(control);
    return loop;
  } catch (const std::exception& e) {
    std::cerr << program << ": " << e.what() << std::endl;
    status = 1;
    return nullptr;
  }
}

}  // namespace simdev
