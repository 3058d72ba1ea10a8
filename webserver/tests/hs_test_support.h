// Test helpers: temporary folders, certificates made by the openssl program, child commands, a server
// polled on its own thread, and raw client sockets.
#ifndef HS_TEST_SUPPORT_H
#define HS_TEST_SUPPORT_H

#include "tq_httpd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace hstest {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hs_test_XXXXXX").string();
    path_ = mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

struct CommandResult {
  int code = -1;
  std::string out;
};

// Runs a shell command; standard output is returned, standard error goes where the command says.
inline CommandResult run(const std::string& cmd) {
  CommandResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

struct CertFiles {
  std::string cert, key, pkcs8Key;
};

// A self-signed certificate for 127.0.0.1 with its RSA key in PKCS#1 form, plus the same key as PKCS#8.
inline CertFiles makeCert(const TempDir& dir) {
  CertFiles f{dir.file("cert.pem"), dir.file("key.pem"), dir.file("key8.pem")};
  std::string o = OPENSSL_BIN;
  run(o + " genrsa -traditional -out " + f.key + " 2048 2>/dev/null");
  run(o + " req -new -x509 -key " + f.key + " -out " + f.cert + " -subj /CN=127.0.0.1 -days 2 2>/dev/null");
  run(o + " pkcs8 -topk8 -nocrypt -in " + f.key + " -out " + f.pkcs8Key + " 2>/dev/null");
  return f;
}

inline uint16_t portOf(const hs_conn* listener) { return ntohs(listener->peer.sin_port); }

// A manager polled on a thread of its own. Listeners are opened before start(); the handler state that
// tests read is shared under their own locks or atomics.
class ServerThread {
 public:
  ServerThread() { hs_manager_init(&mgr); }
  ~ServerThread() {
    stop();
    hs_manager_free(&mgr);
  }
  hs_conn* listen(hs_handler_fn handler, const char* addr = "127.0.0.1:0") {
    hs_conn* ls = hs_open_listener(addr, &mgr);
    if (ls) {
      ls->handler = handler;
      ls->proto_handler = hs_http_protocol_handler;
    }
    return ls;
  }
  void start() {
    thread_ = std::thread([this] {
      while (!stopping_) {
        hs_manager_poll(&mgr, 50);
        std::lock_guard<std::mutex> g(jobsLock_);
        if (job_) {
          job_();
          job_ = nullptr;
        }
      }
    });
  }
  // Runs f on the polling thread between two passes and waits for it.
  void onThread(std::function<void()> f) {
    {
      std::lock_guard<std::mutex> g(jobsLock_);
      job_ = std::move(f);
    }
    for (;;) {
      {
        std::lock_guard<std::mutex> g(jobsLock_);
        if (!job_) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  hs_manager mgr;

 private:
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex jobsLock_;
  std::function<void()> job_;
};

inline int connectTo(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
    close(s);
    return -1;
  }
  return s;
}

inline void sendAll(int s, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(s, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Reads until want bytes arrived, the peer closed, or the time-out passed. closed tells which.
inline std::string recvSome(int s, size_t want, int timeoutMs, bool* closed = nullptr) {
  std::string got;
  if (closed) *closed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (got.size() < want) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count());
    if (left <= 0) break;
    struct pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    char buf[4096];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Reads until the peer closes (or the time-out passes); true when it closed.
inline bool waitClosed(int s, int timeoutMs, std::string* got = nullptr) {
  bool closed = false;
  std::string data = recvSome(s, static_cast<size_t>(-1), timeoutMs, &closed);
  if (got) *got = data;
  return closed;
}

template <typename Pred>
bool waitFor(Pred pred, int timeoutMs = 60000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace hstest

#endif
