/*
 * Drives the device calls against a pretend device end living in the same process. hid() and
 * disk() publish a description in a temporary folder and serve a Unix socket beside it; openDevice
 * finds the description and connects, and a thread for each connection answers the packets. The
 * watcher tests add and remove these device ends, and even the folder itself, and check the events
 * that follow. The folder is named by an environment variable that must be set before the calls
 * under test.
 */
#include "plat/device.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plat/devicefolder.h"
#include "plat/settings.h"

namespace {

namespace df = plat::devfolder;

// A minimal device end of the folder protocol: echoes HID output reports back as input reports,
// keeps the last block written and returns it to block reads and SCSI data-in commands.
class Peer {
 public:
  // The order matters: the socket listens first, then the description is written under a temporary
  // name and renamed into place. A reader thus sees either no device or a complete one that
  // already accepts connections.
  Peer(const std::string& folder, const std::string& id, const std::string& description)
      : folder_(folder), id_(id) {
    std::string sock = folder + "/" + id + df::kSocketSuffix;
    listen_ = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_, 8);
    std::string tmp = folder + "/" + id + ".tmp";
    // The unnamed stream closes at the end of this statement, so the text is in the file before
    // the rename.
    std::ofstream(tmp) << description << "socket=" << id << df::kSocketSuffix << "\n";
    rename(tmp.c_str(), (folder + "/" + id + df::kDescriptionSuffix).c_str());
    thread_ = std::thread([this] { serve(); });
  }
  ~Peer() { remove(); }
  // May be called twice, by a test and then by the destructor: after the first join the thread is
  // no longer joinable. The description goes first so that no new client finds the device, and the
  // accept thread is joined before conns_ is walked because serve() appends to it.
  void remove() {
    if (!thread_.joinable()) return;
    unlink((folder_ + "/" + id_ + df::kDescriptionSuffix).c_str());
    stop_ = true;
    thread_.join();
    for (auto& t : conns_) t.join();
    close(listen_);
    unlink((folder_ + "/" + id_ + df::kSocketSuffix).c_str());
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      // The short poll lets the loop notice stop_ within about 20 ms, where a bare accept could
      // block without end.
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept(listen_, nullptr, nullptr);
      if (c >= 0) conns_.emplace_back([this, c] { connection(c); });
    }
  }
  // When stop_ ends the loop the socket is closed, which is how the client learns that the device
  // is gone.
  void connection(int c) {
    std::vector<uint8_t> in(2048);
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = recv(c, in.data(), in.size(), 0);
      if (n <= 0) break;
      std::vector<uint8_t> out;
      switch (in[0]) {
        case df::kPktOutputReport:
          // Copies the packet at its received length and changes just the type byte, so the report
          // comes back unaltered.
          out.assign(in.begin(), in.begin() + n);
          out[0] = df::kPktInputReport;
          break;
        case df::kPktBlockWrite: {
          std::lock_guard<std::mutex> g(m_);
          // The data starts at byte 9. The bytes before it are not looked at, so one block is
          // kept, whatever position was asked for.
          block_.assign(in.begin() + 9, in.begin() + n);
          out = {df::kPktStatus, 0};
          break;
        }
        // Answers with the last block written, whatever offset and length were requested; a test
        // must ask for the size it wrote.
        case df::kPktBlockRead: {
          std::lock_guard<std::mutex> g(m_);
          out = {df::kPktBlockData, 0};
          out.insert(out.end(), block_.begin(), block_.end());
          break;
        }
        case df::kPktScsi: {
          std::lock_guard<std::mutex> g(m_);
          // Echo the CDB's opcode as sense so the test sees what was sent.
          out = {df::kPktScsiReply, 0, 1, in[3]};
          out.insert(out.end(), block_.begin(), block_.end());
          break;
        }
        default:
          // An unknown packet gets no answer, and the loop waits for the next one.
          continue;
      }
      // Without MSG_NOSIGNAL, sending to a client that has closed would raise SIGPIPE and end the
      // whole test program.
      send(c, out.data(), out.size(), MSG_NOSIGNAL);
    }
    close(c);
  }
  std::string folder_, id_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::mutex m_;
  // Shared by the connection threads and guarded by m_, so a block written over one connection can
  // be read over another.
  std::vector<uint8_t> block_;
};

const char* kHidPath = "\\\\?\\hid#vid_e854&pid_1230#7&abc&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
const char* kDiskPath =
    "\\\\?\\usbstor#disk&ven_velmorin&prod_token&rev_1.00#01#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

class DeviceFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/devtestXXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("VELMORIN_DEVICE_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    unsetenv("VELMORIN_DEVICE_DIR");
  }
  // The vendor and product numbers are hexadecimal text without a prefix. A report of 65 bytes is
  // the report number followed by 64 bytes of data.
  std::unique_ptr<Peer> hid(const std::string& id) {
    return std::make_unique<Peer>(
        dir_, id,
        std::string("kind=hid\npath=") + kHidPath +
            "\nvid=e854\npid=1230\ninput_report=65\noutput_report=65\nfeature_report=0\n");
  }
  std::unique_ptr<Peer> disk(const std::string& id) {
    return std::make_unique<Peer>(
        dir_, id, std::string("kind=disk\npath=") + kDiskPath + "\ndevice_number=3\ndrive=F\n");
  }
  std::string dir_;
};

TEST_F(DeviceFolder, EnumeratesHidDisksAndDrives) {
  EXPECT_TRUE(plat::enumerateDevices().empty());
  EXPECT_EQ(plat::removableDriveMask(), 0u);
  auto h = hid("h1");
  auto d = disk("d1");
  // A description still being written (not yet renamed) is not a device.
  std::ofstream(dir_ + "/half.tmp") << "kind=hid\n";
  auto hids = plat::enumerateHidInterfaces();
  ASSERT_EQ(hids.size(), 1u);
  EXPECT_EQ(hids[0].path, kHidPath);
  EXPECT_EQ(hids[0].vid, 0xe854);
  EXPECT_EQ(hids[0].pid, 0x1230);
  auto disks = plat::enumerateDiskInterfaces();
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].deviceNumber, 3u);
  // F is five letters after A, so the mask is 1 << 5, or 0x20.
  EXPECT_EQ(plat::removableDriveMask(), 1u << ('F' - 'A'));
  EXPECT_EQ(plat::volumePath('F'), "\\\\?\\F:");
}

TEST_F(DeviceFolder, OpensByAnyCaseAndByVolumeAndEchoesReports) {
  auto h = hid("h1");
  auto d = disk("d1");
  std::string upperPath = kHidPath;
  for (auto& c : upperPath) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  auto dev = plat::openDevice(upperPath, plat::DeviceAccess::ReadWrite);
  ASSERT_TRUE(dev);
  EXPECT_FALSE(dev->deviceNumber());
  std::vector<uint8_t> report(65, 0);
  // Marks the first and the last data byte, so that a shifted or shortened report would show.
  report[1] = 'x';
  report[64] = 'y';
  ASSERT_TRUE(dev->writeReport(report.data(), report.size()));
  std::vector<uint8_t> got;
  ASSERT_EQ(dev->readReport(got, 5000), plat::ReadStatus::Ok);
  EXPECT_EQ(got, report);
  // Nothing more: a short read times out.
  EXPECT_EQ(dev->readReport(got, 30), plat::ReadStatus::Timeout);

  // The drive letter is given in lower case while the description says F; the volume path leads to
  // the same disk.
  auto vol = plat::openDevice("\\\\?\\f:", plat::DeviceAccess::ReadWrite);
  ASSERT_TRUE(vol);
  // value_or makes a missing number fail the comparison instead of throwing.
  EXPECT_EQ(vol->deviceNumber().value_or(0), 3u);
  std::vector<uint8_t> block(512, 0x5A);
  ASSERT_TRUE(vol->blockWrite(0, block.data(), block.size()));
  std::vector<uint8_t> readBack;
  ASSERT_TRUE(vol->blockRead(0, 512, readBack));
  EXPECT_EQ(readBack, block);
  // A READ(10) command: bytes 2 to 5 hold the block address 0x7FFFFFFF, and bytes 7 and 8 a count
  // of one block, matching the 512 bytes expected. The device end ignores the address.
  const uint8_t cdb[10] = {0x28, 0, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0};
  plat::ScsiResult r;
  ASSERT_TRUE(vol->scsi(plat::ScsiDirection::In, cdb, 10, 512, nullptr, 0, 1, r));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.sense, std::vector<uint8_t>{0x28});
  EXPECT_EQ(r.data, block);

  // No device has this letter. The two paths after it are refused as well: one names no described
  // device, the other lies outside the folder's naming.
  EXPECT_FALSE(plat::openDevice("\\\\?\\G:", plat::DeviceAccess::ReadWrite));
  EXPECT_FALSE(plat::openDevice("\\\\?\\hid#nothing", plat::DeviceAccess::None));
  EXPECT_FALSE(plat::openDevice("/dev/hidraw0", plat::DeviceAccess::ReadWrite));
  // A presence handle needs the device to exist but makes no connection.
  auto presence = plat::openDevice(kHidPath, plat::DeviceAccess::None);
  ASSERT_TRUE(presence);
  EXPECT_FALSE(presence->writeReport(report.data(), report.size()));
}

TEST_F(DeviceFolder, CancelWakesAReadAndRemovalFailsIo) {
  auto h = hid("h1");
  auto dev = plat::openDevice(kHidPath, plat::DeviceAccess::ReadWrite);
  ASSERT_TRUE(dev);
  std::thread canceller([&] {
    usleep(50000);
    dev->cancel();
  });
  std::vector<uint8_t> got;
  // A timeout of -1 sets no limit, so the read ends only through cancel(). The canceller's sleep
  // gives it time to start waiting.
  EXPECT_EQ(dev->readReport(got, -1), plat::ReadStatus::Cancelled);
  canceller.join();
  EXPECT_TRUE(dev->connected());
  // Even while the device is present, a handle opened without access reports no connection,
  // because it has none.
  EXPECT_FALSE(plat::openDevice(kHidPath, plat::DeviceAccess::None)->connected());
  h->remove();
  EXPECT_FALSE(dev->connected());
  std::vector<uint8_t> report(65, 1);
  // The result is ignored on purpose: what matters is that the read afterwards reports failure and
  // does not merely time out.
  dev->writeReport(report.data(), report.size());
  EXPECT_EQ(dev->readReport(got, 5000), plat::ReadStatus::Failed);
}

TEST_F(DeviceFolder, WatcherReportsArrivalAndRemovalOnly) {
  auto before = hid("h0");
  plat::DeviceWatcher w;
  ASSERT_TRUE(w.start());
  EXPECT_FALSE(w.next(30));  // present devices are not news
  auto d = disk("d1");
  auto e = w.next(5000);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, plat::DeviceEvent::Arrival);
  EXPECT_EQ(e->device.kind, plat::DeviceKind::Disk);
  EXPECT_EQ(e->device.drive, 'F');
  d->remove();
  e = w.next(5000);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, plat::DeviceEvent::Removal);
  // The description is already deleted by now, so the watcher must have remembered the path from
  // the arrival.
  EXPECT_EQ(e->device.path, kDiskPath);
  // Unplugged and plugged back before the watcher looks: both are news, in that order.
  d = disk("d1");
  ASSERT_EQ(w.next(5000)->kind, plat::DeviceEvent::Arrival);
  d->remove();
  d = disk("d1");
  e = w.next(5000);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, plat::DeviceEvent::Removal);
  e = w.next(5000);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, plat::DeviceEvent::Arrival);
  EXPECT_EQ(e->device.path, kDiskPath);
  // Called from another thread, stop() must wake a next() that waits without limit, and that call
  // then returns no event.
  std::thread stopper([&] {
    usleep(50000);
    w.stop();
  });
  EXPECT_FALSE(w.next(-1));
  stopper.join();
}

// The folder belongs to what serves the devices: a watcher makes none, and reports what the folder
// holds once it comes, and the removals when it goes.
TEST_F(DeviceFolder, WatcherOfAMissingFolderMakesNoneAndSeesItCome) {
  const std::string parent = dir_;
  // The new folder and its parents do not exist yet. hid() and disk() use dir_ too, so later
  // devices are placed there.
  dir_ = parent + "/run/velmorin/devices";
  setenv("VELMORIN_DEVICE_DIR", dir_.c_str(), 1);
  plat::DeviceWatcher w;
  ASSERT_TRUE(w.start());
  EXPECT_FALSE(w.next(700));
  struct stat st {};
  // Looks at the topmost missing level, so even a partly created path would be noticed.
  EXPECT_NE(stat((parent + "/run").c_str(), &st), 0);
  ASSERT_EQ(system(("mkdir -p '" + dir_ + "'").c_str()), 0);
  auto d = disk("d1");
  auto e = w.next(5000);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, plat::DeviceEvent::Arrival);
  EXPECT_EQ(e->device.path, kDiskPath);
  // The device end is shut down before the folder is deleted. Both steps together must yield a
  // single removal, as the quiet wait afterwards confirms.
  d.reset();
  ASSERT_EQ(system(("rm -rf '" + parent + "/run'").c_str()), 0);
  e = w.next(5000);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, plat::DeviceEvent::Removal);
  EXPECT_FALSE(w.next(700));  // gone, and looked for again
  ASSERT_EQ(system(("mkdir -p '" + dir_ + "'").c_str()), 0);
  d = disk("d1");
  e = w.next(5000);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, plat::DeviceEvent::Arrival);
  d.reset();
  // Restored so that TearDown deletes the whole temporary tree and not just the inner folder.
  dir_ = parent;
}

}  // namespace
