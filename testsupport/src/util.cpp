#include "testsupport/util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace testsupport {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string hexEncode(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0f]);
  }
  return out;
}

std::string hexEncode(const std::vector<uint8_t>& bytes) {
  return hexEncode(std::string(bytes.begin(), bytes.end()));
}

std::string hexDecode(const std::string& hex) {
  auto nibble = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex character in \"" + hex + "\"");
  };
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd length hex text \"" + hex + "\"");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

uint16_t freeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  int saved = errno;
  close(fd);
  if (!ok) throw std::runtime_error(std::string("bind 127.0.0.1:0: ") + std::strerror(saved));
  return ntohs(addr.sin_port);
}

namespace {

// The prefixes this process made, in fixed storage, and the process that made them: its exit (or a
// signal that ends it, through removeTempDirsOnExit) removes the users' folders of those prefixes that
// nothing but their ready mark holds. Objects left in them stay, for the check after the tests.
constexpr int kPrefixSlots = 256;
constexpr size_t kPrefixMax = 96;
char gPrefixes[kPrefixSlots][kPrefixMax];
std::atomic<int> gPrefixCount{0};
pid_t gPrefixOwner = 0;

}  // namespace

void removeEmptyPrefixFolders() {
  if (getpid() != gPrefixOwner) return;  // a forked child's exit leaves its parent's folders alone
  const int n = std::min(gPrefixCount.load(), kPrefixSlots);
  if (n <= 0) return;
  // fork and execve only, so that a signal handler may call it too; one shell takes every prefix.
  // A program of the prefix that is still ending may take a moment to give its objects back.
  char script[] =
      "for p in \"$@\"; do for d in /dev/shm/velmorin.\"$p\"*; do [ -d \"$d\" ] && [ ! -L \"$d\" ] || "
      "continue; i=0; while [ $i -lt 10 ] && [ \"$(ls -A \"$d\")\" != .ready ]; do sleep 0.1; "
      "i=$((i + 1)); done; [ \"$(ls -A \"$d\")\" = .ready ] && rm -f \"$d/.ready\" && rmdir \"$d\"; "
      "done; done 2>/dev/null; exit 0";
  char sh[] = "/bin/sh", dashC[] = "-c", name[] = "x";
  char* argv[kPrefixSlots + 5] = {sh, dashC, script, name};
  for (int i = 0; i < n; ++i) argv[4 + i] = gPrefixes[i];
  argv[4 + n] = nullptr;
  char* envp[] = {nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    execve(sh, argv, envp);
    _exit(127);
  }
  if (pid > 0) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string uniqueIpcPrefix(bool setEnvironment) {
  static std::atomic<unsigned> counter{0};
  // Process ID plus a counter: unique among the processes alive now and within this process. The
  // build's own start lets the check after the last test tell this build's objects from others'.
  std::string prefix = std::string(VELMORIN_TEST_IPC_PREFIX) + std::to_string(getpid()) + "_" +
                       std::to_string(counter++) + "_";
  if (setEnvironment) setenv("VELMORIN_IPC_PREFIX", prefix.c_str(), 1);
  static std::once_flag registered;
  std::call_once(registered, [] {
    gPrefixOwner = getpid();
    std::atexit(removeEmptyPrefixFolders);
  });
  if (prefix.size() < kPrefixMax) {
    const int slot = gPrefixCount.fetch_add(1);
    if (slot < kPrefixSlots) std::memcpy(gPrefixes[slot], prefix.c_str(), prefix.size() + 1);
  }
  return prefix;
}

void removeNamedObjects(const std::string& prefix) {
  if (prefix.empty()) return;
  const std::string mark = "velmorin." + prefix;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
    const std::string name = e.path().filename().string();
    if (name.compare(0, mark.size(), mark) != 0) continue;
    // Not following links: a link planted under the prefix goes, not what it points at.
    std::error_code ignored;
    if (e.is_directory(ignored) && !e.is_symlink(ignored))
      std::filesystem::remove_all(e.path(), ignored);
    else
      std::filesystem::remove(e.path(), ignored);
  }
}

}  // namespace testsupport
