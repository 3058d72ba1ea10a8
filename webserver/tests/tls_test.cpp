/*
 * Runs an HTTPS echo server on a loopback port and drives it with curl, openssl s_client and raw
 * sockets, then checks how TLS setup answers bad PEM texts. The fixture writes a certificate pair,
 * attaches it to the listener and then starts the server thread. The handler runs there and passes
 * what it saw at accept back to the tests through two atomics.
 */
#include "hs_echo.h"
#include "hs_test_support.h"

using namespace hstest;

namespace {

// Shared by the whole process and not reset between tests, so a test must compare against a value
// it read earlier or use a lower bound.
std::atomic<int> acceptCount{0};
std::atomic<int> acceptPort{0};

void tlsHandler(hs_conn* nc, int ev, void* ev_data) {
  if (ev == HS_EVT_ACCEPT) {
    acceptCount++;
    acceptPort = ntohs(static_cast<struct sockaddr_in*>(ev_data)->sin_port);
  }
  hsecho::handler(nc, ev, ev_data);
}

class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    files = makeCert(dir);
    cert = readFile(files.cert);
    key = readFile(files.key);
    ASSERT_NE(cert.find("BEGIN CERTIFICATE"), std::string::npos);
    // The PKCS#1 header matters: TlsSetup below shows hs_use_tls refusing a key under the PKCS#8
    // header.
    ASSERT_NE(key.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    ls = server.listen(tlsHandler);
    ASSERT_NE(ls, nullptr);
    // A null return means success, otherwise the result is an error text. TLS is set before
    // server.start() so that the first connection already meets it.
    ASSERT_EQ(hs_use_tls(ls, cert.data(), cert.size(), key.data(), key.size()), nullptr);
    port = portOf(ls);
    url = "https://127.0.0.1:" + std::to_string(port);
    server.start();
  }
  // Members are destroyed in reverse order, so server goes before the PEM strings and the
  // directory.
  TempDir dir;
  CertFiles files;
  std::string cert, key;
  ServerThread server;
  hs_conn* ls = nullptr;
  uint16_t port = 0;
  std::string url;
};

TEST_F(TlsServer, CurlOverHttpsWithKeepAlive) {
  CommandResult r =
      run("curl -sk -H 'X-A: b' --data-binary 'secret body' '" + url + "/p?q=1' '" + url + "/second' 2>&1");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("uri: /p\nquery: q=1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("header: X-A: b\n"), std::string::npos);
  EXPECT_NE(r.out.find("body: secret body\n"), std::string::npos);
  // If the first search fails, a + 1 wraps to 0 and the second fails too, so checking b covers
  // both. Equal "conn: " lines mean both URLs used one connection.
  size_t a = r.out.find("conn: "), b = r.out.find("conn: ", a + 1);
  ASSERT_NE(b, std::string::npos);
  EXPECT_EQ(r.out.substr(a, r.out.find('\n', a) - a), r.out.substr(b, r.out.find('\n', b) - b));
  // The accept event came after the handshake, carrying the local address.
  EXPECT_GE(acceptCount.load(), 1);
  EXPECT_EQ(acceptPort.load(), port);
}

TEST_F(TlsServer, LargeReplyAndUploadOverTls) {
  std::string data(2 * 1024 * 1024 + 17, 'x');
  // The cast keeps the low byte, and 4093 leaves 253 modulo 256, so the marks run 0x00, 0xFD, 0xFA
  // and misplaced blocks show up.
  for (size_t i = 0; i < data.size(); i += 4093) data[i] = static_cast<char>(i);
  writeFile(dir.file("in.bin"), data);
  CommandResult r = run("curl -sk -H 'Transfer-Encoding: chunked' --data-binary @" + dir.file("in.bin") +
                        " -o " + dir.file("out.bin") + " '" + url + "/body' 2>&1");
  ASSERT_EQ(r.code, 0) << r.out;
  // Comparing inside EXPECT_TRUE keeps two megabytes out of the failure output.
  EXPECT_TRUE(readFile(dir.file("out.bin")) == data);
}

TEST_F(TlsServer, Tls12AcceptedAndTls11Refused) {
  std::string o = OPENSSL_BIN;
  std::string connect = " s_client -connect 127.0.0.1:" + std::to_string(port) + " -servername 127.0.0.1";
  // The piped echo ends s_client's input so that it exits, and the pipeline's status is that of
  // s_client.
  CommandResult r = run("echo | " + o + connect + " -tls1_2 2>&1");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("TLSv1.2"), std::string::npos) << r.out;
  // Security level 0 lets the client really offer TLS 1.1: the refusal must come from the server.
  r = run("echo | " + o + connect + " -tls1_1 -cipher DEFAULT@SECLEVEL=0 2>&1");
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("alert protocol version"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Cipher is (NONE)"), std::string::npos) << r.out;
}

TEST_F(TlsServer, PlainHttpToTlsPortIsClosedWithoutReply) {
  int s = connectTo(port);
  ASSERT_GE(s, 0);
  sendAll(s, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got;
  EXPECT_TRUE(waitClosed(s, 10000, &got));
  // Other bytes, such as a TLS alert, are tolerated before the close; an HTTP reply is not.
  EXPECT_EQ(got.find("HTTP/"), std::string::npos);
  close(s);
}

TEST_F(TlsServer, SilentClientRaisesNoAccept) {
  int before = acceptCount.load();
  int s = connectTo(port);
  ASSERT_GE(s, 0);
  // Starts as true so that the check fails unless recvSome reports the connection open.
  bool closed = true;
  recvSome(s, 1, 500, &closed);
  EXPECT_FALSE(closed);
  EXPECT_EQ(acceptCount.load(), before);
  close(s);
}

TEST(TlsSetup, BadCertificateOrKeyTexts) {
  TempDir dir;
  CertFiles f = makeCert(dir);
  std::string cert = readFile(f.cert), key = readFile(f.key), key8 = readFile(f.pkcs8Key);
  ASSERT_NE(key8.find("BEGIN PRIVATE KEY"), std::string::npos);
  hs_manager m;
  hs_manager_init(&m);
  hs_conn* ls = hs_open_listener("127.0.0.1:0", &m);
  ASSERT_NE(ls, nullptr);
  // Valid PEM markers around an undecodable body, so finding the markers is not enough to pass.
  std::string garbage = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  EXPECT_STREQ(hs_use_tls(ls, garbage.data(), garbage.size(), key.data(), key.size()), "Invalid ssl cert");
  EXPECT_STREQ(hs_use_tls(ls, cert.data(), cert.size(), key8.data(), key8.size()), "Invalid ssl cert");
  EXPECT_STREQ(hs_use_tls(ls, cert.data(), cert.size(), nullptr, 0), "Invalid ssl cert");
  EXPECT_STREQ(hs_use_tls(ls, key.data(), key.size(), key.data(), key.size()), "Invalid ssl cert");
  // The four refusals above must leave the listener able to take a good pair.
  EXPECT_EQ(hs_use_tls(ls, cert.data(), cert.size(), key.data(), key.size()), nullptr);
  EXPECT_EQ(hs_use_tls(ls, cert.data(), cert.size(), key.data(), key.size()), nullptr);  // replaced
  hs_manager_free(&m);
}

}  // namespace
