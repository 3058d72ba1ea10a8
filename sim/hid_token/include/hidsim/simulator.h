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
//  * Every request record keeps the APDU, or only its 4 header bytes (withheld) when the firmware calls
//    the command confidential.
//
// The token's firmware (TokenFirmware, hidsim/firmware.h), in short. Values in brackets are
// FirmwareConfig's defaults.
//  * Factory state: no application; manufacturer and issuer "Velmorin Corp."; label ["HID token " and the
//    last 6 characters of the serial], serial [16 random hex digits], raw serial 16 bytes (SHA-256 of the
//    serial); capacity [128 KiB]; OEM area of 512 bytes, all FF; device-authentication key from the
//    settings (plat/hidsettings.h: ASCII "1234567812345678" unless set), 8 tries. The initial user PIN
//    of those settings ("kwelt") is the host's to send in CreateApplication; the token has none built in.
//  * APDUs: the extended forms only (header; 00 Le; 00 Lc data; 00 Lc data Le; Le 00 00 is 65536), each
//    command in the form of its table row; another form 6700, an unknown INS 6D00, a known INS with
//    another CLA (or the chaining bit 0x10 outside ImportCertificate and ImportExtRSAKeyPair) 6E00. A
//    reply longer than a given Le answers 6700.
//  * Buffer [0x0420]: GetDevInfo gives it at offset 224; file, OEM, container-information and cipher
//    data of one command, chained pieces and read lengths are at most buffer - 32 bytes (P), else 6700.
//    The device listing's 128-byte OEM read needs P >= 128. Lists (EnumApplication, EnumFiles,
//    EnumContainers: names each ended by 00, one more 00 at the end, nothing when empty) and certificate
//    exports come in pieces of [P] bytes (applications at most 1024), 6A9E while more follows; the next
//    identical command gives the next piece, any other command starts the list over.
//  * GetDevInfo: the 288-byte device information (texts NUL-padded, capabilities little-endian, total
//    and free space u32 BE at 216 and 220); with P1 1 the serial number and the label, 32 bytes each
//    (the label names the device). SetLabel takes at most 32 bytes, no data clears it. Format
//    ("zefrInit", device information, 32-byte key field, key length 16, parameter; else 6700 or 6A80)
//    wipes applications, OEM area and session keys, takes manufacturer, issuer, label, authentication
//    algorithm and total space (0 or above the capacity: the capacity) and the new key; it needs no
//    authentication. ReadOemInfo/WriteOemInfo: offset in P1P2, past the area 6B00 or 6A84.
//  * Challenge: GenRandom (1 to 1024 bytes) keeps its first 8 bytes for the very next command only.
//    VerifyPin, ChangePin, UnblockPin, ReloadPin and DevAuth without it answer 6985 and cost no try.
//  * DevAuth (key id 0): right 9000 (device authenticated until power-off or Format); wrong 63Cx with x
//    tries left; at 0 tries 6983 (Format restores them). CreateApplication needs it, else 6982.
//  * PINs (0 administrator, 1 user): kept as SHA-1 keys with retry counts of 1 to 15 and lengths of at
//    most 16; wrong 63Cx, blocked 6983; right restores the count. GetPinInfo: maximum, remaining, 1 while
//    the PIN is the one the application was made with. ChangePin and UnblockPin check cryptogram and MAC
//    under the old (administrator) PIN's key (a mismatch is a wrong PIN); ReloadPin needs the verified
//    administrator (6982); a new PIN outside the lengths 6A80. Verification and ClearSecureState work per
//    application; the security state is the token's, shared by every connection, and ends at power-off.
//  * Applications: at most [4], names of 1 to 32 bytes (6A89 taken, 6A84 full); OpenApplication answers
//    8 zero bytes and the u16 id; an unknown id or name 6A88. GetAppExtenedInfo: user minimum and maximum
//    length, administrator minimum and maximum length, then a flag word 0. Each application holds the
//    session-key container "F0 F1 .. F7", which OpenContainer finds and no list shows.
//  * Files: names of 1 to 31 bytes, sizes up to 65535, rights 00 nobody, 01 administrator, 10 user, 11
//    either, FF anyone (else 6A80); at most [128] per application, within the free space (6A84); 6A92
//    taken, 6A93 missing; reads need the read right, writes and deletion the write right, creation the
//    application's right (6982). A read from the end gives what is left; starting past the end 6B00; a
//    write past the end 6A84. GetFileInfo: u32 BE size, then both rights little-endian.
//  * Containers: names of 1 to 64 bytes, at most [16] per application (6A84), 6A89 taken, 6A91 unknown.
//    Creating, deleting, writing extended information (512 bytes), importing, generating, deleting
//    keys or certificates and every private-key use need the verified user (6982). Key spec 0 exchange,
//    1 signature (other 6A86). GetContainerInfo: type (1 with a key pair), signature bits, exchange bits
//    (u32 BE), signature and exchange certificate flags.
//  * Chains: a first command with the chaining bit (ImportCertificate: ids, key spec, u32 length of 1 to
//    16384; ImportExtRSAKeyPair: ids) starts one; pieces follow, the last without the bit; pieces beyond
//    the length, a short total or another command in between drop it (6700). A key blob whose numbers
//    do not make a valid key 6A80.
//  * ExportCertificate reads from the cursor that SetmFSCursor sets: u32 BE length, then the certificate;
//    none 6A96. ExportPublicKey: u32 BE bits, modulus, 4-byte exponent; no key 6A8C.
//  * RSA: GenRSAKeyPairEx of 1024 or 2048 bits (else 6A80) answers modulus and exponent (65537). Hash
//    codes of RSASignEx and RSAVerify (P1 2): 80 data already encoded, 81 MD5, 02 SHA-1, 03 SHA-256,
//    82 SHA-384, 83 SHA-512 (other 6A86); the data is the digest (6700 otherwise). RSAVerify of a bad
//    signature 6A98. RSADecrypt of a block without PKCS #1 type 2 padding 6984. Operands of the wrong size
//    6700, not below the modulus 6A80.
//  * Session keys: at most 8 on the token (6A84), ids 1 to 8, in any container, gone at power-off (not at
//    CloseContainer). Algorithms 401/402 SM4 ECB/CBC, 80000211/212 DES, 80000221/222 two-key and
//    80000241/242 three-key triple DES, 80000111/112, 121/122, 141/142 AES-128/192/256, ECB/CBC; other
//    ids 6A80; an unknown key 6A8C. EncryptInit/DecryptInit: padding type 0 or 1, CBC needs an IV of the
//    block size (6A80). Update takes whole blocks and answers all of them; Final adds or checks PKCS #7
//    padding (bad padding 6984) and ends the operation; a step outside an operation 6985. The direct
//    channel runs the operation of the key last initialised [16 KiB at most]; the control byte is kept.
//  * CommandFault makes chosen commands answer a status without running. State files (format at
//    the top of src/state_file.h) hold what survives power-off; --log and setTrace withhold the data of
//    DevAuth, VerifyPin, ChangePin, UnblockPin, ReloadPin, CreateApplication, ImportExtRSAKeyPair,
//    SetSessionKey, RSAPrivate, RSADecrypt and Format, as the request records do.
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
  uint64_t workNanos = 0;           // how long the firmware took to answer (the token's own work)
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
