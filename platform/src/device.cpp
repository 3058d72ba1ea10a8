/*
 * Presents simulated tokens as devices: each one is a description file in the device folder
 * together with a local socket. enumerateDevices() reads the descriptions afresh on every call,
 * and the interface lists, drive masks and openDevice() all filter its result. openDevice()
 * connects a SimDevice, which sends typed packets and, for requests, waits for the matching answer
 * while setting aside input reports that arrive in between. DeviceWatcher compares the folder with
 * the devices it knew whenever inotify reports a relevant change, and hands out the differences
 * one event at a time.
 */
#include "plat/device.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <set>

#include "plat/devicefolder.h"
#include "plat/settings.h"

namespace plat {
namespace {

namespace df = plat::devfolder;
using Clock = std::chrono::steady_clock;

// Changes ASCII letters only, so the result does not depend on the locale.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Text that does not start with a number, or one too large for stoul, gives 0. Trailing characters
// are ignored, so "64x" in base 10 gives 64, and base 16 also takes a "0x" prefix.
uint32_t parseNumber(const std::string& v, int base) {
  try {
    return static_cast<uint32_t>(std::stoul(v, nullptr, base));
  } catch (...) {
    return 0;
  }
}

// Reads "key=value" lines. Lines without "=" and unknown keys are skipped, and a repeated key
// takes its last value. The result is empty if the file cannot be opened, the kind is missing or
// unknown, or the path is missing.
std::optional<DeviceDescription> parseDescription(const std::string& folder, const std::string& id) {
  std::ifstream in(folder + "/" + id + df::kDescriptionSuffix);
  if (!in) return std::nullopt;
  DeviceDescription d;
  d.id = id;
  bool haveKind = false;
  std::string line;
  while (std::getline(in, line)) {
    // Lets files with Windows line ends through; otherwise the carriage return would become part
    // of the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Split at the first "=", so a value may hold more of them. Spaces are not trimmed on either
    // side.
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "kind") {
      if (v == "hid")
        d.kind = DeviceKind::Hid;
      else if (v == "disk")
        d.kind = DeviceKind::Disk;
      else
        return std::nullopt;
      haveKind = true;
    } else if (k == "path") {
      d.path = v;
    } else if (k == "socket") {
      // A relative name is taken from the device folder. An empty one stays empty and gets the
      // default below.
      d.socket = v.empty() || v[0] == '/' ? v : folder + "/" + v;
    } else if (k == "vid") {
      d.vid = static_cast<uint16_t>(parseNumber(v, 16));
    } else if (k == "pid") {
      d.pid = static_cast<uint16_t>(parseNumber(v, 16));
    } else if (k == "input_report") {
      d.inputReport = parseNumber(v, 10);
    } else if (k == "output_report") {
      d.outputReport = parseNumber(v, 10);
    } else if (k == "feature_report") {
      d.featureReport = parseNumber(v, 10);
    } else if (k == "device_number") {
      d.deviceNumber = parseNumber(v, 10);
    } else if (k == "drive") {
      // Only the first character counts, so "e:" gives 'E'.
      d.drive = v.empty() ? 0 : static_cast<char>(std::toupper(static_cast<unsigned char>(v[0])));
    } else if (k == "serial") {
      d.serial = v;
    } else if (k == "class") {
      // Lowered here and again in enumerateInterfaces(), so that case makes no difference when the
      // two are compared.
      d.interfaceClass = lower(v);
    }
  }
  if (!haveKind || d.path.empty()) return std::nullopt;
  // Filled in after the loop because the default depends on the kind, which may stand on any line
  // of the file.
  if (d.interfaceClass.empty())
    d.interfaceClass = d.kind == DeviceKind::Hid ? kHidInterfaceClass : kDiskInterfaceClass;
  if (d.socket.empty()) d.socket = folder + "/" + id + df::kSocketSuffix;
  return d;
}

// Lowest byte first: 0x12345678 is appended as 78 56 34 12.
void putU32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void putU64(std::vector<uint8_t>& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Never negative, because poll() would take that as no limit at all. The cap of 2^30 ms, about
// twelve days, keeps the value within an int.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Answers to requests other than input reports wait at most this long.
constexpr int kRequestTimeoutMs = 30000;

// One connection to a simulated device, whose socket it owns and closes. The queue and the counts
// of owed answers have no lock, so transfers must come from one thread at a time. cancel() touches
// only the event descriptor and can therefore interrupt a wait from another thread.
class SimDevice : public Device {
 public:
  SimDevice(DeviceDescription d, int fd) : fd_(fd) {
    desc_ = std::move(d);
    // The event counter keeps its value until it is read, so a cancel() made just before a wait
    // still ends that wait.
    cancelFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~SimDevice() override {
    if (fd_ >= 0) ::close(fd_);
    if (cancelFd_ >= 0) ::close(cancelFd_);
  }

  // No answer is awaited; true only means that the socket took the whole packet.
  bool writeReport(const uint8_t* report, size_t length) override {
    return send(df::kPktOutputReport, report, length);
  }

  ReadStatus readReport(std::vector<uint8_t>& report, int timeoutMs) override {
    // Reports set aside by request() arrived earlier than anything still in the socket, so they go
    // out first to keep the order.
    if (!queued_.empty()) {
      report = std::move(queued_.front());
      queued_.pop_front();
      return ReadStatus::Ok;
    }
    std::vector<uint8_t> pkt;
    // Fixed once before the loop, so that stray packets cannot stretch the wait.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
      ReadStatus s = receive(pkt, timeoutMs < 0 ? -1 : remainingMs(deadline));
      if (s != ReadStatus::Ok) return s;
      // receive() never returns Ok with an empty packet, so the type byte is there.
      if (pkt[0] == df::kPktInputReport) {
        report.assign(pkt.begin() + 1, pkt.end());
        return ReadStatus::Ok;
      }
      // Anything else is a stray answer to a request nobody waits for; drop it.
      dropStale(pkt[0]);
    }
  }

  // Empties the queue first and then reads the socket without waiting, until receive() returns
  // something other than Ok. Late answers thrown away here are taken off the count of owed ones,
  // as in readReport().
  bool flushInput() override {
    if (fd_ < 0) return false;
    queued_.clear();
    for (;;) {
      std::vector<uint8_t> pkt;
      if (receive(pkt, 0) != ReadStatus::Ok) return true;
      if (pkt[0] != df::kPktInputReport) dropStale(pkt[0]);
    }
  }

  bool connected() const override {
    if (fd_ < 0) return false;
    // Waiting data is not asked about, so unread reports do not affect the result. poll() reports
    // a hang-up or error unasked, and any event at all means that the peer is gone.
    pollfd p{fd_, POLLRDHUP, 0};
    int r;
    do {
      r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r == 0;
  }

  // Several calls before the next wait add up in one counter, which a single read clears, so
  // together they end one wait.
  void cancel() override {
    if (cancelFd_ >= 0) {
      uint64_t one = 1;
      ssize_t r = ::write(cancelFd_, &one, sizeof one);
      (void)r;
    }
  }

  bool setFeature(const uint8_t* report, size_t length) override {
    std::vector<uint8_t> reply;
    if (!request(df::kPktSetFeature, report, length, df::kPktStatus, kRequestTimeoutMs, reply)) return false;
    // A status answer is the type byte followed by a result byte, where 0 means success.
    return reply.size() >= 2 && reply[1] == 0;
  }

  bool getFeature(uint8_t reportId, uint32_t length, std::vector<uint8_t>& report) override {
    std::vector<uint8_t> body{reportId};
    putU32(body, length);
    std::vector<uint8_t> reply;
    if (!request(df::kPktGetFeature, body.data(), body.size(), df::kPktFeature, kRequestTimeoutMs, reply))
      return false;
    // Drops the leading type byte, which is no part of the report.
    report.assign(reply.begin() + 1, reply.end());
    return true;
  }

  bool blockWrite(uint64_t offset, const uint8_t* data, size_t length) override {
    std::vector<uint8_t> body;
    body.reserve(8 + length);
    // The body is the offset in eight bytes, followed directly by the data.
    putU64(body, offset);
    body.insert(body.end(), data, data + length);
    std::vector<uint8_t> reply;
    bool sent =
        request(df::kPktBlockWrite, body.data(), body.size(), df::kPktStatus, kRequestTimeoutMs, reply);
    // Blocks carry requests, PINs among them.
    OPENSSL_cleanse(body.data(), body.size());
    return sent && reply.size() >= 2 && reply[1] == 0;
  }

  bool blockRead(uint64_t offset, uint32_t length, std::vector<uint8_t>& data) override {
    std::vector<uint8_t> body;
    putU64(body, offset);
    putU32(body, length);
    std::vector<uint8_t> reply;
    if (!request(df::kPktBlockRead, body.data(), body.size(), df::kPktBlockData, kRequestTimeoutMs, reply))
      return false;
    // The answer holds the type, a result byte and then the data, so the block starts at index 2.
    if (reply.size() < 2 || reply[1] != 0) return false;
    data.assign(reply.begin() + 2, reply.end());
    return true;
  }

  bool scsi(ScsiDirection direction, const uint8_t* cdb, uint8_t cdbLength, uint32_t dataInLength,
            const uint8_t* dataOut, size_t dataOutLength, int timeoutSeconds, ScsiResult& result) override {
    // Zero or negative seconds select the default of 30 seconds.
    int timeoutMs = timeoutSeconds <= 0 ? kRequestTimeoutMs : timeoutSeconds * 1000;
    return scsiWithin(direction, cdb, cdbLength, dataInLength, dataOut, dataOutLength, timeoutMs, result);
  }

  // True means that a well-formed answer came. Whether the command itself succeeded is for the
  // caller to read from result.status and result.sense.
  bool scsiWithin(ScsiDirection direction, const uint8_t* cdb, uint8_t cdbLength, uint32_t dataInLength,
                  const uint8_t* dataOut, size_t dataOutLength, int timeoutMs, ScsiResult& result) override {
    // The body holds the direction, the CDB length, the CDB, the expected data-in length in four
    // bytes and then the data-out. With a 6-byte CDB the data-out begins at index 1 + 1 + 6 + 4 =
    // 12.
    std::vector<uint8_t> body{static_cast<uint8_t>(direction), cdbLength};
    body.insert(body.end(), cdb, cdb + cdbLength);
    putU32(body, dataInLength);
    if (dataOut && dataOutLength) body.insert(body.end(), dataOut, dataOut + dataOutLength);
    std::vector<uint8_t> reply;
    bool answered = request(df::kPktScsi, body.data(), body.size(), df::kPktScsiReply, timeoutMs, reply);
    // Data-out may carry PINs.
    OPENSSL_cleanse(body.data(), body.size());
    if (!answered) return false;
    if (reply.size() < 3) return false;
    size_t senseLength = reply[2];
    // The sense length comes from the peer, so it is checked before it is used as an offset. The
    // data follows the sense bytes: with 18 of them it begins at index 21.
    if (3 + senseLength > reply.size()) return false;
    result.status = reply[1];
    result.sense.assign(reply.begin() + 3, reply.begin() + 3 + static_cast<long>(senseLength));
    result.data.assign(reply.begin() + 3 + static_cast<long>(senseLength), reply.end());
    return true;
  }

 private:
  bool send(uint8_t type, const uint8_t* body, size_t length) {
    // The type byte counts towards the packet limit, hence the extra 1.
    if (fd_ < 0 || length + 1 > df::kMaxPacket) return false;
    std::vector<uint8_t> pkt;
    pkt.reserve(length + 1);
    pkt.push_back(type);
    if (length) pkt.insert(pkt.end(), body, body + length);
    ssize_t n;
    do {
      // MSG_NOSIGNAL makes a vanished peer show up as an error here instead of a SIGPIPE, which
      // would by default end the process.
      n = ::send(fd_, pkt.data(), pkt.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // Requests may carry PINs; leave no copy behind in freed memory.
    OPENSSL_cleanse(pkt.data(), pkt.size());
    return n == static_cast<ssize_t>(pkt.size());
  }

  // One packet within timeoutMs (negative: no limit); Cancelled when cancel() was called.
  ReadStatus receive(std::vector<uint8_t>& pkt, int timeoutMs) {
    if (fd_ < 0) return ReadStatus::Failed;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {cancelFd_, POLLIN, 0}};
    int r;
    do {
      // Without an event descriptor only the socket is polled: waits still work but cannot be
      // cancelled.
      r = ::poll(fds, cancelFd_ >= 0 ? 2 : 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return ReadStatus::Failed;
    if (r == 0) return ReadStatus::Timeout;
    // Looked at before the socket, so a cancel wins over a packet that is ready at the same
    // moment; that packet stays in the socket for the next call. Reading the counter resets it, so
    // one cancel does not end later waits too.
    if (cancelFd_ >= 0 && (fds[1].revents & POLLIN)) {
      uint64_t count;
      ssize_t n = ::read(cancelFd_, &count, sizeof count);
      (void)n;
      return ReadStatus::Cancelled;
    }
    // One receive into a buffer that takes the largest packet; MSG_TRUNC tells a longer one apart.
    if (!rx_) rx_.reset(new uint8_t[df::kMaxPacket]);
    ssize_t n;
    do {
      n = ::recv(fd_, rx_.get(), df::kMaxPacket, MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    // With MSG_TRUNC the result is the packet's real length even when the buffer was too small, so
    // an oversized packet fails here and is not passed on cut short.
    if (n <= 0 || static_cast<size_t>(n) > df::kMaxPacket) return ReadStatus::Failed;  // 0: unplugged
    std::vector<uint8_t> buf(rx_.get(), rx_.get() + n);
    // Packets carry replies, key material among them.
    OPENSSL_cleanse(rx_.get(), static_cast<size_t>(n));
    pkt = std::move(buf);
    return ReadStatus::Ok;
  }

  // Sends a request and waits for its answer; input reports arriving meanwhile are kept for readReport.
  bool request(uint8_t type, const uint8_t* body, size_t length, uint8_t answer, int timeoutMs,
               std::vector<uint8_t>& reply) {
    // When sending fails no answer is recorded as owed, because the device never got the request.
    if (!send(type, body, length)) return false;
    // One deadline covers the whole exchange, however many input reports arrive in between.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      std::vector<uint8_t> pkt;
      if (receive(pkt, remainingMs(deadline)) != ReadStatus::Ok) {
        // The answer may still come; it must not pass for the answer of a later request.
        ++stale_[answer];
        return false;
      }
      if (pkt[0] == df::kPktInputReport) {
        // Stored without the type byte, in the same form in which readReport() returns a report
        // read directly.
        queued_.emplace_back(pkt.begin() + 1, pkt.end());
      } else if (pkt[0] == answer && !dropStale(answer)) {
        reply = std::move(pkt);
        return true;
      }
    }
  }

  // True (and one fewer expected) when an answer of this type belongs to a request given up on.
  bool dropStale(uint8_t type) {
    // With one status answer owed, the first call for that type returns true and leaves 0, and the
    // next returns false.
    auto it = stale_.find(type);
    if (it == stale_.end() || it->second == 0) return false;
    --it->second;
    return true;
  }

  // -1 for a device opened with DeviceAccess::None; transfers then fail and connected() is false.
  int fd_ = -1;
  int cancelFd_ = -1;
  std::unique_ptr<uint8_t[]> rx_;  // receive buffer of kMaxPacket bytes, made on first use
  std::deque<std::vector<uint8_t>> queued_;
  std::map<uint8_t, int> stale_;  // answers still owed to requests that timed out, by packet type
};

// Takes exactly six characters, so a path with a trailing backslash is not a volume path. The
// letter comes out in upper case and means something only when the result is true.
bool isVolumePath(const std::string& path, char& letter) {
  // "\\?\E:" (also with "." in place of "?").
  if (path.size() != 6 || path[0] != '\\' || path[1] != '\\' || (path[2] != '?' && path[2] != '.') ||
      path[3] != '\\' || path[5] != ':')
    return false;
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[4])));
  return letter >= 'A' && letter <= 'Z';
}

}  // namespace

std::optional<uint32_t> Device::deviceNumber() const {
  if (desc_.kind != DeviceKind::Disk) return std::nullopt;
  return desc_.deviceNumber;
}

// Gives an empty list when the folder cannot be opened, and leaves out descriptions that do not
// parse.
std::vector<DeviceDescription> enumerateDevices() {
  std::vector<DeviceDescription> out;
  std::string folder = deviceDir();
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  std::vector<std::string> ids;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    // A file named by the suffix alone has no id and is skipped.
    if (endsWith(name, df::kDescriptionSuffix) && name.size() > std::strlen(df::kDescriptionSuffix))
      ids.push_back(name.substr(0, name.size() - std::strlen(df::kDescriptionSuffix)));
  }
  ::closedir(dir);
  // readdir() promises no order. Sorting keeps the lists the same from call to call, and with them
  // the device that openDevice() picks when several match.
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids)
    if (auto d = parseDescription(folder, id)) out.push_back(std::move(*d));
  return out;
}

std::vector<HidInterfaceInfo> enumerateHidInterfaces() {
  std::vector<HidInterfaceInfo> out;
  for (auto& d : enumerateDevices())
    if (d.kind == DeviceKind::Hid) out.push_back({d.path, d.vid, d.pid});
  return out;
}

std::vector<DiskInterfaceInfo> enumerateDiskInterfaces() {
  std::vector<DiskInterfaceInfo> out;
  // Disks that name another interface class, such as CD-ROM drives, are left out.
  for (auto& d : enumerateDevices())
    if (d.kind == DeviceKind::Disk && d.interfaceClass == kDiskInterfaceClass)
      out.push_back({d.path, d.deviceNumber});
  return out;
}

std::vector<std::string> enumerateInterfaces(const std::string& interfaceClass) {
  std::vector<std::string> out;
  std::string wanted = lower(interfaceClass);
  for (auto& d : enumerateDevices())
    if (d.interfaceClass == wanted) out.push_back(d.path);
  return out;
}

namespace {

// Bit 0 stands for A, so drive E sets 1 << 4 = 0x10. Devices sharing a letter share its bit, and
// disks without a letter set none.
uint32_t driveMask(const char* interfaceClass) {
  uint32_t mask = 0;
  for (auto& d : enumerateDevices())
    if (d.kind == DeviceKind::Disk && d.interfaceClass == interfaceClass && d.drive >= 'A' && d.drive <= 'Z')
      mask |= 1u << (d.drive - 'A');
  return mask;
}

}  // namespace

uint32_t removableDriveMask() { return driveMask(kDiskInterfaceClass); }

uint32_t cdromDriveMask() { return driveMask(kCdromInterfaceClass); }

// Builds the form that isVolumePath() recognises, so the result can be given to openDevice().
std::string volumePath(char letter) { return std::string("\\\\?\\") + letter + ":"; }

std::string noTokenText(size_t devicesPresent) {
  const std::string folder = deviceDir();
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return "no token: the device folder " + folder +
           " does not exist (tokens appear there once a simulator or service makes it; "
           "VELMORIN_DEVICE_DIR names another)";
  // A caller's 0 is not taken at face value: the folder is counted again, so the text does not
  // call it empty when it holds devices.
  if (devicesPresent == 0) devicesPresent = enumerateDevices().size();
  if (devicesPresent == 0) return "no token: the device folder " + folder + " holds no device";
  return "no token: the device folder " + folder + " holds " + std::to_string(devicesPresent) +
         (devicesPresent == 1 ? " device" : " devices") + ", none of them a token of this module";
}

std::unique_ptr<Device> openDevice(const std::string& path, DeviceAccess access) {
  // Real hidraw / sg nodes belong to the Linux backend, not written yet.
  if (path.rfind("/dev/", 0) == 0) return nullptr;
  char letter = 0;
  bool volume = isVolumePath(path, letter);
  // Paths are compared in upper case on both sides, so their case does not matter.
  std::string wanted = upper(path);
  std::optional<DeviceDescription> found;
  for (auto& d : enumerateDevices()) {
    // A volume path is matched by drive letter, and only against disks; other paths must equal the
    // whole described path. The first match wins.
    if (volume ? (d.kind == DeviceKind::Disk && d.drive == letter) : upper(d.path) == wanted) {
      found = std::move(d);
      break;
    }
  }
  if (!found) return nullptr;
  // Such a handle offers only the description, so the simulator's socket need not be listening.
  if (access == DeviceAccess::None) return std::make_unique<SimDevice>(std::move(*found), -1);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit together with its closing zero, which the copy below includes, so a length
  // equal to the array size is already too long.
  if (found->socket.size() >= sizeof addr.sun_path) return nullptr;
  std::memcpy(addr.sun_path, found->socket.c_str(), found->socket.size() + 1);
  // This socket type keeps packet boundaries; send() and receive() depend on one call carrying
  // exactly one packet.
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return nullptr;
  }
  // From here on the SimDevice owns the descriptor and closes it.
  return std::make_unique<SimDevice>(std::move(*found), fd);
}

// ---- DeviceWatcher

// How often a watcher whose folder does not exist yet looks for it.
constexpr int kMissingFolderPollMs = 500;

// State behind the watcher. known holds the devices as last reported or queued for reporting, and
// pending the events that next() has not yet returned. rescan() changes both together, so each
// difference is queued once.
struct DeviceWatcher::Impl {
  std::string folder;
  int inotifyFd = -1;
  int stopFd = -1;
  bool watching = false;                           // the folder exists and is watched
  std::map<std::string, DeviceDescription> known;  // by id
  std::deque<DeviceEvent> pending;
  bool stopped = false;

  // gone: ids whose description was removed since the last scan, even when it is back by now (an
  // unplug and plug between two scans still reports the removal and the arrival).
  void rescan(const std::set<std::string>& gone = {}) {
    std::map<std::string, DeviceDescription> now;
    for (auto& d : enumerateDevices()) now.emplace(d.id, std::move(d));
    for (auto it = known.begin(); it != known.end();) {
      auto n = now.find(it->first);
      // A changed path counts as another device: the entry is removed here and arrives again in
      // the loop below. Removals are thus queued before arrivals. Changes to other fields raise no
      // event, and the known copy keeps its old values.
      if (n == now.end() || n->second.path != it->second.path || gone.count(it->first)) {
        pending.push_back({DeviceEvent::Removal, it->second});
        it = known.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [id, d] : now) {
      if (known.count(id)) continue;
      pending.push_back({DeviceEvent::Arrival, d});
      known.emplace(id, d);
    }
  }

  // Watches the folder once it exists: the folder belongs to whoever serves the devices (a simulator,
  // a service's runtime folder), never to the watcher, which makes none.
  bool watch() {
    if (watching) return true;
    // Covers descriptions written in place as well as those moved in under their final name, and
    // the folder's own removal or renaming. The call fails while the folder does not exist, and
    // next() then tries again.
    if (::inotify_add_watch(inotifyFd, folder.c_str(),
                            IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                IN_DELETE_SELF | IN_MOVE_SELF) < 0)
      return false;
    watching = true;
    return true;
  }
};

DeviceWatcher::DeviceWatcher() : impl_(std::make_unique<Impl>()) {}

DeviceWatcher::~DeviceWatcher() {
  if (impl_->inotifyFd >= 0) ::close(impl_->inotifyFd);
  if (impl_->stopFd >= 0) ::close(impl_->stopFd);
}

bool DeviceWatcher::start() {
  impl_->folder = deviceDir();
  impl_->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl_->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl_->inotifyFd < 0 || impl_->stopFd < 0) return false;
  // The watch is set before the folder is read, so a device appearing between the two steps is
  // either in the list or raises an event. Devices present now are recorded as known and not
  // reported as arrivals. A missing folder is no failure.
  impl_->watch();
  for (auto& d : enumerateDevices()) impl_->known.emplace(d.id, std::move(d));
  return true;
}

// Returns one event, or nothing on timeout, stop or failure; a negative timeout waits without
// limit. Events left over from an earlier scan are handed out before any new wait.
std::optional<DeviceEvent> DeviceWatcher::next(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    // Once a stop has been seen, every later call returns at once, as nothing clears the flag.
    if (impl_->stopped) return std::nullopt;
    if (!impl_->pending.empty()) {
      DeviceEvent e = std::move(impl_->pending.front());
      impl_->pending.pop_front();
      return e;
    }
    if (impl_->inotifyFd < 0) return std::nullopt;
    if (!impl_->watching && impl_->watch()) {
      // The folder came: what it holds now arrived since the last look.
      impl_->rescan();
      continue;
    }
    int wait = timeoutMs < 0 ? -1 : remainingMs(deadline);
    // inotify cannot announce a folder that it does not watch yet, so the wait is cut into slices
    // with a fresh try after each. A timeout of 1200 ms becomes about 500, 500 and 200 ms.
    if (!impl_->watching && (wait < 0 || wait > kMissingFolderPollMs)) wait = kMissingFolderPollMs;
    pollfd fds[2] = {{impl_->inotifyFd, POLLIN, 0}, {impl_->stopFd, POLLIN, 0}};
    int r = ::poll(fds, 2, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    if (r == 0) {
      // An empty poll may be only the end of a slice, so the full deadline decides whether to give
      // up.
      if (timeoutMs >= 0 && remainingMs(deadline) == 0) return std::nullopt;
      continue;
    }
    // The descriptor is left unread, so it stays ready, and a stop takes precedence over folder
    // changes seen in the same poll.
    if (fds[1].revents & POLLIN) {
      impl_->stopped = true;
      return std::nullopt;
    }
    // Aligned because event structures are read straight from the buffer.
    alignas(inotify_event) char buf[8192];
    bool relevant = false;
    std::set<std::string> gone;
    for (;;) {
      // The descriptor does not block, so reading goes on until nothing is left. A burst of
      // changes then costs one rescan instead of one per event.
      ssize_t n = ::read(impl_->inotifyFd, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        std::string name = ev->len ? std::string(ev->name) : std::string();
        // After a queue overflow the names of the lost events are unknown, so only a full rescan
        // can tell what changed. Other files, such as the sockets, cause none.
        if ((ev->mask & IN_Q_OVERFLOW) || endsWith(name, df::kDescriptionSuffix)) relevant = true;
        if ((ev->mask & (IN_DELETE | IN_MOVED_FROM)) && endsWith(name, df::kDescriptionSuffix))
          gone.insert(name.substr(0, name.size() - std::strlen(df::kDescriptionSuffix)));
        // The folder itself went: its devices went with it, and a new one is looked for.
        if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
          // A watch follows its folder when that is renamed, so it has to be removed by hand; on
          // deletion the kernel drops it by itself.
          if (ev->mask & IN_MOVE_SELF) ::inotify_rm_watch(impl_->inotifyFd, ev->wd);
          impl_->watching = false;
          relevant = true;
        }
        // Events vary in size: len counts the name field with its padding, so the next one starts
        // right behind it.
        p += sizeof(inotify_event) + ev->len;
      }
    }
    if (relevant) impl_->rescan(gone);
  }
}

// Only writes to the event descriptor, so another thread can call it to wake a waiting next().
// Before start() there is no descriptor and the call has no effect.
void DeviceWatcher::stop() {
  if (impl_->stopFd >= 0) {
    uint64_t one = 1;
    ssize_t r = ::write(impl_->stopFd, &one, sizeof one);
    (void)r;
  }
}

}  // namespace plat
