// Interface classes in the device folder, input flushing and SCSI answers that come too late.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plat/device.h"
#include "plat/devicefolder.h"

namespace {

namespace df = plat::devfolder;

class DeviceClassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/devclassXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("VELMORIN_DEVICE_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!system(cmd.c_str());
  }
  // Writes just a description and no socket, which is enough for listing devices but not for
  // talking to one.
  void describe(const std::string& id, const std::string& lines) {
    std::ofstream(dir_ + "/" + id + df::kDescriptionSuffix) << lines;
  }
  std::string dir_;
};

TEST_F(DeviceClassTest, InterfacesAreListedByClass) {
  describe("a", "kind=hid\npath=\\\\?\\hid#vid_1&pid_2#1#{4d1e55b2-f16f-11cf-88cb-001111000030}\n");
  describe("b", "kind=disk\npath=\\\\?\\usbstor#disk#2#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}\ndrive=E\n");
  // This one says kind=disk although its class is the CD-ROM one, so the checks below show that
  // the class decides and not the kind. The class line is in capitals while the path is in lower
  // case.
  describe("c",
           "kind=disk\npath=\\\\?\\usbstor#cdrom#3#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}\ndrive=R\n"
           "class={53F56308-B6BF-11D0-94F2-00A0C91EFB8B}\n");

  auto cdroms = plat::enumerateInterfaces(plat::kCdromInterfaceClass);
  ASSERT_EQ(cdroms.size(), 1u);
  EXPECT_NE(cdroms[0].find("#cdrom#"), std::string::npos);
  EXPECT_EQ(plat::enumerateInterfaces("{4D1E55B2-F16F-11CF-88CB-001111000030}").size(), 1u);
  // A CD-ROM is no disk-class interface and no removable drive.
  ASSERT_EQ(plat::enumerateDiskInterfaces().size(), 1u);
  EXPECT_NE(plat::enumerateDiskInterfaces()[0].path.find("#disk#"), std::string::npos);
  // Bit 0 stands for drive A: E gives bit 4 (0x10), and R in the next check gives bit 17
  // (0x20000).
  EXPECT_EQ(plat::removableDriveMask(), 1u << ('E' - 'A'));
  EXPECT_EQ(plat::cdromDriveMask(), 1u << ('R' - 'A'));
}

// A device end that sends two input reports for each output report, answers get-feature at once,
// and holds back the answer to a SCSI request whose first CDB byte is 1 until released.
class Peer {
 public:
  // The socket is listening before the description appears, so a client that finds the device can
  // connect at once.
  explicit Peer(const std::string& dir) {
    std::string sock = dir + "/p.sock";
    listen_ = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_, 4);
    std::ofstream(dir + "/p.dev") << "kind=hid\npath=\\\\?\\hid#p\ninput_report=3\noutput_report=3\n";
    thread_ = std::thread([this] { serve(); });
  }
  // Releasing first frees a serve() that is waiting to answer. The join then needs the client to
  // have connected and closed its end, since that is what ends the loop; in the test, dev is
  // declared after peer and is therefore destroyed before it.
  ~Peer() {
    release();
    thread_.join();
    close(listen_);
  }
  // The flag stays set, so SCSI requests that arrive after this are answered without waiting.
  void release() {
    std::lock_guard<std::mutex> g(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  // Serves a single connection, one packet at a time. SOCK_SEQPACKET keeps message boundaries, so
  // each recv yields one whole request, and a held-back SCSI answer also delays whatever is queued
  // behind it.
  void serve() {
    int c = accept(listen_, nullptr, nullptr);
    std::vector<uint8_t> in(4096);
    for (;;) {
      ssize_t n = recv(c, in.data(), in.size(), 0);
      if (n <= 0) break;
      if (in[0] == df::kPktOutputReport) {
        reply(c, {df::kPktInputReport, 0, 'A', 0});
        reply(c, {df::kPktInputReport, 0, 'B', 0});
      } else if (in[0] == df::kPktGetFeature) {
        reply(c, {df::kPktFeature, 0, 'F', 0});
      } else if (in[0] == df::kPktScsi) {
        uint8_t first = in[3];
        if (first == 1) {
          std::unique_lock<std::mutex> lk(m_);
          cv_.wait(lk, [&] { return released_; });
        }
        // The zero in third place is the sense length, so the byte after it is the reply's data:
        // the request's own first CDB byte, which tells the answers apart.
        reply(c, {df::kPktScsiReply, 0, 0, first});
      }
    }
    close(c);
  }
  static void reply(int c, std::vector<uint8_t> p) { send(c, p.data(), p.size(), MSG_NOSIGNAL); }

  int listen_ = -1;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST_F(DeviceClassTest, FlushDropsUnreadInputAndLateAnswersAreNotTakenForNewOnes) {
  Peer peer(dir_);
  auto dev = plat::openDevice("\\\\?\\hid#p", plat::DeviceAccess::ReadWrite);
  ASSERT_TRUE(dev);

  uint8_t out[3] = {0, 1, 2};
  ASSERT_TRUE(dev->writeReport(out, sizeof out));
  std::vector<uint8_t> report;
  ASSERT_EQ(dev->readReport(report, 5000), plat::ReadStatus::Ok);
  EXPECT_EQ(report[1], 'A');
  // The feature answer comes after report B, which is then waiting unread.
  std::vector<uint8_t> feature;
  ASSERT_TRUE(dev->getFeature(0, 3, feature));
  ASSERT_TRUE(dev->flushInput());
  // Report B had already arrived, so without the flush this read would return it and not time out.
  EXPECT_EQ(dev->readReport(report, 50), plat::ReadStatus::Timeout);

  uint8_t slow[1] = {1}, fast[1] = {2};
  plat::ScsiResult r;
  // The peer holds back the answer to a CDB starting with 1, so this call gives up while its
  // answer is still owed.
  EXPECT_FALSE(dev->scsiWithin(plat::ScsiDirection::In, slow, 1, 1, nullptr, 0, 50, r));
  // The owed answer, carrying 1, now goes out ahead of the one to the next request. Taking the
  // first reply that arrives would give 1 below; the expected 2 proves that the stale one was
  // passed over.
  peer.release();
  ASSERT_TRUE(dev->scsiWithin(plat::ScsiDirection::In, fast, 1, 1, nullptr, 0, 5000, r));
  ASSERT_EQ(r.data.size(), 1u);
  EXPECT_EQ(r.data[0], 2);
}

}  // namespace
