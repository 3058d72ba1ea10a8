// Host end of the token link for tests, built by hand from the byte layouts: device folder
// packets, HID reports with prefix, chain ids and acknowledgements, 512-byte blocks with markers and
// SCSI READ(10), the request and reply heads, and the PIN proof.
#pragma once

#include "tovsim/simulator.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace wire {

using Bytes = std::vector<uint8_t>;

// A temporary device folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One open handle on a device: a connection to <dir>/<id>.sock.
class Conn {
 public:
  Conn(const std::string& dir, const std::string& id);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  void send(const Bytes& packet);
  // Next packet, or none within waitMs (or when the device closed the connection).
  std::optional<Bytes> recv(int waitMs = 3000);
  bool closedByPeer(int waitMs = 3000);
  void close();

 private:
  int fd_ = -1;
};

// Little-endian and big-endian fields.
void putLe32(Bytes& b, uint32_t v);
uint32_t le32(const uint8_t* p);
uint32_t be32(const uint8_t* p);

// The 65-byte reports of one HID request: prefix 3E 11 09 22, first report with marker, big-endian
// length and chain id, next reports chained.
std::vector<Bytes> hidRequestReports(const Bytes& request);
// Sends the reports and counts the acknowledgements ('O' at byte 1 or 'K' at byte 2).
int sendHidRequest(Conn& c, const Bytes& request, int ackWaitMs = 3000);
struct HidReply {
  Bytes message;
  int reports = 0;
};
// Reads a reply: the marker anywhere in the first report, then reports found by chain id. None when
// no first report comes or a chain id is missing.
std::optional<HidReply> readHidReply(Conn& c, int waitMs = 3000);
Bytes inputReportPacket(const Bytes& report);
Bytes outputReportPacket(const Bytes& report);

// Mass storage.
std::vector<Bytes> msdRequestBlocks(const Bytes& request);
uint8_t writeBlock(Conn& c, const Bytes& block, uint64_t offset = 0);  // the write's status
std::optional<Bytes> scsiReadReplyBlock(Conn& c);                      // data of READ(10) 0x7FFFFFFF
struct MsdReply {
  Bytes message;
  int blocks = 0;
};
std::optional<MsdReply> readMsdReply(Conn& c);

// One exchange the way the module does it: fresh handles, request out, reply back.
Bytes exchange(const tovsim::Simulator& sim, const std::string& id, const Bytes& request);
Bytes exchange(const std::string& dir, const std::string& id, bool hid, const Bytes& request);

// Request head: mode, command, parameters.
Bytes request(uint8_t command, const Bytes& params = {}, uint8_t mode = 0);
// A seed request (command 25, any length is right) of exactly total bytes.
Bytes sizedRequest(size_t total);
// Little-endian words, as the command parameters are.
Bytes le(std::initializer_list<uint32_t> words);
uint32_t status(const Bytes& reply);

// Link cipher under a 16-byte key, from the start block.
void linkCrypt(const std::array<uint8_t, 16>& key, uint8_t* data, size_t n);
// Enciphered exchange: request bytes 1.. and reply bytes 5.. under key; the reply comes back plain.
Bytes exchangeEnciphered(const tovsim::Simulator& sim, const std::string& id,
                         const std::array<uint8_t, 16>& key, Bytes request);

struct ProofResult {
  uint32_t challengeStatus = 0;
  uint32_t status = 0;  // of the answer (or of the challenge when it failed)
  std::optional<std::array<uint8_t, 16>> sessionKey;
};
// Commands 3 and 4 with the answer computed here: MD5 of the PIN as RC5 key, stream from the start.
ProofResult pinProof(const tovsim::Simulator& sim, const std::string& id, uint8_t kind,
                     const std::string& pin);
// A proof that must succeed; returns the session key.
std::array<uint8_t, 16> login(const tovsim::Simulator& sim, const std::string& id, int kind,
                              const std::string& pin);

std::string readFile(const std::string& path);
bool fileExists(const std::string& path);

}  // namespace wire
