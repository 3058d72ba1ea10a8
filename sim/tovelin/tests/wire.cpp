/*
 * Plays the host against a simulated token over its device-folder socket, building each packet by
 * hand and taking the replies apart the same way. A request goes through exchange, which picks one
 * of two transports: 65-byte HID reports on a single connection, or 512-byte blocks written on one
 * connection and fetched by SCSI reads on another. The enciphered exchange and the PIN proof sit
 * on top of exchange, so each of their steps opens fresh connections and a challenge has to
 * outlive the connection it came on. Lower functions report a timeout or malformed reply as an
 * empty result, which exchange turns into an exception.
 */
#include "wire.h"

#include "link_cipher.h"

#include <plat/devicefolder.h>

#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace wire {

namespace pkt = plat::devfolder;

namespace {
// The limit applies to each packet of a HID reply, not to the reply as a whole.
constexpr int kWorkWaitMs = 120000;  // a reply may wait for the token's work (key generation)
}  // namespace

TempDir::TempDir() {
  // mkdtemp writes the final name into this array, so it has to be writable and not a string
  // literal.
  char tmpl[] = "/tmp/tovsim-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, a failed removal is ignored instead of thrown out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Conn::Conn(const std::string& dir, const std::string& id) {
  // SOCK_SEQPACKET keeps message boundaries, so one send is one packet and one recv returns one
  // packet.
  fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = dir + "/" + id + pkt::kSocketSuffix;
  // addr starts zeroed and the copy stops one byte short of the array, so the path stays
  // terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    throw std::runtime_error("cannot connect to " + path);
}

Conn::~Conn() { close(); }

void Conn::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second close harmless, including the destructor's after an explicit
  // close.
  fd_ = -1;
}

void Conn::send(const Bytes& packet) {
  // Without MSG_NOSIGNAL, writing to a connection the device has closed would end the test process
  // with SIGPIPE instead of throwing.
  if (::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size()))
    throw std::runtime_error("send failed");
}

std::optional<Bytes> Conn::recv(int waitMs) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, waitMs) <= 0) return std::nullopt;
  Bytes buf(pkt::kMaxPacket);
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n <= 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Tells a closed connection from a silent one, which recv reports alike. A timeout counts as still
// open, and so does a waiting packet; MSG_PEEK leaves that packet queued for the next recv.
bool Conn::closedByPeer(int waitMs) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, waitMs) <= 0) return false;
  char c;
  return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;  // end of stream, or reset before accept
}

void putLe32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t le32(const uint8_t* p) {
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

namespace {

// One generator per thread needs no lock, and the random seed makes chain ids differ between runs.
std::mt19937& rng() {
  static thread_local std::mt19937 gen(std::random_device{}());
  return gen;
}

void randomChain(uint8_t* p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(rng()() & 0xFF);
}

}  // namespace

// Byte 0 of each report stays 0. The first report holds 52 message bytes from offset 13, later
// ones 56 from offset 9, and the unused tail is zero. A 200-byte request makes a 204-byte message
// with its prefix and goes out as 52 + 56 + 56 + 40, four reports.
std::vector<Bytes> hidRequestReports(const Bytes& request) {
  Bytes msg = {0x3E, 0x11, 0x09, 0x22};
  msg.insert(msg.end(), request.begin(), request.end());
  std::vector<Bytes> out;
  Bytes r(65, 0);
  r[1] = 0xAE, r[2] = 0xAE, r[3] = 0x01, r[4] = 0x02;
  // The length counts the four prefix bytes as well as the request.
  for (int i = 0; i < 4; ++i) r[5 + i] = static_cast<uint8_t>(msg.size() >> (24 - 8 * i));
  randomChain(&r[9]);
  size_t sent = std::min<size_t>(msg.size(), 52);
  std::copy(msg.begin(), msg.begin() + sent, r.begin() + 13);
  out.push_back(r);
  while (sent < msg.size()) {
    Bytes next(65, 0);
    // Each report opens with the chain id its predecessor announced. That id sits at offset 9 in
    // the first report, after marker and length, and at offset 5 in the later ones.
    std::copy(&out.back()[out.size() == 1 ? 9 : 5], &out.back()[out.size() == 1 ? 13 : 9], &next[1]);
    randomChain(&next[5]);
    size_t chunk = std::min<size_t>(msg.size() - sent, 56);
    std::copy(msg.begin() + sent, msg.begin() + sent + chunk, next.begin() + 9);
    sent += chunk;
    out.push_back(next);
  }
  return out;
}

Bytes outputReportPacket(const Bytes& report) {
  Bytes p{pkt::kPktOutputReport};
  p.insert(p.end(), report.begin(), report.end());
  return p;
}

Bytes inputReportPacket(const Bytes& report) {
  Bytes p{pkt::kPktInputReport};
  p.insert(p.end(), report.begin(), report.end());
  return p;
}

namespace {
// The packet's kind byte shifts the report by one, so report bytes 1 and 2 are found at 2 and 3.
// Either letter is enough.
bool isAck(const Bytes& packet) {
  return packet.size() == 66 && packet[0] == pkt::kPktInputReport && (packet[2] == 'O' || packet[3] == 'K');
}
}  // namespace

int sendHidRequest(Conn& c, const Bytes& request, int ackWaitMs) {
  int acks = 0;
  for (const Bytes& r : hidRequestReports(request)) {
    c.send(outputReportPacket(r));
    // One answer is read per report before the next is sent. A packet that is not an
    // acknowledgement is consumed and not counted, so readHidReply will not see it.
    auto answer = c.recv(ackWaitMs);
    if (answer && isAck(*answer)) ++acks;
  }
  return acks;
}

std::optional<HidReply> readHidReply(Conn& c, int waitMs) {
  auto first = c.recv(waitMs);
  if (!first || first->size() != 66 || (*first)[0] != pkt::kPktInputReport) return std::nullopt;
  const uint8_t* r = first->data() + 1;
  int at = -1;
  for (int i = 0; i + 4 <= 65; ++i)
    if (r[i] == 0xAE && r[i + 1] == 0xAE && r[i + 2] == 0x01 && r[i + 3] == 0x02) {
      at = i;
      break;
    }
  // The marker is followed by four length and four chain bytes, so it must start at offset 53 or
  // earlier for the header to fit the report.
  if (at < 0 || at + 12 > 65) return std::nullopt;
  HidReply out;
  out.reports = 1;
  uint32_t length = be32(r + at + 4);
  uint8_t chain[4];
  std::memcpy(chain, r + at + 8, 4);
  // The data is cut by the message length, the 52-byte limit and the room left after the marker.
  // With the marker at 1 there is room for 52; at 5 only 48.
  size_t chunk = std::min<size_t>({length, 52, static_cast<size_t>(65 - (at + 12))});
  out.message.assign(r + at + 12, r + at + 12 + chunk);
  while (out.message.size() < length) {
    auto next = c.recv(waitMs);
    if (!next || next->size() != 66) return std::nullopt;
    const uint8_t* n = next->data() + 1;
    ++out.reports;
    if (std::memcmp(n + 1, chain, 4) != 0) return std::nullopt;  // chain broken
    // The check uses the id announced before, and only then is the next one taken over; the other
    // order would compare a report with itself.
    std::memcpy(chain, n + 5, 4);
    size_t take = std::min<size_t>(length - out.message.size(), 56);
    out.message.insert(out.message.end(), n + 9, n + 9 + take);
  }
  return out;
}

// The first block carries marker, length and 504 bytes, each later one a marker and 508 bytes, all
// zero-filled to 512. A request of 600 bytes becomes 504 + 96 in two blocks, and an empty one
// still yields one block.
std::vector<Bytes> msdRequestBlocks(const Bytes& request) {
  std::vector<Bytes> out;
  Bytes b;
  putLe32(b, 0x0201AEAE);
  putLe32(b, static_cast<uint32_t>(request.size()));
  size_t sent = std::min<size_t>(request.size(), 504);
  b.insert(b.end(), request.begin(), request.begin() + sent);
  b.resize(512, 0);
  out.push_back(b);
  while (sent < request.size()) {
    Bytes n;
    putLe32(n, 0x0402AEAE);
    size_t chunk = std::min<size_t>(request.size() - sent, 508);
    n.insert(n.end(), request.begin() + sent, request.begin() + sent + chunk);
    n.resize(512, 0);
    sent += chunk;
    out.push_back(n);
  }
  return out;
}

uint8_t writeBlock(Conn& c, const Bytes& block, uint64_t offset) {
  Bytes p{pkt::kPktBlockWrite};
  for (int i = 0; i < 8; ++i) p.push_back(static_cast<uint8_t>(offset >> (8 * i)));
  p.insert(p.end(), block.begin(), block.end());
  c.send(p);
  auto answer = c.recv();
  // 0xFF stands for no usable status packet, so callers need only test for nonzero.
  if (!answer || answer->size() != 2 || (*answer)[0] != pkt::kPktStatus) return 0xFF;
  return (*answer)[1];
}

std::optional<Bytes> scsiReadReplyBlock(Conn& c) {
  // The 10 is the length of the command that follows: READ(10) for one block at address
  // 0x7FFFFFFF. The 512 after it is the expected data length.
  Bytes p{pkt::kPktScsi, 1, 10, 0x28, 0x00, 0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00};
  putLe32(p, 512);
  c.send(p);
  auto answer = c.recv();
  if (!answer || answer->size() < 3 || (*answer)[0] != pkt::kPktScsiReply || (*answer)[1] != 0)
    return std::nullopt;
  size_t senseLen = (*answer)[2];
  // Sense bytes, when present, come before the data, and exactly 512 data bytes are required, so
  // callers can read the marker and length without checking sizes.
  if (answer->size() != 3 + senseLen + 512) return std::nullopt;
  return Bytes(answer->begin() + 3 + senseLen, answer->end());
}

std::optional<MsdReply> readMsdReply(Conn& c) {
  auto first = scsiReadReplyBlock(c);
  if (!first || le32(first->data()) != 0x0F09AEAE) return std::nullopt;
  int32_t length = static_cast<int32_t>(le32(first->data() + 4));
  // The length is read as signed, so zero and values from 0x80000000 up are both refused.
  if (length <= 0) return std::nullopt;
  MsdReply out;
  out.blocks = 1;
  size_t chunk = std::min<size_t>(length, 504);
  out.message.assign(first->begin() + 8, first->begin() + 8 + chunk);
  while (out.message.size() < static_cast<size_t>(length)) {
    auto next = scsiReadReplyBlock(c);
    ++out.blocks;
    if (!next || le32(next->data()) != 0x1E12AEAE) return std::nullopt;
    size_t take = std::min<size_t>(length - out.message.size(), 508);
    out.message.insert(out.message.end(), next->begin() + 4, next->begin() + 4 + take);
  }
  return out;
}

Bytes exchange(const tovsim::Simulator& sim, const std::string& id, const Bytes& request) {
  return exchange(sim.deviceDir(), id, sim.interfacePath(id).find("hid#") != std::string::npos, request);
}

Bytes exchange(const std::string& dir, const std::string& id, bool hid, const Bytes& request) {
  if (hid) {
    Conn c(dir, id);
    // The acknowledgement count is ignored here; a missing reply is what makes the exchange fail.
    sendHidRequest(c, request);
    auto reply = readHidReply(c, kWorkWaitMs);
    if (!reply) throw std::runtime_error("no HID reply");
    return reply->message;
  }
  Conn reader(dir, id), writer(dir, id);  // the module reads and writes on two handles
  for (const Bytes& b : msdRequestBlocks(request))
    if (writeBlock(writer, b) != 0) throw std::runtime_error("block write failed");
  auto reply = readMsdReply(reader);
  if (!reply) throw std::runtime_error("no mass-storage reply");
  return reply->message;
}

Bytes request(uint8_t command, const Bytes& params, uint8_t mode) {
  Bytes r{mode, command};
  r.insert(r.end(), params.begin(), params.end());
  return r;
}

// Bytes after the head follow a fixed pattern, i * 7 modulo 256, so byte 2 is 14 and byte 37 is 3.
// A total below 2 still gives the two head bytes.
Bytes sizedRequest(size_t total) {
  Bytes r = request(25);
  for (size_t i = r.size(); i < total; ++i) r.push_back(static_cast<uint8_t>(i * 7));
  return r;
}

Bytes le(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words) putLe32(b, w);
  return b;
}

uint32_t status(const Bytes& reply) {
  // The head is one byte followed by a little-endian status word.
  if (reply.size() < 5) throw std::runtime_error("reply shorter than its head");
  return le32(reply.data() + 1);
}

void linkCrypt(const std::array<uint8_t, 16>& key, uint8_t* data, size_t n) {
  uint32_t schedule[tovelin::kRc5ScheduleWords];
  tovelin::rc5SetupKey(schedule, key.data());
  tovelin::rc5StreamCrypt(schedule, data, data, static_cast<long>(n));
}

Bytes exchangeEnciphered(const tovsim::Simulator& sim, const std::string& id,
                         const std::array<uint8_t, 16>& key, Bytes req) {
  // The mode byte stays in clear and is set to 1 whatever the caller passed. req is a copy, so the
  // caller's request is untouched, but it must not be empty.
  req[0] = 1;
  linkCrypt(key, req.data() + 1, req.size() - 1);
  Bytes reply = exchange(sim, id, req);
  // A reply of five bytes or fewer has only its plain head and nothing to decipher.
  if (reply.size() > 5) linkCrypt(key, reply.data() + 5, reply.size() - 5);
  return reply;
}

ProofResult pinProof(const tovsim::Simulator& sim, const std::string& id, uint8_t kind,
                     const std::string& pin) {
  ProofResult result;
  Bytes challenge = exchange(sim, id, request(3, {kind}));
  result.challengeStatus = result.status = status(challenge);
  // Thirteen bytes are the five-byte head and an eight-byte challenge. Status 0x10005 also goes on
  // to the answer; otherwise the challenge's status is returned with no session key.
  if ((result.status != 0 && result.status != 0x10005) || challenge.size() != 13) return result;

  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(pin.data(), pin.size(), digest, &len, EVP_md5(), nullptr);
  uint32_t schedule[tovelin::kRc5ScheduleWords];
  // The MD5 digest is 16 bytes, exactly the key size, and one schedule serves both the answer and
  // the session key.
  tovelin::rc5SetupKey(schedule, digest);
  uint8_t answer[8];
  tovelin::rc5StreamCrypt(schedule, challenge.data() + 5, answer, 8);

  Bytes reply = exchange(sim, id, request(4, Bytes(answer, answer + 8)));
  result.status = status(reply);
  // Success carries 21 bytes: the head and 16 enciphered key bytes. Anything else leaves
  // sessionKey empty, which login treats as failure.
  if (result.status != 0 || reply.size() != 21) return result;
  std::array<uint8_t, 16> key{};
  tovelin::rc5StreamCrypt(schedule, reply.data() + 5, key.data(), 16);
  result.sessionKey = key;
  return result;
}

std::array<uint8_t, 16> login(const tovsim::Simulator& sim, const std::string& id, int kind,
                              const std::string& pin) {
  auto p = pinProof(sim, id, static_cast<uint8_t>(kind), pin);
  if (!p.sessionKey) throw std::runtime_error("login failed");
  return *p.sessionKey;
}

// A file that cannot be opened gives an empty string, so use fileExists to tell it from an empty
// file.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace wire
