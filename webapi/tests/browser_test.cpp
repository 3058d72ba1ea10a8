// A page in headless Chromium, served from 127.0.0.1, signs through the program with fetch() over
// HTTP and HTTPS, and through the bridge page by window messages answered to its own origin.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "softhsm_token.h"
#include "testsupport/testsupport.h"
#include "webapi_fixture.h"

using webapi_test::Program;

namespace {

// A static file server for the page (python's) on a port the system chooses, killed when the object
// goes.
class PageServer {
 public:
  // Starts the server as a child process and blocks until it has announced its port, so port() is
  // usable as soon as the object exists. If the pipe, the fork or the start fails, the port stays
  // 0, which the tests assert against before they go on.
  explicit PageServer(const std::string& folder) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The child's standard output becomes the pipe the parent reads the announcement from. Its
      // standard error, where http.server logs each request, is discarded.
      dup2(fds[1], 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      // Port 0 lets the system pick a free one. -u turns off Python's buffering; without it the
      // announcement could sit in the child while the parent waits for it.
      execlp("python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
             folder.c_str(), static_cast<char*>(nullptr));
      // Reached only if python3 could not be started. _exit skips the exit handlers and stream
      // buffers copied from the test process, which must not run a second time in the child.
      _exit(127);
    }
    // The parent has to give up its own write end: while it is open, read() below would never see
    // end of file if the child died, and the test would hang.
    close(fds[1]);
    // "Serving HTTP on 127.0.0.1 port <port> ...", once it listens.
    std::string said;
    char c;
    // Reads byte by byte until the " (" that follows the port number, so the number is complete
    // when the loop ends. End of file or a read error leaves the loop too.
    while (said.find(" (") == std::string::npos) {
      if (read(fds[0], &c, 1) != 1) break;
      said += c;
    }
    close(fds[0]);
    size_t at = said.find(" port ");
    // " port " has six characters, so at + 6 is the first digit, and atoi stops at the space after
    // the number: " port 40123 (" gives 40123.
    if (at != std::string::npos) port_ = static_cast<uint16_t>(std::atoi(said.c_str() + at + 6));
  }
  // The guard matters because kill() with -1 would signal every process the user may signal, and
  // with 0 the test's own process group. Waiting after the signal reaps the child, so no zombie is
  // left.
  ~PageServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  uint16_t port() const { return port_; }
  // Without a trailing slash, as browsers write an origin, so the same string serves for the
  // configuration and, with a path appended, for the page's address.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// The Base64 SHA-256 of the certificate's public key in DER form, which is how Chromium's list of
// accepted keys names a key.
std::string spkiHash(const std::string& certPem) {
  auto r = testsupport::runCommand({"sh", "-c",
                                    "openssl x509 -in '" + certPem +
                                        "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst "
                                        "-sha256 -binary | openssl base64 -A"});
  return r.out;
}

// HTTP_BASE and HTTPS_BASE are placeholders the test fills in. The page signs over HTTP, then
// HTTPS, then through the bridge, and adds a line to "out" for each result, which the test finds
// in the dumped document. A bridge message is URL, body and id joined by "#@!"; its answer is
// reply and id. Message 2 is sent half a second after message 1, so that the mechanism is set
// before the signing, and its answer ends the wait.
const char kPage[] = R"(<!doctype html><html><body><pre id="out">running</pre>
<iframe id="bridge" style="display:none"></iframe>
<script>
const out = document.getElementById("out");
const lines = [];
function show(s) { lines.push(s); out.textContent = lines.join("\n"); }
const mech = JSON.stringify({tq_ipSignatureFormat: 1, tq_ipSignHashAlg: 3, tq_ipSignMechanism: 1, tq_ipSaltLen: 0, tq_ipMgf: 0});
const sign = JSON.stringify({tq_ipSignMethodType: 2, tq_ipLogoutAfterSign: 1, tq_ipTbsType: 0, tq_ipTbsHashAlg: 0,
  tq_ipTbs: btoa("text from the page"), tq_ipUsage: "", tq_ipSignerKeyId: "AA01"});
async function call(base, method, body) {
  const r = await fetch(base + "/MirabexWebAPI/" + method, {method: "POST", body: body});
  return r.json();
}
async function viaFetch(name, base) {
  try {
    await call(base, "TQ_SetSignMech", mech);
    const j = await call(base, "TQ_Sign", sign);
    show(name + " " + j.tq_opErrorCode + " " + j.tq_opSignature);
  } catch (e) { show(name + " failed " + e); }
}
function viaBridge(base) {
  return new Promise((resolve) => {
    const frame = document.getElementById("bridge");
    const bridgeOrigin = new URL(base).origin;
    window.addEventListener("message", (e) => {
      if (e.origin !== bridgeOrigin) return;
      const [reply, id] = String(e.data).split("#@!");
      const j = JSON.parse(reply);
      show("bridge " + id + " " + j.tq_opErrorCode + " " + (j.tq_opSignature || ""));
      if (id === "2") resolve();
    });
    frame.onload = () => {
      frame.contentWindow.postMessage(base + "/MirabexWebAPI/TQ_SetSignMech#@!" + mech + "#@!1", bridgeOrigin);
      setTimeout(() => frame.contentWindow.postMessage(base + "/MirabexWebAPI/TQ_Sign#@!" + sign + "#@!2", bridgeOrigin), 500);
    };
    frame.src = base + "/MirabexWebAPI/TQ_BrowserCompatible";
  });
}
(async () => {
  await viaFetch("http", "HTTP_BASE");
  await viaFetch("https", "HTTPS_BASE");
  await viaBridge("HTTP_BASE");
  show("done");
})();
</script></body></html>
)";

}  // namespace

TEST(Browser, PageSignsOverHttpHttpsAndTheBridge) {
  if (!testsupport::fileExists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  testsupport::TempDir www("webapi-www");
  // Started before the program, because the configuration below has to name the page's origin and
  // the port is known only once the server listens.
  PageServer server(www.path());
  ASSERT_NE(server.port(), 0);
  const std::string pageOrigin = server.origin();
  Program p;
  p.config =
      "TQ_HTTP=\"true\"\nTQ_HTTPS=\"true\"\nTQ_ORIGIN=\"true\"\nTQ_ORIGIN_ADDR=\"" + pageOrigin + "\"\n";
  // One line for each core function, its fields separated by tabs. The key ID AA01 has to equal
  // tq_ipSignerKeyId in the page, or the signing request would name a key the core does not list.
  p.fakeScript =
      "getSlotCount\tcount=1\ngetSlotInfo\tlabel=T\tserial=S\ngetCerts\tcerts=cert:A;\tkeyids=AA01;\tpubkeys="
      "P;\n"
      "getTokenPubKeys\tpubkeys=P;\nsign\tsignature=UEFHRVNJRw==\n";
  ASSERT_TRUE(p.start());
  std::string page = kPage;
  auto put = [&](const std::string& from, const std::string& to) {
    // Replaces until no placeholder is left, searching from the start each time, so the new text
    // must not contain the placeholder itself or the loop would not end.
    for (size_t at; (at = page.find(from)) != std::string::npos;) page.replace(at, from.size(), to);
  };
  // The two calls may come in either order: "HTTP_BASE" does not occur inside "HTTPS_BASE", as the
  // S stands before the underscore.
  put("HTTPS_BASE", "https://127.0.0.1:" + std::to_string(p.httpsPort()));
  put("HTTP_BASE", "http://127.0.0.1:" + std::to_string(p.httpPort()));
  testsupport::writeFile(www.file("index.html"), page);

  testsupport::TempDir profile("webapi-chromium");
  // Chromium honours the list of accepted keys only together with --user-data-dir, so the HTTPS
  // part depends on both options. The virtual time budget, 30000 ms, gives the page's timers and
  // requests time to finish before --dump-dom prints the document.
  auto r = testsupport::runCommand(
      {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
       "--disable-background-networking", "--disable-component-update", "--disable-sync",
       "--user-data-dir=" + profile.path(),
       "--ignore-certificate-errors-spki-list=" + spkiHash(p.file("mirabexwebapi_tls_cert.pem")),
       "--virtual-time-budget=30000", "--dump-dom", pageOrigin + "/index.html"});
  // "http 0" cannot match the HTTPS line, which reads "https 0", so each transport is proved by
  // its own line. A failure prints the page and the start of the browser's error output.
  EXPECT_NE(r.out.find("http 0 UEFHRVNJRw=="), std::string::npos) << r.out << r.err.substr(0, 2000);
  EXPECT_NE(r.out.find("https 0 UEFHRVNJRw=="), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("bridge 1 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("bridge 2 0 UEFHRVNJRw=="), std::string::npos) << r.out;
}

// The test page people open to try the API, over the real core library and SoftHSM2, lists the token
// and its certificate (not SoftHSM2's spare slot, which holds no usable token) and signs a text, the
// PIN typed in the signature panel; openssl verifies the signature.
TEST(Browser, TestPageListsTokensAndSignsText) {
  if (!testsupport::fileExists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  // Declared before the program, so it is destroyed after it: the token's files are still there
  // while the program runs.
  webapi_test::SignerToken token;
  PageServer server(std::string(VELMORIN_SOURCE_DIR) + "/webapi/tests/www");
  ASSERT_NE(server.port(), 0);
  const std::string pageOrigin = server.origin();
  Program p("mirabexwebapi_gui", Program::Core::Real);
  // The module allowed here and the module named in the page's address come from the same
  // constant; they have to agree for the page to load it.
  p.config += "TQ_ORIGIN=\"true\"\nTQ_ORIGIN_ADDR=\"" + pageOrigin + "\"\nTQ_CRYPTOKI_ALLOW=\"" +
              testsupport::SoftHsm::kModulePath + "\"\n";
  // Enough for one signature panel: choose the first entry, type the token's PIN and press sign.
  p.dialogScript = std::string("choose 0\npin ") + token.kPin + "\npress sign\n";
  ASSERT_TRUE(p.start());

  testsupport::TempDir profile("webapi-chromium");
  // The address carries the whole job: auto=1, the text, the module and the program's base URL.
  // "from%20the%20page" decodes to the very text that openssl checks further down. Only HTTP is
  // used, so no accepted key is listed.
  auto r = testsupport::runCommand(
      {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
       "--disable-background-networking", "--disable-component-update", "--disable-sync",
       "--user-data-dir=" + profile.path(), "--virtual-time-budget=30000", "--dump-dom",
       pageOrigin + "/index.html?auto=1&text=from%20the%20page&module=" + testsupport::SoftHsm::kModulePath +
           "&api=http://127.0.0.1:" + std::to_string(p.httpPort())});
  EXPECT_NE(r.out.find("TOKEN 0 web token (SoftHSM project, serial "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("CERT 0 A1B2C3D4 Web Signer"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("TOKEN 1"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("no certificates"), std::string::npos) << r.out;
  // Gives the three checks for absent text their weight: a page that stopped early would show no
  // "FAILED" either.
  EXPECT_NE(r.out.find("DONE"), std::string::npos) << r.out;
  const size_t at = r.out.find("SIGNATURE ");
  // Has to stop the test here, since the offsets below would be computed from npos.
  ASSERT_NE(at, std::string::npos) << r.out;
  // "SIGNATURE " has ten characters. With the word at 100 and the line's end at 190, 190 - 100 -
  // 10 leaves 80 characters of Base64.
  const std::string sig = r.out.substr(at + 10, r.out.find('\n', at) - at - 10);
  // Written without a final newline: the file must hold exactly the bytes that were signed, or the
  // verification fails.
  testsupport::writeFile(token.hsm.dir().file("text"), "from the page");
  testsupport::writeFile(token.hsm.dir().file("sig"),
                         testsupport::runCommand({"openssl", "base64", "-d", "-A"}, sig).out);
  auto v = testsupport::runCommand({"openssl", "dgst", "-sha256", "-verify", token.pubPem, "-signature",
                                    token.hsm.dir().file("sig"), token.hsm.dir().file("text")});
  // openssl exits with 0 only if the signature fits the text and the public key, so this one check
  // covers the whole path from page to token.
  EXPECT_EQ(v.exitCode, 0) << v.describe() << sig;
}

// Page A keeps a login; page B, in the browser, has the bridge send requests that name A as their
// sender in the URL B gives it (a member of its own, or one the bridge's member would follow after a
// fragment): the bridge names B whatever the URL says, so B meets the panel, and nothing is signed.
TEST(Browser, APageBehindTheBridgeCannotNameAnotherAsItsSender) {
  if (!testsupport::fileExists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  testsupport::TempDir www("webapi-www");
  PageServer server(www.path());
  ASSERT_NE(server.port(), 0);
  Program p;
  p.config += "TQ_KEEP_SESSION=\"true\"\n";
  p.fakeScript =
      "getSlotCount\tcount=1\ngetSlotInfo\tlabel=T\tserial=S\ngetCerts\tcerts=cert:A;\tkeyids=AA01;\tpubkeys="
      "P;\ngetTokenPubKeys\tpubkeys=P;\ngetTokenSessionInfo\tstate=3\nsign\tsignature=UEFHRVNJRw==\n";
  // A's panel signs; each of B's is closed.
  p.dialogScript =
      "choose-data 0\npin 12345678\npress sign\npress close\nanswer yes\npress close\nanswer yes\n"
      "press close\nanswer yes\n";
  ASSERT_TRUE(p.start());
  const std::string mech =
      R"({"tq_ipSignatureFormat": 1, "tq_ipSignHashAlg": 3, "tq_ipSignMechanism": 1, "tq_ipSaltLen": 0, "tq_ipMgf": 0})";
  const std::string sign =
      R"({"tq_ipSignMethodType": 1, "tq_ipLogoutAfterSign": 0, "tq_ipTbsType": 0, "tq_ipTbsHashAlg": 0, "tq_ipTbs": "aGVsbG8=", "tq_ipUsage": "", "tq_ipSignerKeyId": "AA01"})";
  // A is never opened in the browser; the test sends its requests itself and gives the Origin
  // header a page there would send.
  const std::vector<std::string> a = {"Origin: https://a.example"};
  ASSERT_EQ(p.post("TQ_SetSignMech", mech, a).json()["tq_opErrorCode"], 0);
  // This signing must succeed with tq_ipLogoutAfterSign at 0: it leaves the kept login without
  // which B's requests below would prove nothing.
  ASSERT_EQ(p.post("TQ_Sign", sign, a).json()["tq_opErrorCode"], 0);

  const std::string base = "http://127.0.0.1:" + std::to_string(p.httpPort()) + "/MirabexWebAPI/";
  const std::string named = "tq_sender=https%3A%2F%2Fa.example";
  // Each signing request follows the answer to its own TQ_SetSignMech (id "m"), and the next round
  // starts only after the signing was answered, so the panels open one at a time in the script's
  // order. The second URL ends in "#", which puts whatever is appended into the fragment. The
  // third has a raw tab inside a member name; URL parsing drops raw tabs, which leaves tq_sender,
  // while the encoded %09 stays.
  std::string page = R"(<!doctype html><html><body><pre id="out">running</pre>
<iframe id="bridge" style="display:none"></iframe>
<script>
const lines = [];
function show(s) { lines.push(s); document.getElementById("out").textContent = lines.join("\n"); }
const urls = [BASE + "TQ_Sign?" + NAMED, BASE + "TQ_Sign?" + NAMED + "#", BASE + "TQ_Sign?t%09q_sender=x&t	q_sender=https%3A%2F%2Fa.example"];
const frame = document.getElementById("bridge");
const bridgeOrigin = new URL(BASE).origin;
let next = 0;
function ask() {
  if (next === urls.length) { show("done"); return; }
  frame.contentWindow.postMessage(BASE + "TQ_SetSignMech#@!" + MECH + "#@!m", bridgeOrigin);
}
window.addEventListener("message", (e) => {
  if (e.origin !== bridgeOrigin) return;
  const parts = String(e.data).split("#@!");
  if (parts[1] === "m") {
    const id = next++;
    frame.contentWindow.postMessage(urls[id] + "#@!" + SIGN + "#@!" + id, bridgeOrigin);
    return;
  }
  const j = JSON.parse(parts[0]);
  show("sent " + parts[1] + " " + j.tq_opErrorCode + " [" + (j.tq_opSignature || "") + "]");
  ask();
});
frame.onload = ask;
frame.src = BASE + "TQ_BrowserCompatible";
</script></body></html>
)";
  auto put = [&](const std::string& from, const std::string& to) {
    for (size_t at; (at = page.find(from)) != std::string::npos;) page.replace(at, from.size(), to);
  };
  // BASE and NAMED become double-quoted script strings; the two JSON texts need single quotes
  // because they contain double ones. Matching is case sensitive, so MECH leaves the method name
  // TQ_SetSignMech alone.
  put("BASE", "\"" + base + "\"");
  put("NAMED", "\"" + named + "\"");
  put("MECH", "'" + mech + "'");
  put("SIGN", "'" + sign + "'");
  testsupport::writeFile(www.file("index.html"), page);
  testsupport::TempDir profile("webapi-chromium");
  auto r = testsupport::runCommand({"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                    "--disable-quic", "--no-first-run", "--disable-background-networking",
                                    "--disable-component-update", "--disable-sync",
                                    "--user-data-dir=" + profile.path(), "--virtual-time-budget=30000",
                                    "--dump-dom", server.origin() + "/index.html"});
  ASSERT_NE(r.out.find("done"), std::string::npos) << r.out << r.err.substr(0, 2000);
  // The brackets make an empty signature visible: "sent 0 2016 []" matches only if the code is
  // 2016 and nothing stands between them.
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(r.out.find("sent " + std::to_string(i) + " 2016 []"), std::string::npos) << i << "\n" << r.out;
  // B's requests were B's: three panels besides A's, each closed.
  const std::string t = "\n" + p.dialogTranscript();
  size_t panels = 0;
  // Counts the lines that begin with "open ". The newline put before the transcript lets its first
  // line count as well.
  for (size_t at = t.find("\nopen "); at != std::string::npos; at = t.find("\nopen ", at + 1)) ++panels;
  // One panel for A and one for each of B's three URLs. A smaller number would mean that a request
  // of B's was handled without asking the user.
  EXPECT_EQ(panels, 4u) << p.dialogTranscript();
}
