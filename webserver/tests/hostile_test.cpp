// Clients that cut requests short, never read, trickle bytes, hoard partial data or exhaust descriptors.
#include "hs_echo.h"
#include "hs_test_support.h"

#include <fcntl.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <signal.h>
#include <string.h>

#include <vector>

using namespace hstest;

namespace {

// Sets the server's limits for one test and puts them back. The server thread reads them: set them
// before it starts, put them back after it stopped.
struct Limits {
  Limits() = default;
  Limits(int idle, int grace, uint32_t hardSend = HS_SEND_HARD_LIMIT) { set(idle, grace, hardSend); }
  void set(int idle, int grace, uint32_t hardSend = HS_SEND_HARD_LIMIT) {
    hs_idle_timeout = idle;
    hs_recv_grace = grace;
    hs_send_hard_limit = hardSend;
  }
  ~Limits() {
    hs_idle_timeout = HS_IDLE_TIMEOUT;
    hs_recv_grace = HS_RECV_GRACE;
    hs_send_hard_limit = HS_SEND_HARD_LIMIT;
  }
};

// What the program saw: delivered requests as "uri:body", and how many connections closed.
std::mutex seenLock;
std::vector<std::string> delivered;
std::atomic<int> closes{0};

void recordingHandler(hs_conn* nc, int ev, void* ev_data) {
  if (ev == HS_EVT_CLOSE) closes++;
  if (ev != HS_EVT_HTTP_REQUEST) return;
  hs_http_msg* hm = static_cast<hs_http_msg*>(ev_data);
  {
    std::lock_guard<std::mutex> g(seenLock);
    delivered.push_back(hsecho::text(hm->uri) + ":" + hsecho::text(hm->body));
  }
  hs_send_printf(nc, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
}

class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> g(seenLock);
      delivered.clear();
    }
    closes = 0;
    ls = server.listen(recordingHandler);
    ASSERT_NE(ls, nullptr);
    port = portOf(ls);
  }
  void serve(int idle = HS_IDLE_TIMEOUT, int grace = HS_RECV_GRACE) {
    limits.set(idle, grace);
    server.start();
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> g(seenLock);
    return delivered;
  }
  Limits limits;
  ServerThread server;
  hs_conn* ls = nullptr;
  uint16_t port = 0;
};

TEST_F(Recording, RequestsCutShortByTheClientsCloseAreNeverDelivered) {
  serve();
  const char* cutShort[] = {
      "POST /short HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
      "POST /nolast HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
      "POST /framing HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n5\r\nde",
      "POST /headonly HTTP/1.1\r\nContent-Length: 4\r\n\r\n",
  };
  int n = 0;
  for (const char* req : cutShort) {
    int s = connectTo(port);
    ASSERT_GE(s, 0);
    sendAll(s, req);
    close(s);
    ++n;
    ASSERT_TRUE(waitFor([&] { return closes.load() == n; })) << req;
  }
  // A body that runs to the close is complete at the close; so is a request whose body all arrived.
  int s = connectTo(port);
  sendAll(s, "POST /toclose HTTP/1.1\r\n\r\nall of it");
  close(s);
  ASSERT_TRUE(waitFor([&] { return closes.load() == n + 1; }));
  EXPECT_EQ(seen(), std::vector<std::string>{"/toclose:all of it"});
}

// Answers every request with a 256 KiB body; /flood queues 5 MiB at once. Records the largest send queue.
std::atomic<uint32_t> largestQueue{0};
std::atomic<int> bigReplies{0};
const size_t kReply = 256 * 1024;

void bigReplyHandler(hs_conn* nc, int ev, void* ev_data) {
  if (ev != HS_EVT_HTTP_REQUEST) return;
  bigReplies++;
  hs_http_msg* hm = static_cast<hs_http_msg*>(ev_data);
  static const std::string body(kReply, 'r');
  int times = hs_strref_compare("/flood", &hm->uri) == 0 ? 20 : 1;
  for (int i = 0; i < times; i++) {
    hs_send_printf(nc, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n\r\n", body.size());
    hs_queue_bytes(nc, body.data(), body.size());
  }
  if (nc->send_buf.len > largestQueue) largestQueue = nc->send_buf.len;
}

// One request per 1024-byte read block, so that every block read delivers one.
std::string paddedRequest(const std::string& uri) {
  std::string r = "GET " + uri + " HTTP/1.1\r\nX-Pad: ";
  r += std::string(1024 - r.size() - 4, 'p');
  return r + "\r\n\r\n";
}

TEST(SendQueue, ClientThatDoesNotReadIsNotReadFromUntilItCatchesUp) {
  largestQueue = 0;
  bigReplies = 0;
  ServerThread server;
  hs_conn* ls = server.listen(bigReplyHandler);
  ASSERT_NE(ls, nullptr);
  server.start();
  int s = connectTo(portOf(ls));
  ASSERT_GE(s, 0);
  const int kRequests = 64;
  std::string all;
  for (int i = 0; i < kRequests; i++) all += paddedRequest("/r" + std::to_string(i));
  sendAll(s, all);
  std::string got = recvSome(s, 1, 1000);  // next to nothing, while the server reads what it will read
  server.onThread([] {});
  EXPECT_LE(largestQueue.load(), HS_SEND_SOFT_LIMIT + kReply + 100);
  // Reading on, the client gets every reply: nothing was lost while the server held back. (How many
  // requests are delivered depends on how the reads cut the stream: a block that completes two
  // requests delivers one.)
  size_t replies = 0;
  waitFor([&] {
    got += recvSome(s, static_cast<size_t>(-1), 200);
    replies = 0;
    for (size_t pos = 0; (pos = got.find("HTTP/1.1 200 OK", pos)) != std::string::npos; pos++) replies++;
    return replies == static_cast<size_t>(bigReplies.load()) && got.size() % (kReply + 43) == 0 &&
           replies > 5;
  });
  EXPECT_GT(replies, 5u);  // more than fit under the limit: reading resumed
  EXPECT_EQ(replies, static_cast<size_t>(bigReplies.load()));
  EXPECT_EQ(got.size(), replies * (kReply + 43));
  close(s);
}

// A TLS client on a blocking socket that writes and reads raw application bytes.
class TlsClient {
 public:
  explicit TlsClient(uint16_t port) {
    mbedtls_net_init(&net_);
    mbedtls_ssl_init(&ssl_);
    mbedtls_ssl_config_init(&conf_);
    mbedtls_ctr_drbg_init(&drbg_);
    mbedtls_entropy_init(&entropy_);
    net_.fd = connectTo(port);
    if (net_.fd < 0 || mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0) != 0 ||
        mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0)
      return;
    mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_NONE);
    mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
    mbedtls_ssl_conf_read_timeout(&conf_, 200);
    if (mbedtls_ssl_setup(&ssl_, &conf_) != 0) return;
    mbedtls_ssl_set_bio(&ssl_, &net_, mbedtls_net_send, nullptr, mbedtls_net_recv_timeout);
    int r;
    while ((r = mbedtls_ssl_handshake(&ssl_)) == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_TIMEOUT) {
    }
    ready_ = r == 0;
  }
  ~TlsClient() {
    mbedtls_ssl_free(&ssl_);
    mbedtls_ssl_config_free(&conf_);
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
    mbedtls_net_free(&net_);
  }
  bool ready() const { return ready_; }
  bool write(const std::string& data) {
    for (size_t off = 0; off < data.size();) {
      int n = mbedtls_ssl_write(&ssl_, reinterpret_cast<const unsigned char*>(data.data() + off),
                                data.size() - off);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Whatever arrives within about 200 ms.
  std::string read() {
    std::string got;
    unsigned char buf[16384];
    int n;
    while ((n = mbedtls_ssl_read(&ssl_, buf, sizeof buf)) > 0) got.append(reinterpret_cast<char*>(buf), n);
    return got;
  }

 private:
  mbedtls_net_context net_;
  mbedtls_ssl_context ssl_;
  mbedtls_ssl_config conf_;
  mbedtls_ctr_drbg_context drbg_;
  mbedtls_entropy_context entropy_;
  bool ready_ = false;
};

// Over TLS the requests that the server held back may already sit decrypted in the TLS layer, where the
// socket no longer shows them: they must still be served once the client catches up.
TEST(SendQueue, TlsClientThatDoesNotReadIsServedInFullOnceItReads) {
  largestQueue = 0;
  bigReplies = 0;
  TempDir dir;
  CertFiles f = makeCert(dir);
  std::string cert = readFile(f.cert), key = readFile(f.key);
  ServerThread server;
  hs_conn* ls = server.listen(bigReplyHandler);
  ASSERT_NE(ls, nullptr);
  ASSERT_EQ(hs_use_tls(ls, cert.data(), cert.size(), key.data(), key.size()), nullptr);
  server.start();
  TlsClient client(portOf(ls));
  ASSERT_TRUE(client.ready());
  const int kRequests = 64;
  std::string all;
  for (int i = 0; i < kRequests; i++) all += paddedRequest("/t" + std::to_string(i));
  ASSERT_TRUE(client.write(all));  // records of 16 requests each, which the server reads 1024 bytes at a time
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  server.onThread([] {});
  EXPECT_LE(largestQueue.load(), HS_SEND_SOFT_LIMIT + kReply + 100);
  std::string got;
  waitFor([&] {
    got += client.read();
    return got.size() >= kRequests * (kReply + 43);
  });
  EXPECT_EQ(bigReplies.load(), kRequests);
  EXPECT_EQ(got.size(), kRequests * (kReply + 43));
}

TEST(SendQueue, QueuePastTheHardLimitClosesTheConnection) {
  Limits limits(HS_IDLE_TIMEOUT, HS_RECV_GRACE, 4u << 20);
  ServerThread server;
  hs_conn* ls = server.listen(bigReplyHandler);
  ASSERT_NE(ls, nullptr);
  server.start();
  int s = connectTo(portOf(ls));
  ASSERT_GE(s, 0);
  sendAll(s, "GET /flood HTTP/1.1\r\n\r\n");
  std::string got;
  EXPECT_TRUE(waitClosed(s, 20000, &got));
  EXPECT_LT(got.size(), 20 * kReply);
  close(s);
}

TEST_F(Recording, ServedConnectionHoldingPartialDataTimesOut) {
  serve(1, 60);
  int s = connectTo(port);
  ASSERT_GE(s, 0);
  sendAll(s, "GET /first HTTP/1.1\r\n\r\n");
  EXPECT_NE(recvSome(s, 40, 60000).find("\r\n\r\nok"), std::string::npos);
  sendAll(s, "GET /second HTTP/1.1\r\nHost:");
  EXPECT_TRUE(waitClosed(s, 60000));
  close(s);
  EXPECT_EQ(seen(), std::vector<std::string>{"/first:"});
}

TEST_F(Recording, ServedWebSocketHoldingAPartialFrameTimesOut) {
  serve(1, 60);
  int s = connectTo(port);
  ASSERT_GE(s, 0);
  sendAll(s, "GET /ws HTTP/1.1\r\nSec-WebSocket-Key: k\r\n\r\n");
  EXPECT_EQ(recvSome(s, 12, 60000).substr(0, 12), "HTTP/1.1 101");
  sendAll(s,
          std::string("\x81\x85\x01\x02", 4));  // masked text frame of 5 bytes, cut after two bytes of mask
  EXPECT_TRUE(waitClosed(s, 60000));
  close(s);
}

// Sends one byte of text every 100 ms until the server closes (true) or the text runs out (false).
bool trickle(int s, const std::string& text) {
  for (char c : text) {
    sendAll(s, std::string(1, c));
    bool closed = false;
    recvSome(s, 1, 100, &closed);
    if (closed) return true;
  }
  return false;
}

TEST_F(Recording, HeadOrBodyArrivingSlowerThanTheMinimumRateIsClosed) {
  serve(HS_IDLE_TIMEOUT, 1);
  const std::string slowHead = "GET /slow HTTP/1.1\r\nX-Long: " + std::string(200, 'a') + "\r\n\r\n";
  int s = connectTo(port);
  ASSERT_GE(s, 0);
  EXPECT_TRUE(trickle(s, slowHead));
  close(s);
  s = connectTo(port);
  ASSERT_GE(s, 0);
  sendAll(s, "POST /slowbody HTTP/1.1\r\nContent-Length: 200\r\n\r\n");
  EXPECT_TRUE(trickle(s, std::string(200, 'b')));
  close(s);
  EXPECT_TRUE(seen().empty());
}

TEST_F(Recording, OnlyAFewConnectionsMayHoldBigPartialMessages) {
  serve();
  const std::string head = "POST /big HTTP/1.1\r\nContent-Length: 3000000\r\n\r\n";
  const std::string part(HS_BIG_PARTIAL + 4096, 'x');
  std::vector<int> socks;
  for (int i = 0; i < HS_MAX_BIG_PARTIALS; i++) {
    int s = connectTo(port);
    ASSERT_GE(s, 0);
    sendAll(s, head + part);
    socks.push_back(s);
  }
  server.onThread([] {});
  for (int s : socks) {
    bool closed = true;
    recvSome(s, 1, 300, &closed);
    EXPECT_FALSE(closed);
  }
  int extra = connectTo(port);
  sendAll(extra, head + part);
  EXPECT_TRUE(waitClosed(extra, 60000));
  close(extra);
  // A slot frees up when one of them goes.
  close(socks.back());
  socks.pop_back();
  ASSERT_TRUE(waitFor([] { return closes.load() == 2; }));
  extra = connectTo(port);
  sendAll(extra, head + part);
  bool closed = true;
  recvSome(extra, 1, 300, &closed);
  EXPECT_FALSE(closed);
  close(extra);
  for (int s : socks) close(s);
}

std::atomic<int> accepted{0};
void acceptCounter(hs_conn*, int ev, void*) {
  if (ev == HS_EVT_ACCEPT) accepted++;
}

TEST(Accept, EveryPendingConnectionIsAcceptedInOnePassAndTheBacklogIsLarge) {
  accepted = 0;
  hs_manager m;
  hs_manager_init(&m);
  hs_conn* ls = hs_open_listener("127.0.0.1:0", &m);
  ASSERT_NE(ls, nullptr);
  ls->handler = acceptCounter;
  ls->proto_handler = hs_http_protocol_handler;
  CommandResult ss = run("ss -ltnH 'sport = :" + std::to_string(portOf(ls)) + "'");
  int backlog = 0;
  ASSERT_EQ(sscanf(ss.out.c_str(), "LISTEN %*d %d", &backlog), 1) << ss.out;
  EXPECT_GE(backlog, 128);
  // Connections that the kernel completed while the loop was busy elsewhere.
  const int kClients = 100;
  std::vector<int> socks;
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(portOf(ls));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kClients; i++) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(s, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
    socks.push_back(s);
  }
  int connected = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int s : socks) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count());
    struct pollfd p = {s, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (poll(&p, 1, left > 0 ? left : 0) == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
        err == 0)
      connected++;
  }
  hs_manager_poll(&m, 1000);
  EXPECT_EQ(accepted.load(), kClients);
  EXPECT_EQ(connected, kClients);
  for (int s : socks) close(s);
  hs_manager_free(&m);
}

// The example server with few descriptors: connections it has no room for are accepted and closed at
// once, the refusals are counted on its standard error, and it serves again once descriptors are free.
TEST(Accept, OutOfDescriptorsRefusesAndRecovers) {
  TempDir dir;
  std::string err = dir.file("stderr.txt");
  std::string cmd = "echo $$; exec prlimit --nofile=32 " VELMORIN_BIN_DIR "/hs_example --http 0 2>" + err;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  int pid = 0;
  unsigned port = 0;
  ASSERT_EQ(fscanf(p, "%d http %u", &pid, &port), 2);
  const int kClients = 40;
  std::vector<int> socks;
  for (int i = 0; i < kClients; i++) {
    int s = connectTo(static_cast<uint16_t>(port));
    ASSERT_GE(s, 0);
    socks.push_back(s);
  }
  for (int s : socks) sendAll(s, "GET /x HTTP/1.1\r\n\r\n");
  int answered = 0, refused = 0;
  for (int s : socks) {
    bool closed = false;
    std::string got = recvSome(s, 1, 5000, &closed);
    if (!got.empty())
      answered++;
    else if (closed)
      refused++;
  }
  EXPECT_GT(answered, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(answered + refused, kClients);  // nobody left hanging
  for (int s : socks) close(s);
  int s = -1;
  std::string got;
  // Closes of the served clients free their descriptors within a pass or two.
  EXPECT_TRUE(waitFor([&] {
    if (s >= 0) close(s);
    s = connectTo(static_cast<uint16_t>(port));
    sendAll(s, "GET /again HTTP/1.1\r\n\r\n");
    got = recvSome(s, 1, 1000);
    return !got.empty();
  }));
  close(s);
  EXPECT_NE(got.find("uri: /again"), std::string::npos);
  kill(pid, SIGTERM);
  pclose(p);
  std::string log = readFile(err);
  EXPECT_NE(log.find("refused"), std::string::npos) << log;
}

}  // namespace
