// The device end of the device folder: publish, serve connections, unpublish.
#include "simdev/device.h"

#include <plat/devicefolder.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// mkdtemp fills in the X's of tmpl in place and creates the directory, so tests running side by
// side never share a folder. Each test declares it before its devices, so it is destroyed after
// them. Removal reports through ec because an exception must not leave a destructor.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/simdev-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Gives a descriptor the caller closes, or -1. SOCK_SEQPACKET keeps message boundaries, which the
// size checks on recv below rely on.
int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and the copy stops one byte short, so the path stays NUL-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

TEST(SimDevice, PublishServeAndUnpublish) {
  TempDir dir;
  std::string folder = dir.path + "/nested/devices";  // created on publish
  std::atomic<int> closed{0};
  std::atomic<int> peer{0};
  simdev::Device dev(
      folder, "dev1", {{"kind", "hid"}, {"serial", "line\nbreak"}},
      [&](simdev::Connection& c, const simdev::Bytes& p) {
        peer = c.peerPid();
        simdev::Bytes echo = p;
        // The reply is one byte longer than the request: 70000 bytes come back as 70001, and 1
        // byte as 2.
        echo.push_back(static_cast<uint8_t>(c.id()));
        c.send(echo);
      },
      [&](simdev::Connection&) { ++closed; });
  dev.publish();
  std::ifstream in(folder + "/dev1.dev");
  std::stringstream text;
  text << in.rdbuf();
  // A line break inside a value would start a new entry, so it is expected as a space.
  EXPECT_EQ(text.str(), "kind=hid\nserial=line break\nsocket=dev1.sock\n");

  int a = connectTo(dev.socketPath()), b = connectTo(dev.socketPath());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // One packet is one message, whatever its size.
  simdev::Bytes big(70000, 0x5A);
  ASSERT_EQ(::send(a, big.data(), big.size(), 0), static_cast<ssize_t>(big.size()));
  std::vector<uint8_t> buf(plat::devfolder::kMaxPacket);
  ASSERT_EQ(::recv(a, buf.data(), buf.size(), 0), static_cast<ssize_t>(big.size() + 1));
  uint8_t one = 7;
  ASSERT_EQ(::send(b, &one, 1, 0), 1);
  ASSERT_EQ(::recv(b, buf.data(), buf.size(), 0), 2);
  EXPECT_NE(buf[1], 0) << "connection id";
  // Both ends of the connection live in this process, so the peer is the test itself.
  EXPECT_EQ(peer, ::getpid());

  ::close(a);
  dev.unpublish();
  // Read at once, with no waiting: both close callbacks have to be done when unpublish returns,
  // for a, closed by the client, and for b, still open.
  EXPECT_EQ(closed, 2);
  EXPECT_FALSE(exists(folder + "/dev1.dev"));
  EXPECT_FALSE(exists(folder + "/dev1.sock"));
  EXPECT_EQ(::recv(b, buf.data(), buf.size(), 0), 0) << "the device went away";
  ::close(b);

  dev.publish();
  EXPECT_TRUE(exists(folder + "/dev1.dev"));
  int c = connectTo(dev.socketPath());
  EXPECT_GE(c, 0);
  ::close(c);
}

// A second device under an id that a live device serves is refused and leaves the first one served; a
// socket that nobody serves (an earlier run that was killed) is taken over.
TEST(SimDevice, AnIdServedAlreadyIsRefusedAndAStaleSocketReplaced) {
  TempDir dir;
  const auto echo = [](simdev::Connection& c, const simdev::Bytes& p) { c.send(p); };
  simdev::Device first(dir.path, "t1", {{"label", "first"}}, echo, nullptr);
  first.publish();
  simdev::Device second(dir.path, "t1", {{"label", "second"}}, echo, nullptr);
  // Caught by hand instead of with EXPECT_THROW, so that the message can be checked too.
  try {
    second.publish();
    FAIL() << "a served id was taken over";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(first.socketPath() + " is served by a running process (pid " +
                                         std::to_string(::getpid()) + ")"),
              std::string::npos)
        << e.what();
  }
  std::ifstream in(dir.path + "/t1.dev");
  std::stringstream text;
  text << in.rdbuf();
  // rfind from position 0 can match only at the start, so this is a prefix test: the refused
  // publish must not have rewritten the first device's file.
  EXPECT_EQ(text.str().rfind("label=first\n", 0), 0u) << text.str();
  int fd = connectTo(first.socketPath());
  ASSERT_GE(fd, 0);
  uint8_t one = 1;
  ASSERT_EQ(::send(fd, &one, 1, 0), 1);
  EXPECT_EQ(::recv(fd, &one, 1, 0), 1) << "the first device still answers";
  ::close(fd);
  // Both devices share one socket path, and the bind below fails with EADDRINUSE while that path
  // exists.
  first.unpublish();

  // A socket bound and left behind by a process that ended.
  int stale = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, second.socketPath().c_str(), sizeof(addr.sun_path) - 1);
  // bind creates the socket file and close does not remove it, so the path remains with nobody
  // listening.
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(stale);
  ASSERT_TRUE(exists(second.socketPath()));
  EXPECT_NO_THROW(second.publish());
  fd = connectTo(second.socketPath());
  EXPECT_GE(fd, 0);
  ::close(fd);
  second.unpublish();

  // The temporary stream closes at the end of the statement, leaving a regular file where the
  // socket would go.
  std::ofstream(second.socketPath()) << "a file of the user's";
  EXPECT_THROW(second.publish(), std::runtime_error);
  EXPECT_TRUE(exists(second.socketPath())) << "a file that is no socket is left alone";
}

}  // namespace
