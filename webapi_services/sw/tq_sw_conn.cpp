#include "tq_sw_conn.h"

#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "webapi/reply.h"

namespace sw {
namespace {

std::atomic<int> gThreads{0};
// Told when a connection thread ends.
std::mutex gThreadsMu;
std::condition_variable gThreadsCv;

void threadEnded() {
  std::lock_guard<std::mutex> g(gThreadsMu);
  --gThreads;
  gThreadsCv.notify_all();
}

// The connection this thread serves; its thread end is cleared when the end closes.
struct ThreadConnection {
  uint64_t id = 0;
  hs_conn* end = nullptr;
};
thread_local ThreadConnection* tConnection = nullptr;

// The thread end's handler: the request handler kept by the listener, and the end's departure from the
// registry when it closes, before its socket does.
void threadEndHandler(hs_conn* nc, int ev, void* evData) {
  auto requestHandler = reinterpret_cast<hs_handler_fn>(nc->priv_1);
  if (requestHandler) requestHandler(nc, ev, evData);
  if (ev == HS_EVT_CLOSE && tConnection && tConnection->end == nc) {
    registry().remove(tConnection->id);
    tConnection->end = nullptr;
  }
}

}  // namespace

uint64_t ConnectionRegistry::add(int sock, int wakeSock) {
  std::lock_guard<std::mutex> g(mu_);
  uint64_t id = next_++;
  Entry& e = live_[id];
  e.sock = sock;
  e.wake = wakeSock;
  return id;
}

void ConnectionRegistry::remove(uint64_t id) {
  std::lock_guard<std::mutex> g(mu_);
  live_.erase(id);
}

void ConnectionRegistry::expect(uint64_t id, const std::string& origin) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = live_.find(id);
  if (it != live_.end()) it->second.waiting.push_back(origin);
}

void ConnectionRegistry::cancel(uint64_t id) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = live_.find(id);
  if (it != live_.end() && !it->second.waiting.empty()) it->second.waiting.pop_back();
}

int ConnectionRegistry::post(uint64_t id, const std::string& body) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = live_.find(id);
  // The entry leaves before the socket closes, so a socket found here is still the connection's own.
  if (it == live_.end() || it->second.waiting.empty() || !isSocketAlive(it->second.sock)) return 1;
  Entry& e = it->second;
  e.outbox.push_back(webapi::jsonReply(e.waiting.front(), body));
  e.waiting.pop_front();
  // Wakes the thread's poll; what the wake-up socket echoes back is drained first so it never fills.
  char drain[64];
  while (recv(e.wake, drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
  (void)!send(e.wake, "", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  return 0;
}

std::vector<std::string> ConnectionRegistry::take(uint64_t id) {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  auto it = live_.find(id);
  if (it != live_.end()) out.swap(it->second.outbox);
  return out;
}

size_t ConnectionRegistry::size() {
  std::lock_guard<std::mutex> g(mu_);
  return live_.size();
}

ConnectionRegistry& registry() {
  // Never destroyed: the core library's watcher thread may post a late answer while the process exits.
  static auto* r = new ConnectionRegistry;
  return *r;
}

uint64_t currentConnectionId() { return tConnection ? tConnection->id : 0; }

bool isSocketAlive(int sock) {
  char buf[256];
  socklen_t len = sizeof buf;
  return sock >= 0 && getsockopt(sock, SOL_SOCKET, SO_ERROR, buf, &len) == 0;
}

int connectionThreadCount() { return gThreads.load(); }

bool awaitConnectionThreads(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(gThreadsMu);
  return gThreadsCv.wait_for(l, limit, [] { return gThreads.load() == 0; });
}

hs_conn* addSocket(hs_manager* mgr, int sock, hs_handler_fn handler) {
  hs_conn* c = hs_new_conn(mgr, handler, nullptr, 0, nullptr);
  if (!c) return nullptr;
  hs_attach_socket(sock, c);
  hs_link_conn(mgr, c);
  return c;
}

void multithreadAcceptHook(hs_conn* nc, int ev, void*) {
  if (ev != HS_EVT_ACCEPT || !nc->listener) return;
  spawnConnectionThread(nc);
  nc->handler = relayHandler;
}

void spawnConnectionThread(hs_conn* client) {
  // Past the cap the client is closed: every waiting page holds a thread until its token leaves.
  if (gThreads.load() >= kMaxConnectionThreads) {
    client->flags |= HS_F_CLOSE_NOW;
    return;
  }
  int sp[2];
  if (!hs_make_socket_pair(sp, SOCK_STREAM)) {
    client->flags |= HS_F_CLOSE_NOW;
    return;
  }
  hs_manager scratch{};  // staging only, never polled
  hs_conn* relay = addSocket(&scratch, sp[0], relayHandler);
  hs_conn* end = relay ? addSocket(&scratch, sp[1], threadEndHandler) : nullptr;
  if (!relay || !end) {
    if (relay)
      hs_conn_free(relay);
    else
      close(sp[0]);
    close(sp[1]);
    client->flags |= HS_F_CLOSE_NOW;
    return;
  }
  relay->priv_2 = client;
  client->priv_2 = relay;
  hs_link_conn(client->mgr, relay);
  end->priv_1 = client->listener->priv_1;  // the request handler kept by the listener
  end->listener = client->listener;
  end->proto_handler = client->proto_handler;
  end->proto_data = client->proto_data;
  end->user_data = client->user_data;
  // The origin check must see the client, not the local pair.
  end->peer6 = client->peer6;  // the whole address, of either family
  ++gThreads;
  try {
    std::thread(connectionThreadLoop, end).detach();
  } catch (const std::system_error&) {
    threadEnded();
    hs_conn_free(end);
    relay->priv_2 = nullptr;
    client->priv_2 = nullptr;
    relay->flags |= HS_F_CLOSE_NOW;
    client->flags |= HS_F_CLOSE_NOW;
  }
}

void relayHandler(hs_conn* nc, int ev, void*) {
  hs_conn* other = static_cast<hs_conn*>(nc->priv_2);
  if (ev == HS_EVT_RECV && other) {
    hs_relay_bytes(other, nc);
  } else if (ev == HS_EVT_CLOSE) {
    if (other) {
      other->flags |= HS_F_CLOSE_AFTER_SEND;
      other->priv_2 = nullptr;
    }
    nc->priv_2 = nullptr;
  }
}

hs_conn* connectionThreadLoop(hs_conn* end) {
  hs_manager mgr;
  hs_manager_init(&mgr);
  hs_link_conn(&mgr, end);
  ThreadConnection self{registry().add(end->sock, mgr.ctl[0]), end};
  tConnection = &self;
  while (mgr.conns) {
    hs_manager_poll(&mgr, 1000);
    if (!self.end) continue;
    for (const std::string& reply : registry().take(self.id))
      hs_queue_bytes(self.end, reply.data(), reply.size());
  }
  registry().remove(self.id);
  tConnection = nullptr;
  hs_manager_free(&mgr);
  // The thread's OpenSSL state (its error queue) goes now: a stop waits for threadEnded(), not for the
  // thread's own end, where the library would free it.
  OPENSSL_thread_stop();
  threadEnded();
  return end;
}

}  // namespace sw
