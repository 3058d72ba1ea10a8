// Protected mode: the CD-ROM token through the proxy pipe, the pipe client's bounds, and what happens
// when nobody serves the pipe.
#include <plat/pipe.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <tuple>

#include "fake_proxy.h"
#include "fixture.h"
#include "hiddev/device_winhid.h"
#include "hiddev/device_winrpc.h"
#include "hiddev/device_winscsi.h"
#include "hiddev/protected_mode.h"
#include "hiddev/proxy_pipe.h"

namespace {

using namespace hiddev;
using namespace hidtest;
using hidsim::Transport;
namespace pp = proxypipe;

class ProxyPipe : public DeviceFolderTest {
 protected:
  void SetUp() override {
    DeviceFolderTest::SetUp();
    pipes_ = dir_.makeDir("pipes");
    ::chmod(pipes_.c_str(), 0700);
    setenv("VELMORIN_PIPE_DIR", pipes_.c_str(), 1);
    setenv("VELMORIN_SYSTEM_DIR", HID_IEFRAME_DIR, 1);
    forget_protected_mode();
  }
  void TearDown() override {
    DeviceFolderTest::TearDown();
    unsetenv("VELMORIN_SYSTEM_DIR");
    forget_protected_mode();
  }

  // A manager of the test's own: the process's one keeps its protected-mode flag for good.
  device_base* withPath(const std::string& path) {
    for (auto& d : manager_.devices())
      if (d->path() == path) return d.get();
    return nullptr;
  }

  std::string pipes_;
  device_manager manager_;
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(ProxyPipe, ProtectedModeReachesTheDiskTokenThroughTheService) {
  const std::string cdrom = lower(attach(Transport::Cdrom, "cd"));
  const std::string hid = attach(Transport::Report65, "hid");
  fake_proxy_service service;
  ASSERT_TRUE(service.start());

  ASSERT_EQ(manager_.refresh(kAllKinds), 2);
  EXPECT_EQ(manager_.protected_mode(), 1);
  auto* rpc = dynamic_cast<device_winrpc*>(withPath(cdrom));
  ASSERT_NE(rpc, nullptr);
  ASSERT_NE(dynamic_cast<device_winhid_hs*>(withPath(hid)), nullptr);  // HID tokens stay direct

  ASSERT_EQ(rpc->open(), 0);
  EXPECT_GT(rpc->remote_handle(), 0);
  EXPECT_EQ(rpc->check_presence(), 0);
  for (size_t n : {3, 600, 2000}) {
    Bytes request = apdu(n), reply(pp::kStandardData);
    size_t length = reply.size();
    ASSERT_EQ(rpc->transact(request.data(), request.size(), reply.data(), &length), 0) << n;
    reply.resize(length);
    EXPECT_EQ(reply, echoed(request));
  }
  // Send and receive separately, and a reply that does not fit the caller's buffer.
  Bytes request = apdu(40), reply(100);
  size_t length = reply.size();
  ASSERT_EQ(rpc->send(request.data(), request.size()), 0);
  ASSERT_EQ(rpc->receive(reply.data(), &length), 0);
  reply.resize(length);
  EXPECT_EQ(reply.size(), 42u);
  EXPECT_EQ(reply, echoed(request));
  length = 10;
  EXPECT_NE(rpc->transact(request.data(), request.size(), reply.data(), &length), 0);
  EXPECT_EQ(sim_->requests("cd").size(), 5u);

  EXPECT_EQ(rpc->close(), 0);
  EXPECT_EQ(rpc->remote_handle(), -1);
}

TEST_F(ProxyPipe, WithoutTheServiceNothingIsFoundAndEveryCallFails) {
  const std::string cdrom = lower(attach(Transport::Cdrom, "cd"));
  attach(Transport::Report65, "hid");
  EXPECT_EQ(manager_.refresh(kAllKinds), 1);  // the HID token only
  EXPECT_EQ(manager_.protected_mode(), 1);

  device_winrpc rpc(cdrom);
  Bytes data = apdu(10), buffer(100);
  size_t length = buffer.size();
  const uint8_t header[9] = {0x12};
  EXPECT_EQ(rpc.open(), 1);
  EXPECT_EQ(rpc.send(data.data(), data.size()), 1);
  EXPECT_EQ(rpc.receive(buffer.data(), &length), 1);
  EXPECT_EQ(rpc.transact(data.data(), data.size(), buffer.data(), &length), 1);
  EXPECT_EQ(rpc.send_with_header(header, sizeof header, data.data(), data.size()), 1);
  EXPECT_EQ(rpc.receive_with_header(header, sizeof header, buffer.data(), &length), 1);
  EXPECT_EQ(rpc.check_presence(), 1);
}

TEST_F(ProxyPipe, OutsideProtectedModeTheDiskIsReachedDirectly) {
  setenv("VELMORIN_SYSTEM_DIR", dir_.path().c_str(), 1);  // no ieframe here
  forget_protected_mode();
  const std::string cdrom = lower(attach(Transport::Cdrom, "cd"));
  ASSERT_EQ(manager_.refresh(kAllKinds), 1);
  EXPECT_EQ(manager_.protected_mode(), 0);
  EXPECT_NE(dynamic_cast<device_winscsi*>(withPath(cdrom)), nullptr);
}

// A pipe server that answers every request with a prepared answer.
class RawService {
 public:
  explicit RawService(std::function<void(std::vector<uint8_t>&)> edit) {
    server_.start(pp::kPipeName, [edit](const std::vector<uint8_t>& request) {
      std::vector<uint8_t> a = request;
      edit(a);
      return a;
    });
  }

 private:
  plat::PipeServer server_;
};

TEST_F(ProxyPipe, AnswersAreBoundedByTheirBuffers) {
  // Discover: the announced count, at most 8 rows, only rows that arrived.
  for (auto [announced, sentRows, want] : {std::tuple{3, 3, 3}, {20, 20, 8}, {5, 2, 2}, {-1, 0, 0}}) {
    RawService service([announced = announced, sentRows = sentRows](std::vector<uint8_t>& a) {
      pp::put32(a.data() + pp::kResultAt, static_cast<uint32_t>(announced));
      // Rows past the eighth do not fit the form; fewer rows than announced make a shorter answer.
      size_t rows = std::min<size_t>(static_cast<size_t>(sentRows), pp::kRowsMax);
      for (size_t i = 0; i < rows; ++i)
        pp::put_text(a, pp::kRowsAt + i * pp::kRowSize, "\\\\?\\usbstor#cdrom#" + std::to_string(i), 255);
      if (rows < pp::kRowsMax) a.resize(pp::kRowsAt + rows * pp::kRowSize);
    });
    std::vector<std::string> rows;
    EXPECT_EQ(winrpc_discover_paths("tovelin", rows), want) << announced << " " << sentRows;
    if (want > 0) {
      EXPECT_EQ(rows.back(), "\\\\?\\usbstor#cdrom#" + std::to_string(want - 1));
    }
  }

  // Data: a length past the form, past what arrived, or past the caller's buffer.
  for (auto [announced, cut, capacity, want] : {std::tuple<size_t, size_t, size_t, int>{10, 0, 100, 0},
                                                {2073, 0, 4000, 1},
                                                {10, 30, 100, 1},
                                                {10, 0, 9, 1}}) {
    RawService service([announced = announced, cut = cut](std::vector<uint8_t>& a) {
      pp::put32(a.data() + pp::kResultAt, 0);
      pp::put32(a.data() + pp::kLengthAt, static_cast<uint32_t>(announced));
      if (cut) a.resize(cut);
    });
    device_winrpc rpc("\\\\?\\usbstor#cdrom#0");
    Bytes request = apdu(5), reply(capacity);
    size_t length = reply.size();
    EXPECT_EQ(rpc.transact(request.data(), request.size(), reply.data(), &length), want) << announced;
  }

  // A request larger than the form holds is not sent.
  RawService service([](std::vector<uint8_t>&) {});
  device_winrpc rpc("x");
  Bytes big = apdu(pp::kStandardData + 1);
  EXPECT_EQ(rpc.send(big.data(), big.size()), 1);
}

// The service as a program: its usage on request, and a start-up failure that says what to do.
TEST_F(ProxyPipe, TheServiceProgramHelpsAndNamesAMissingPipeFolder) {
  const std::string program = std::string(VELMORIN_BIN_DIR) + "/hid-proxy-service";
  const std::string empty = dir_.makeDir("empty"), missing = dir_.path() + "/no-pipes";
  auto r = testsupport::runCommand({program, "--help"}, "",
                                   {{"VELMORIN_PIPE_DIR", empty}, {"VELMORIN_DEVICE_DIR", empty}});
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_EQ(r.out.rfind("usage: hid-proxy-service", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("VELMORIN_PIPE_DIR"), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::is_empty(empty));  // no socket made

  r = testsupport::runCommand({program}, "quit\n", {{"VELMORIN_PIPE_DIR", missing}});
  EXPECT_EQ(r.exitCode, 1) << r.describe();
  EXPECT_EQ(r.err, "hid-proxy-service: the pipe folder " + missing +
                       " does not exist: create it, or name an existing one in VELMORIN_PIPE_DIR\n");

  r = testsupport::runCommand({program}, "quit\n", {{"VELMORIN_PIPE_DIR", pipes_}});
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_EQ(r.out, "ready " + plat::pipeSocketPath(pp::kPipeName) + "\n");
}

}  // namespace
