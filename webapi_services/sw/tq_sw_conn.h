// Slot watcher connections: each accepted client is relayed through a local socket pair to a thread of
// its own, and late answers reach that thread through a registry of live connections.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tq_httpd.h"

namespace sw {

inline constexpr int kMaxConnectionThreads = 256;

// Live connection threads by ID. The core library is handed an ID, never a connection: an answer for an
// ID that is gone is dropped, and the connection itself is touched only by its own thread.
class ConnectionRegistry {
 public:
  // A new connection thread's entry: its thread end's socket and its manager's wake-up socket.
  uint64_t add(int sock, int wakeSock);
  void remove(uint64_t id);
  // Arms one late answer for a request that now waits on the connection, under that request's origin.
  void expect(uint64_t id, const std::string& origin);
  // Takes back the last arming (the core library refused the watch).
  void cancel(uint64_t id);
  // Hands a late answer body to the connection's thread. 0 when posted; 1 when dropped (the connection is
  // gone, its socket fails the liveness probe, or nothing waits on it).
  int post(uint64_t id, const std::string& body);
  // The replies posted for the connection, complete with their headers; on its own thread.
  std::vector<std::string> take(uint64_t id);
  size_t size();

 private:
  struct Entry {
    int sock = -1;
    int wake = -1;
    std::deque<std::string> waiting;  // origins of the requests that wait, oldest first
    std::vector<std::string> outbox;
  };
  std::mutex mu_;
  std::map<uint64_t, Entry> live_;
  uint64_t next_ = 1;
};
ConnectionRegistry& registry();

// The registry ID of the connection whose thread runs the caller; 0 off connection threads.
uint64_t currentConnectionId();

// True when getsockopt(SO_ERROR) succeeds on the socket.
bool isSocketAlive(int sock);

void multithreadAcceptHook(hs_conn* nc, int ev, void* evData);
void spawnConnectionThread(hs_conn* client);
void relayHandler(hs_conn* nc, int ev, void* evData);
hs_conn* addSocket(hs_manager* mgr, int sock, hs_handler_fn handler);
hs_conn* connectionThreadLoop(hs_conn* threadEnd);
// Connection threads running now.
int connectionThreadCount();
// Waits up to limit for every connection thread to end; true when none runs.
bool awaitConnectionThreads(std::chrono::milliseconds limit);

}  // namespace sw
