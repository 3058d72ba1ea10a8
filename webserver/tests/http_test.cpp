/*
 * Exercises the HTTP side of the server at two levels. The address and head parsers are called
 * directly on texts in memory, while the other tests run a real listener on a loopback port that
 * the kernel picks, polled by a ServerThread and driven by curl or raw sockets. Handlers run on
 * the polling thread, so what they record is shared with the test through a mutex or an atomic.
 * Tests that depend on how bytes are split into blocks wait for an effect of the first part before
 * they send the next.
 */
#include "hs_echo.h"
#include "hs_test_support.h"

#include <string.h>

#include <vector>

using namespace hstest;

namespace {

// Covers a port alone, an address with port, a scheme prefix and a host name, each with the socket
// type it yields. A comma ends the address, while other trailing characters make it invalid. 65534
// is the highest port accepted in the table; 65535 is already refused.
TEST(AddrParse, Texts) {
  struct Case {
    const char* text;
    bool ok;
    const char* ip;
    unsigned port;
    int proto;
  };
  const Case cases[] = {
      {"58185", true, "0.0.0.0", 58185, SOCK_STREAM},
      {":8080", true, "0.0.0.0", 8080, SOCK_STREAM},
      {"127.0.0.1:38183", true, "127.0.0.1", 38183, SOCK_STREAM},
      {"tcp://127.0.0.1:80", true, "127.0.0.1", 80, SOCK_STREAM},
      {"udp://10.1.2.3:53", true, "10.1.2.3", 53, SOCK_DGRAM},
      {"localhost:81", true, "127.0.0.1", 81, SOCK_STREAM},  // from /etc/hosts
      {"80,more text", true, "0.0.0.0", 80, SOCK_STREAM},
      {"65534", true, "0.0.0.0", 65534, SOCK_STREAM},
      {"65535", false, "", 0, 0},
      {"abc", false, "", 0, 0},
      {"80x", false, "", 0, 0},
      {"127.0.0.1:80a", false, "", 0, 0},
      {"no-such-host-here:80", false, "", 0, 0},
      {"300.1.1.1:80", false, "", 0, 0},
  };
  // Success is a positive result, whatever its value. The address is looked at only after a
  // success that was also expected, because a refused text need not have filled sa.
  for (const Case& c : cases) {
    struct sockaddr_in sa;
    int proto = -1;
    int r = hs_addr_parse(c.text, &sa, &proto);
    EXPECT_EQ(r > 0, c.ok) << c.text;
    if (r <= 0 || !c.ok) continue;
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    EXPECT_STREQ(ip, c.ip) << c.text;
    EXPECT_EQ(ntohs(sa.sin_port), c.port) << c.text;
    EXPECT_EQ(proto, c.proto) << c.text;
  }
}

// The kernel picks the port for the first listener, which stays open while the second one tries
// the same address, so the second bind has to fail. The error text is asked for only in the
// unparsable case.
TEST(Listener, BadAddressAndBusyPortGiveNull) {
  hs_manager m;
  hs_manager_init(&m);
  const char* err = nullptr;
  EXPECT_EQ(hs_open_listener_opt("abc", &m, nullptr, 0, &err), nullptr);
  EXPECT_STREQ(err, "cannot parse address");
  hs_conn* ls = hs_open_listener("127.0.0.1:0", &m);
  ASSERT_NE(ls, nullptr);
  EXPECT_EQ(ls->handler, nullptr);  // this test program defines no request handler
  std::string busy = "127.0.0.1:" + std::to_string(portOf(ls));
  EXPECT_EQ(hs_open_listener(busy.c_str(), &m), nullptr);
  hs_manager_free(&m);
}

// Shows a reference without a pointer as "<null>", so that a missing part and an empty one differ
// in a failure message.
std::string ref(const hs_strref& r) { return r.p ? std::string(r.p, r.len) : "<null>"; }

// The last argument of hs_parse_request_head is 1 for a request and 0 for a reply. The result is
// the length of the head including its blank line, so it equals the offset at which the body
// "abcdef" starts.
TEST(ParseHead, RequestLineQueryAndHeaders) {
  std::string req =
      "POST /MirabexWebAPI/TQ_GetSlotCount?x=1&y=2 HTTP/1.1\r\nHost: a\r\ncontent-length: 3  \r\n"
      "Content-Length-Extra: 4\r\n\r\nabcdef";
  hs_http_msg hm;
  int n = hs_parse_request_head(&hm, req.data(), static_cast<int>(req.size()), 1);
  ASSERT_EQ(n, static_cast<int>(req.find("abcdef")));
  EXPECT_EQ(ref(hm.method), "POST");
  EXPECT_EQ(ref(hm.uri), "/MirabexWebAPI/TQ_GetSlotCount");
  EXPECT_EQ(ref(hm.query_string), "x=1&y=2");
  EXPECT_EQ(ref(hm.proto), "HTTP/1.1");
  EXPECT_EQ(hm.body.len, 4u);  // a name that merely begins with Content-Length counts too
  // The message spans the head and the declared body, here n + 4 bytes, whether or not all of them
  // are in the buffer.
  EXPECT_EQ(hm.message.len, static_cast<uint32_t>(n) + 4);
  // Header names are matched without regard to case but in full: "HOST" finds Host, while the
  // prefix "Hos" finds nothing.
  ASSERT_NE(hs_find_header(&hm, "HOST"), nullptr);
  EXPECT_EQ(ref(*hs_find_header(&hm, "content-LENGTH")), "3");
  EXPECT_EQ(hs_find_header(&hm, "Hos"), nullptr);
  EXPECT_EQ(hs_strref_compare("/MirabexWebAPI/TQ_GetSlotCount", &hm.uri), 0);
  EXPECT_NE(hs_strref_compare("/mirabexwebapi/TQ_GetSlotCount", &hm.uri), 0);
  EXPECT_EQ(hs_strref_compare_nocase(&hm.method, "post"), 0);
}

// Each text is a request parsed on its own. Results of 0 and -1 are compared exactly and tell an
// incomplete head, which may still grow, from one that is invalid for good.
TEST(ParseHead, Table) {
  struct Case {
    std::string text;
    int result;  // >0: head length expected to equal the text's length
    uint32_t body;
  };
  // The body length of a POST that declares none: the largest 32-bit value, meaning that the body
  // runs until the connection closes. A GET without a length gets 0 instead.
  const uint32_t unknown = 0xFFFFFFFFu;
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 1, 0},
      {"GET / HTTP/1.1\n\n", 1, 0},
      {"POST /p HTTP/1.1\r\nHost: x\r\n\r\n", 1, unknown},               // delivered only at close
      {"PUT /p HTTP/1.1\r\nEmpty:\r\nContent-Length: 5\r\n\r\n", 1, 5},  // an empty value is a header
      {"PUT /p HTTP/1.1\r\nAccept: \r\nContent-Length: 5\r\n\r\n", 1, 5},
      {"GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", -1, 0},  // a line that is no header
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", -1, 0},
      {"GET / HTTP/1.1\r\nHost: x\r\n", 0, 0},                    // incomplete
      {"GET / HTTP/1.1\r\nHo\x01st: x\r\n\r\n", -1, 0},           // control byte
      {"GET\r\n\r\n", -1, 0},                                     // no URI, no protocol
      {"POST / HTTP/1.1\r\nContent-Length: 12a\r\n\r\n", -1, 0},  // digits only
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", -1, 0},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", -1, 0},  // over the cap
  };
  for (const Case& c : cases) {
    hs_http_msg hm;
    int n = hs_parse_request_head(&hm, c.text.data(), static_cast<int>(c.text.size()), 1);
    // The 1 in the table is only a marker. These texts end with their blank line, so the head must
    // be as long as the text.
    if (c.result > 0) {
      EXPECT_EQ(n, static_cast<int>(c.text.size())) << c.text;
      EXPECT_EQ(hm.body.len, c.body) << c.text;
    } else {
      EXPECT_EQ(n, c.result) << c.text;
    }
  }
  hs_http_msg hm;
  // With 0 as the last argument the first line is read as a status line. A status code of 700 is
  // out of range and makes the reply invalid.
  std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(hs_parse_request_head(&hm, reply.data(), static_cast<int>(reply.size()), 0),
            static_cast<int>(reply.size()));
  EXPECT_EQ(hm.resp_code, 404);
  EXPECT_EQ(ref(hm.resp_status_msg), "Not Found");
  reply = "HTTP/1.1 700 Odd\r\n\r\n";
  EXPECT_EQ(hs_parse_request_head(&hm, reply.data(), static_cast<int>(reply.size()), 0), -1);
}

// Every header is read, empty values too; a head with more than 39 headers cannot be read whole.
TEST(ParseHead, EveryHeaderIsReadAndMoreThanThirtyNineAreTooMany) {
  // Two headers with empty values and 36 numbered ones make 38; Origin is the 39th and must still
  // be found. The second text puts X-One-More before it, which makes 40 and exceeds the table.
  std::string req = "GET / HTTP/1.1\r\nAccept: \r\nX-Empty:\r\n";
  for (int i = 0; i < 36; i++) req += "X-H" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
  std::string last = req + "Origin: https://a.example\r\n\r\n";  // the 39th
  hs_http_msg hm;
  ASSERT_GT(hs_parse_request_head(&hm, last.data(), static_cast<int>(last.size()), 1), 0);
  ASSERT_NE(hs_find_header(&hm, "Accept"), nullptr);
  EXPECT_EQ(hs_find_header(&hm, "Accept")->len, 0u);
  ASSERT_NE(hs_find_header(&hm, "Origin"), nullptr);
  EXPECT_EQ(ref(*hs_find_header(&hm, "Origin")), "https://a.example");
  std::string more = req + "X-One-More: v\r\nOrigin: https://a.example\r\n\r\n";
  EXPECT_EQ(hs_parse_request_head(&hm, more.data(), static_cast<int>(more.size()), 1), HS_HEAD_TOO_LARGE);
  // Here size is the problem, not the number of headers: 23 bytes before the padding, 8200 of
  // padding and 4 at the end make 8227, above the 8192 at which a head is refused.
  std::string longHead = "GET / HTTP/1.1\r\nX-Pad: " + std::string(8200, 'p') + "\r\n\r\n";
  EXPECT_EQ(hs_parse_request_head(&hm, longHead.data(), static_cast<int>(longHead.size()), 1),
            HS_HEAD_TOO_LARGE);
}

// Gives each test a fresh echo server and folder. The listener is opened and its port read before
// start(), because from then on the polling thread works on the manager.
class HttpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ls = server.listen(hsecho::handler);
    ASSERT_NE(ls, nullptr);
    port = portOf(ls);
    base = "http://127.0.0.1:" + std::to_string(port);
    server.start();
  }
  ServerThread server;
  hs_conn* ls = nullptr;
  uint16_t port = 0;
  std::string base;
  TempDir dir;
};

// The handler echoes what the parser found as "name: value" lines, so each check proves that one
// part of the request passed through unchanged. curl sends a POST because it is given data.
TEST_F(HttpServer, CurlSeesRequestLineUriQueryHeadersAndBody) {
  CommandResult r =
      run("curl -s -H 'X-Test: one two' --data-binary 'hello body' '" + base + "/some/path?a=1&b=two' 2>&1");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("method: POST\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("uri: /some/path\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("query: a=1&b=two\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("proto: HTTP/1.1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("header: X-Test: one two\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("body: hello body\n"), std::string::npos) << r.out;
}

// Given two URLs for one host, curl keeps the connection if the server allows it. The "conn: "
// lines of both replies must then be the same.
TEST_F(HttpServer, KeepAliveReusesOneConnection) {
  CommandResult r = run("curl -s '" + base + "/first' '" + base + "/second' 2>&1");
  ASSERT_EQ(r.code, 0) << r.out;
  // If the first search finds nothing, a + 1 wraps to 0, the second search fails as well and the
  // assertion below stops the test before substr is reached.
  size_t a = r.out.find("conn: "), b = r.out.find("conn: ", a + 1);
  ASSERT_NE(b, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(a, r.out.find('\n', a) - a), r.out.substr(b, r.out.find('\n', b) - b));
  EXPECT_NE(r.out.find("uri: /second"), std::string::npos);
}

TEST_F(HttpServer, ChunkedUploadArrivesByteForByte) {
  std::string data;
  // The pattern starts with a zero byte (i = 0) and goes on with 0xDD (7919 >> 3 is 989), so code
  // that treats the body as a C string would be caught. The multiplication is unsigned because
  // 299999 * 7919 does not fit a signed 32-bit int.
  for (int i = 0; i < 300000; i++) data.push_back(static_cast<char>((static_cast<unsigned>(i) * 7919u) >> 3));
  writeFile(dir.file("in.bin"), data);
  CommandResult r = run("curl -s -H 'Transfer-Encoding: chunked' --data-binary @" + dir.file("in.bin") +
                        " -o " + dir.file("out.bin") + " '" + base + "/body' 2>&1");
  ASSERT_EQ(r.code, 0) << r.out;
  // Compared inside EXPECT_TRUE so that a failure does not print both 300000-byte strings.
  EXPECT_TRUE(readFile(dir.file("out.bin")) == data);
}

// 3 MiB cannot arrive in one read, so the body has to be collected over many blocks. Only the size
// is compared, since the content is a single repeated letter.
TEST_F(HttpServer, LargeBodyWithContentLength) {
  std::string data(3 * 1024 * 1024, 'z');
  writeFile(dir.file("big.bin"), data);
  CommandResult r = run("curl -s --data-binary @" + dir.file("big.bin") + " -o " + dir.file("out.bin") +
                        " '" + base + "/body' 2>&1");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(readFile(dir.file("out.bin")).size(), data.size());
}

// 45 headers are over the limit of 39 even before curl adds its own. The body goes to /dev/null
// and -w prints the status, so the output is exactly the three digits.
TEST_F(HttpServer, FortyFiveHeadersAreRefusedWith431) {
  std::string cmd = "curl -s -o /dev/null -w '%{http_code}'";
  for (int i = 0; i < 45; i++) cmd += " -H 'X-H" + std::to_string(i) + ": v'";
  CommandResult r = run(cmd + " '" + base + "/h' 2>&1");
  EXPECT_EQ(r.out, "431");
  // An empty value is one header among others: the rest are read.
  r = run("curl -s -H 'Accept;' -H 'X-After: seen' '" + base + "/h' 2>&1");
  // curl turns -H 'Accept;' into a header with no value, and X-After must still be read behind it.
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("header: X-After: seen\n"), std::string::npos) << r.out;
}

TEST_F(HttpServer, HeadOf8191BytesWaitsAnd8192IsRefusedWith431) {
  int s = connectTo(port);
  ASSERT_GE(s, 0);
  // The request line with its line end takes 16 bytes and "X-Pad: " takes 7, hence 23. The head
  // has no blank line yet, so the server can only wait for more.
  std::string head = "GET / HTTP/1.1\r\nX-Pad: " + std::string(8191 - 23, 'p');
  ASSERT_EQ(head.size(), 8191u);
  sendAll(s, head);
  bool closed = true;
  // Waits half a second for any sign from the server; recvSome sets closed to true only if the
  // peer closes within that time.
  recvSome(s, 1, 500, &closed);
  EXPECT_FALSE(closed);
  // One more byte makes 8192 without an end of the head, which is where waiting stops.
  sendAll(s, "q");
  std::string got;
  EXPECT_TRUE(waitClosed(s, 10000, &got));
  // rfind with position 0 can match only at the start, so this checks the beginning of the reply.
  EXPECT_EQ(got.rfind("HTTP/1.1 431 ", 0), 0u) << got;
  close(s);
}

TEST_F(HttpServer, InvalidRequestsCloseWithoutReply) {
  // The cases are a control byte, a length with a letter, a length too big, a chunk size that is
  // not hexadecimal, one with too many digits for 64 bits, and chunk data not followed by a line
  // end. Each gets its own connection, which must close without a single byte of reply.
  const char* bad[] = {
      "GET / HTTP/1.1\r\nX: \x02\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n",
      "POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF1\r\n",
      "POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY",
  };
  for (const char* req : bad) {
    int s = connectTo(port);
    ASSERT_GE(s, 0);
    sendAll(s, req);
    std::string got;
    EXPECT_TRUE(waitClosed(s, 10000, &got)) << req;
    EXPECT_EQ(got, "") << req;
    close(s);
  }
}

TEST_F(HttpServer, TwoRequestsInOneBlockAndBodyLessGet) {
  int s = connectTo(port);
  ASSERT_GE(s, 0);
  // The GET's body has no Content-Length: it is read as the start of the next request.
  sendAll(s, "GET /one HTTP/1.1\r\n\r\nGET /two HTTP/1.1\r\n\r\n");
  // Asking for one byte returns after the first read that brings data, which is enough to hold the
  // start of the first reply.
  std::string got = recvSome(s, 1, 60000);
  EXPECT_NE(got.find("uri: /one"), std::string::npos);
  sendAll(s, "\r\n");  // more bytes let the second request through
  got += recvSome(s, 1, 60000);
  EXPECT_NE(got.find("uri: /two"), std::string::npos) << got;
  close(s);
}

// Chunks whose last one arrives in a later block: one chunk event per block, then the request.
std::mutex chunkLock;
// Filled on the polling thread and read by the test, so both sides hold chunkLock.
std::vector<std::string> chunkEvents;

// A chunk event shows the data decoded so far for this request, not just the newest chunk. Setting
// HS_F_CHUNK_DROP asks the server to discard that data, so later events of the same request start
// without it.
void chunkHandler(hs_conn* nc, int ev, void* ev_data) {
  hs_http_msg* hm = static_cast<hs_http_msg*>(ev_data);
  std::lock_guard<std::mutex> g(chunkLock);
  if (ev == HS_EVT_HTTP_CHUNK) {
    chunkEvents.push_back("chunk:" + hsecho::text(hm->body));
    if (hm->body.len >= 6 && memcmp(hm->body.p, "DROPME", 6) == 0) nc->flags |= HS_F_CHUNK_DROP;
  } else if (ev == HS_EVT_HTTP_REQUEST) {
    chunkEvents.push_back("request:" + hsecho::text(hm->body));
    hs_send_printf(nc, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  }
}

TEST(HttpChunks, EventsPerBlockThenRequestAndKeepAlive) {
  ServerThread server;
  hs_conn* ls = server.listen(chunkHandler);
  ASSERT_NE(ls, nullptr);
  server.start();
  int s = connectTo(portOf(ls));
  ASSERT_GE(s, 0);
  auto count = [] {
    std::lock_guard<std::mutex> g(chunkLock);
    return chunkEvents.size();
  };
  // The block completes "hello" and " world" but holds only 2 of the 3 bytes of the last chunk.
  // That gives one event with 11 bytes, and the unfinished chunk stays out of it.
  sendAll(s, "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n3\r\nab");
  // Waiting for the first event makes sure that the rest arrives as a separate block; sent at
  // once, both parts could be read together and give fewer events.
  ASSERT_TRUE(waitFor([&] { return count() == 1; }));
  sendAll(s, "c\r\n0\r\n\r\n");
  // The reply is 40 bytes: 17 for the status line, 19 for Content-Length, 2 for the blank line and
  // 2 for the body, which therefore starts at 38.
  EXPECT_EQ(recvSome(s, 40, 60000).find("ok"), 38u);
  // A handler that drops decoded data gets a request without it; the connection serves on.
  sendAll(s, "POST /d HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nDROPME\r\n");
  // The first request left three events, two chunks and the request, so the fourth is the chunk
  // that gets dropped.
  ASSERT_TRUE(waitFor([&] { return count() == 4; }));
  sendAll(s, "4\r\nkept\r\n0\r\n\r\n");
  EXPECT_NE(recvSome(s, 40, 60000).find("ok"), std::string::npos);
  close(s);
  // The server still runs here. The lock is declared after the server and so is released before
  // the server's destructor waits for the polling thread, which may need it.
  std::lock_guard<std::mutex> g(chunkLock);
  std::vector<std::string> want = {"chunk:hello world", "chunk:hello worldabc", "request:hello worldabc",
                                   "chunk:DROPME",      "chunk:kept",           "request:kept"};
  EXPECT_EQ(chunkEvents, want);
}

// Requests that the server gives up on never reach the program, not even when their connection closes.
std::atomic<int> deliveredRequests{0};
// Counts on the polling thread; the counter is atomic because the test reads it from its own
// thread.
void countRequests(hs_conn*, int ev, void*) {
  if (ev == HS_EVT_HTTP_REQUEST) deliveredRequests++;
}

TEST(HttpRejected, RequestsClosedByTheServerAreNotDelivered) {
  // The polling thread reads this global, so it is set before start(). Restore is declared before
  // the server and thus destroyed after it, so the old value returns once the thread has ended,
  // even when an assertion leaves the test early.
  hs_idle_timeout = 1;
  struct Restore {
    ~Restore() { hs_idle_timeout = HS_IDLE_TIMEOUT; }
  } restore;
  ServerThread server;
  hs_conn* ls = server.listen(countRequests);
  ASSERT_NE(ls, nullptr);
  server.start();
  const char* closedByServer[] = {
      "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",      // bad chunk size
      "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY",  // bad chunk end
      "POST /b HTTP/1.1\r\nContent-Length: 16777200\r\n\r\nabc",           // can never fit
      "POST /b HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",                 // idle time-out
  };
  // The last request is cut short but valid so far, so only the idle time-out of one second ends
  // it; the generous limit leaves room for that.
  for (const char* req : closedByServer) {
    int s = connectTo(portOf(ls));
    ASSERT_GE(s, 0);
    sendAll(s, req);
    EXPECT_TRUE(waitClosed(s, 60000)) << req;
    close(s);
  }
  server.onThread([] {});  // every close of the server has been handled
  EXPECT_EQ(deliveredRequests.load(), 0);
}

// A listener without an event handler (a program that binds none) still parses and upgrades.
TEST(HttpServerWithoutHandler, ParsesAndUpgradesWithNobodyToTell) {
  ServerThread server;
  // With no handler bound, the server has to get through the request, the upgrade and the frame
  // without calling anyone.
  hs_conn* ls = server.listen(nullptr);
  ASSERT_NE(ls, nullptr);
  server.start();
  int s = connectTo(portOf(ls));
  ASSERT_GE(s, 0);
  // The key header alone is enough to start the upgrade here. Its value is only hashed, so a
  // single letter will do.
  sendAll(s, "GET /b HTTP/1.1\r\nSec-WebSocket-Key: k\r\n\r\n");
  std::string got = recvSome(s, 12, 60000);
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 101") << got;
  // A complete text frame: 0x81 is the final-frame bit plus opcode 1, and 0x02 a length of 2 with
  // the mask bit clear, so the payload follows directly.
  const unsigned char frame[] = {0x81, 0x02, 'h', 'i'};
  sendAll(s, std::string(reinterpret_cast<const char*>(frame), sizeof frame));
  bool closed = true;
  // Nobody answers the frame, so silence for half a second with the connection still open is the
  // expected outcome.
  recvSome(s, 100, 500, &closed);
  EXPECT_FALSE(closed);
  server.onThread([] {});  // the poll thread is still alive
  close(s);
}

}  // namespace
