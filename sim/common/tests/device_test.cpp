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

int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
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
        echo.push_back(static_cast<uint8_t>(c.id()));
        c.send(echo);
      },
      [&](simdev::Connection&) { ++closed; });
  dev.publish();
  std::ifstream in(folder + "/dev1.dev");
  std::stringstream text;
  text << in.rdbuf();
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
  EXPECT_EQ(peer, ::getpid());

  ::close(a);
  dev.unpublish();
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

}  // namespace
