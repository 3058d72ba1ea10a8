// HID token simulator, transport side: tokens of the four transport kinds served over the device folder
// (plat/devicefolder.h), with a firmware behind the frames that takes APDU bytes and gives reply bytes.
//
// Token behaviour in short (the host side may rely on it):
//  * Request frame, on every HID kind: FE 01, 14 zero bytes, u16 LE (APDU length + 3), 00, sequence
//    number, 12, u16 BE APDU length, the APDU. Reply frame: AA 01, u16 LE (reply length + 3), zeros,
//    the request's sequence number at 19, 12 at 20, u16 BE reply length at 21, the reply (data, SW1 SW2).
//    A frame that is not a request (wrong marker or tag, a length past its end) gets no reply.
//  * Report1093: one 1093-byte output report (report id 0, then the frame zero-filled) per request, one
//    1093-byte input report per reply, to the connection that sent the request.
//  * Report65 and Feature65: 65-byte reports, byte 1 = chunk length (0-63) | 0x80 on a frame's first
//    chunk | 0x40 on its last, data from byte 2. The token assembles one request at a time, whichever
//    connection the chunks come from, as a real device would: a first chunk starts a new frame, and a
//    chunk of another connection during a frame (or while a Feature65 reply is being polled) is noted as
//    interleaving. Report65 sends the reply chunks as input reports to the requesting connection;
//    Feature65 sends none and answers each get-feature (report id 0, 65 bytes) with the next reply chunk,
//    or with an empty chunk (byte 1 = 0) when it has none.
//  * Cdrom: a CD-ROM drive (interface class {53f56308-...}) that takes 12-byte vendor SCSI commands.
//    FE 01 "GMCAPIDFS" 00 with data-out 12, u16 BE length, APDU runs the command; FE 02 "GMCAPIDFS" 00
//    (data-in) returns 12, u16 BE length, the reply, at most the data-in length, once; no pending reply:
//    CHECK CONDITION. INQUIRY (12) answers peripheral type 5 (CD-ROM). The direct channel: F9 gives the
//    firmware's maximum data size (u32 LE); FB <byte> hands the control byte over; FF 01 (mode at 2, u32
//    LE algorithm at 3, u16 LE length at 7) with the data zero-padded to a multiple of 512 runs the
//    firmware's cipher, and FF 02 (data-in) returns the result padded the same way. Data-out above the
//    maximum, or any other command: CHECK CONDITION (sense key 5).
//  * HID paths carry vid_<vid>&pid_<pid> (defaults 055c:db08, 055c:e618 and e854:1250 for the three HID
//    kinds); the CD-ROM's path is \\?\usbstor#cdrom&ven_tovelin&prod_tr5400&rev_1.00#<instance>#{class}.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hidsim {

using Bytes = std::vector<uint8_t>;

enum class Transport { Report1093, Report65, Feature65, Cdrom };

// What runs behind the frames: the token's card operating system, with its state. One object per
// token; the token calls it under its own lock, one request at a time, from any connection's thread.
class Firmware {
 public:
  virtual ~Firmware() = default;
  // One command APDU as the host serialised it; returns the reply: data, then SW1 SW2.
  virtual Bytes command(const Bytes& apdu) = 0;
  // Direct cipher channel (Cdrom only): the largest data size taken (0: no channel), the control byte,
  // and data through the cipher of a session-key algorithm (mode 1 encrypt, 0 decrypt); no value
  // refuses the request.
  virtual uint32_t directMaxSize() { return 0; }
  virtual void directControl(uint8_t control) { (void)control; }
  virtual std::optional<Bytes> directCrypt(uint32_t algorithm, uint8_t mode, const Bytes& data);
  // The token was unplugged: what lives only while powered ends here.
  virtual void unplugged() {}
  // True for a command whose data must not be kept in request records (PINs, keys).
  virtual bool confidential(const Bytes& apdu) const {
    (void)apdu;
    return false;
  }
};

// Answers every APDU with the APDU itself followed by 90 00; its direct channel returns the data as it
// came.
class EchoFirmware : public Firmware {
 public:
  explicit EchoFirmware(uint32_t directMax = 0x4000) : directMax_(directMax) {}
  Bytes command(const Bytes& apdu) override;
  uint32_t directMaxSize() override { return directMax_; }
  std::optional<Bytes> directCrypt(uint32_t algorithm, uint8_t mode, const Bytes& data) override;

 private:
  uint32_t directMax_;
};

struct TokenConfig {
  std::string id;  // file stem in the device folder; empty: "hidtoken<n>"
  Transport transport = Transport::Report65;
  std::string vid, pid;                // 4 hex digits each; empty: the transport's default
  std::string instanceId;              // instance part of the path; empty: derived from the id
  char driveLetter = 0;                // Cdrom: its drive; 0: the first letter from R on that no device uses
  std::shared_ptr<Firmware> firmware;  // null: an EchoFirmware
};

// One request as the token received it.
struct RequestRecord {
  uint64_t connection = 0;
  uint8_t sequence = 0;             // byte 19 of the request frame (0 on the Cdrom)
  Bytes apdu;                       // only its 4 header bytes when withheld
  bool withheld = false;            // the firmware called the command confidential
  std::vector<uint8_t> chunkHeads;  // Report65 and Feature65: byte 1 of each report of the request
  bool interleaved = false;         // another connection's report came during this request
};

// One direct-channel command (Cdrom).
struct DirectRecord {
  uint8_t cdb[12] = {};
  size_t dataOut = 0;  // bytes of data-out
};

// A change to one reply: each field set replaces what the token would send.
struct ReplyFault {
  std::optional<uint8_t> marker0, marker1;  // HID: frame bytes 0 and 1
  std::optional<uint16_t> lengthField;      // HID: frame bytes 2-3
  std::optional<uint8_t> sequence;          // HID: frame byte 19
  std::optional<uint8_t> tag;               // frame byte 20 (HID), data-in byte 0 (Cdrom)
  std::optional<uint16_t> replyLength;      // frame bytes 21-22 (HID), data-in bytes 1-2 (Cdrom)
  int staleFramesFirst = 0;                 // HID: whole frames of another sequence number sent first
  bool noLastChunk = false;                 // 65-byte kinds: 40 full chunks, none with the last flag
  int emptyPollsFirst = 0;                  // Feature65: empty chunks answered before the reply
  std::optional<size_t> transferLimit;      // Cdrom: data-in cut to this many bytes
};

struct FaultPlan {
  std::deque<ReplyFault> replies;           // applied to the next replies, one each
  std::optional<uint8_t> inquiryFirstByte;  // Cdrom: byte 0 of the INQUIRY data
};

class Simulator {
 public:
  // Binds to a device folder; empty: plat::deviceDir().
  explicit Simulator(std::string deviceDir = {});
  ~Simulator();  // unplugs every token
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Creates a token and plugs it in; returns its id. Throws std::runtime_error on a bad or duplicate id
  // or when the device cannot be published.
  std::string attach(const TokenConfig& config);
  // Unplugging closes every connection and drops frames and replies in progress; plug publishes again.
  void unplug(const std::string& id);
  void plug(const std::string& id);
  bool isPlugged(const std::string& id) const;
  std::vector<std::string> ids() const;

  const std::string& deviceDir() const;
  std::string interfacePath(const std::string& id) const;
  Transport transport(const std::string& id) const;
  char driveLetter(const std::string& id) const;  // Cdrom

  // Runs fn on the token's firmware under the token's lock.
  void withFirmware(const std::string& id, const std::function<void(Firmware&)>& fn);

  void setFaults(const std::string& id, const FaultPlan& faults);
  std::vector<RequestRecord> requests(const std::string& id) const;
  std::vector<DirectRecord> directRequests(const std::string& id) const;
  void clearRequests(const std::string& id);
  // True once reports of two connections ever interleaved on the token.
  bool interleavingSeen(const std::string& id) const;

  // "hid1093", "hid65", "feature", "cdrom".
  static const char* transportName(Transport t);
  static std::optional<Transport> transportFromName(const std::string& name);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hidsim
