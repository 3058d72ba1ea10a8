// Tovelin token simulator: tokens served over the device folder, as a USB token would appear.
//
// A Simulator publishes each attached token in its device folder (see plat/devicefolder.h) and
// answers on background threads, one per connection, so several host processes may talk to one
// token at once. Tests reach the token's state through withToken() and steer its faults through
// setFaults().
//
// Token behaviour in short (the host side may rely on it). TokenConfig holds the open values: firmware
// 5.120, SO PIN "87654321", user PIN "12345678", kinds 2 and 3 "22222222" and "33333333", 0xF000 bytes
// of free memory in 0x10000.
//  * HID token: 64-byte reports (65 with report id 0). Every request report is acknowledged on arrival
//    with an input report whose bytes 1-2 are 'O','K' (rest zero). A request must carry the 4-byte
//    prefix 3E 11 09 22 (a message without it answers status 7); the reply follows the last
//    acknowledgement on the same connection once the work is done, framed the same way without
//    prefix. A report that continues no message (no first-report marker, wrong chain id) is neither
//    acknowledged nor used, and a partial message it interrupts is dropped. Mode and command bytes
//    after the prefix are those of the request; a request of another mode than 0, 1, 2 or 5 answers 7.
//  * Mass-storage token: 512-byte block writes at offset 0 carry the request; the write of the last
//    block completes at once. SCSI READ(10) of block 0x7FFFFFFF (one block) returns the next block of
//    the pending reply (waiting while the token works), or a zero block when none is pending. The
//    pending reply belongs to the token, not to a connection (the host reads it on another handle
//    than the one it wrote with). Writes at another offset or of another size answer status 1; other
//    SCSI commands answer CHECK CONDITION (sense key 5, ASC 0x20).
//  * Request mode 2 is the transport probe: the reply is the 8 bytes "Q-Lineup" (no reply head).
//    Mode 5 is the self-test query: status 0 and one byte, 1 when the self test passed.
//  * Mode 1 requests are deciphered (bytes 1 on) under the current session key; their replies carry
//    cipher byte 1 and an enciphered payload (bytes 5 on); the status word travels plain. A mode 1 request
//    while no session key exists answers 0x101. Commands 239 and 249 must arrive enciphered (else 0x101).
//  * PIN proof: command 3 hands out an 8-byte challenge (status 0, or 0x10005 while
//    FaultPlan::lenientChallenges lasts: a wrong answer to such a challenge costs no retry); command 4
//    with the right answer (the challenge through the link stream under the RC5 key MD5(PIN)) returns
//    a fresh 16-byte session key enciphered the same way and records the login kind. A wrong answer
//    returns 0xA0 and costs a retry; at 0 retries the PIN is locked and challenges answer 0xA4.
//    The session key and login kind are the token's (shared by all connections); unplugging clears
//    them.
//  * Login kinds: 0 security officer, 1 user, 2 and 3 the vendor kinds. Requirements: command 27
//    (init user PIN) and 240 (FIPS mode) need an SO proof; 253, 254 and 252 need kind 2; 249 needs
//    kind 3 and a mass-storage token (a HID token answers 0x54); 239 with user type 0 (sent by an SO)
//    sets the user PIN policy, with user type 2 (sent by kind 2) sets the SO PIN policy, and needs the
//    matching proof; 238 reads the policy of the PIN of the given kind. Missing proof: 0x101.
//  * Command 32 reports the user PIN policy's lengths and the free memory as objects use it. Command
//    31 reports the PKCS#11 token flags: 0x1 | 0x4 | 0x8 (user PIN set) | 0x400 (initialised) and the
//    user (0x10000 count low, 0x20000 final try, 0x40000 locked) and SO (0x100000, 0x200000, 0x400000)
//    PIN state bits.
//  * Command 20 (re)initialises the token and removes every object. Command 252 with the token's
//    soUnlockCode unlocks the SO PIN; with any other code the token goes back to its blank state (no
//    SO PIN, no user PIN, no objects), and the next command 20 accepts any SO PIN.
//  * Commands 253 and 254 with the token's recoveryCode clear the self-test failure / firmware lock
//    and return an 8-byte block: the code, then the state word before recovery (bit 0 firmware
//    locked, bit 1 self test failed), both little-endian; another code answers 0xA0.
//  * Command 247 keeps 8 blocks of 1,024 bytes (block index 0 to 7); type 1 stores, type 2 returns.
//
// Objects (commands 6, 7, 8, 9, 11, 16, 71, 119):
//  * Handles count up from 1 and are never given again (10000-10002 and 0xFFFFCF08 are skipped).
//    Token objects (CKA_TOKEN true) stay in TokenState::objects across unplug; session objects
//    (CKA_TOKEN false or absent) belong to the requester's process and go with command 71 (its 24-bit
//    process id and the session byte, 255 for every session of the process) or at unplug.
//  * The requester field is read by the firmware: with session ids (3.109-3.255, 4.x, 5.109-5.255,
//    6.0 on) a 24-bit process id and a session byte, else a 32-bit process id. A session object is
//    seen by its own process only.
//  * Private objects (CKA_PRIVATE true; private and secret keys are private unless the template says
//    otherwise) exist only for enciphered requests after a user proof (kind 1): to anything else
//    reads, sizes, changes and destroys answer 0x82 and searches skip them; creating one answers 0x101.
//    A handle that names nothing visible answers 0x82 (objects) or 0x60 (keys of cryptographic
//    commands).
//  * Templates: the five CK_ULONG types (0x0, 0x80, 0x100, 0x121, 0x161) must travel as 4 bytes and
//    booleans as one byte 0 or 1 (else 0x13); a repeated type 0xD1; CKA_LOCAL, CKA_ALWAYS_SENSITIVE
//    and CKA_NEVER_EXTRACTABLE are the token's (0x10); firmware 3.12 takes CKA_LABEL, CKA_APPLICATION
//    and CKA_ID of at most 32 bytes (0x13). Counts that run past the request, or bytes after the last
//    attribute, answer 7.
//  * Command 6: no class 0xD0, classes above 4 0x13. Certificates need CKA_VALUE; keys CKA_KEY_TYPE
//    (0xD0). RSA public keys need modulus and exponent; RSA private keys all eight components or the
//    two primes and the public exponent (the token adds the rest), 512 to 4,096 bits (0x62), checked
//    (0xD1). EC keys (firmware 5 on, else 0x13) on a prime curve the token knows (0x130) with
//    CKA_EC_POINT as an uncompressed point in a DER OCTET STRING, or CKA_VALUE in [1, n). Secret keys:
//    DES 8, DES3 24, AES 16/24/32, generic 1 to 512 bytes (firmware 3.93 on), else 0x13; CKA_VALUE_LEN
//    is set (0xD1 when given otherwise). Defaults: session object, public unless a private or secret
//    key, modifiable, empty label; usage flags false, CKA_SENSITIVE false, CKA_EXTRACTABLE true (public
//    keys too).
//  * Command 9 answers every query (type, reported length, data size, data): an absent attribute -1
//    (status 0x12); key material of a sensitive or unextractable key -1 (0x11); a length query or a
//    capacity below the length gives the length and no data (0x150 for the latter). Precedence of the
//    statuses: 0x69, 0x11, 0x12, 0x150. Command 119 (firmware above 3.76) also gives the key material
//    of extractable keys, sensitive ones only to an enciphered user request (else 0x11), and -1 with
//    0x69 for unextractable keys.
//  * Command 16 changes all or nothing: class, key type, token, private, modifiable, CKA_LOCAL, the
//    key's components, CKA_EC_*, CKA_VALUE_LEN and a key's CKA_VALUE are fixed (0x10 unless the same
//    value); CKA_SENSITIVE does not go back to false nor CKA_EXTRACTABLE to true (0x10); an object with
//    CKA_MODIFIABLE false takes no change.
//  * Command 7 with the read-only byte 1 refuses token objects (0xB5). Command 8 gives the sum of 8 +
//    value length over the attributes; free memory shrinks by it (0x31 when full) and grows back.
//  * Command 11 returns, in ascending order, at most the maximum count of visible objects whose
//    handle lies after the cursor and that hold every template value; key material of a sensitive key
//    never matches.
//
// Cryptography (the key must be visible and allow the use, else 0x60, 0x63 or 0x68):
//  * Commands 12 and 112: the mechanism field travels only on firmware above 3.80 (a 22-byte head on
//    older firmware answers 7). Output reply: 5 output length, 9 bytes that follow, 13 the output; a
//    capacity below the length gives 0x150 with the length and no bytes (the old form's length query
//    is capacity 0). Command 12 takes no field (PKCS#1 v1.5 of the data; a 20-byte block counts as a
//    SHA-1 digest and gets its DigestInfo), 0x1, 0x3 (raw, below the modulus) or 0x6 (a 20-byte SHA-1
//    digest); other fields 0x70; data that do not fit 0x21.
//  * Command 112 (firmware 5 on) signs a hash with no field, 0x1041 or 0x6 (20 bytes), on a curve
//    taught since power-up (else 0x130); the hash is cut to the order's length in whole bytes, no
//    shift (as the host verifies); the signature is r then s, each the order's length in bytes.
//  * Command 104 (firmware 5 on): the start {flag, 104, 32, L, identifier} names a prime curve the
//    token knows (else 0x130). CurveDialogue::Components asks 18 (P), 16 (A), 17 (B), 20 (Gx), 21
//    (Gy), 19 (N) and ends with 22; CurveDialogue::Named asks 23 and, at the next sub-code 32, ends.
//    Each answer is checked: another component than asked (or given before) or a bad encoding 7, a
//    value that is not the curve's 0xD1 (A and B compare modulo P, so -3 is taken); every reply,
//    refusals too, is 6 bytes (a refusal's question byte is 0). A taught curve stays usable until
//    unplug, whatever dialogues run meanwhile.
//  * Command 13 verifies with an RSA public key: the status is the verdict (0, 0xC0, or 0xC1 for a
//    signature not of the modulus length); mechanism field as for command 12.
//  * Commands 121 and 122 (firmware above 2.54; the general HMAC forms 3.93 on, else 0x70) run an HMAC
//    with a secret key allowed CKA_SIGN. 121 answers the context length (216, 220, 236, 472), a
//    nonzero operation word and the context after the inner pad. 122 takes the word back from the same
//    process (else 0x91; once only), the same mechanism (0x70) and the context at its length (7), and
//    answers the MAC length and the MAC (SHA-224 and SHA-384 at 32 and 64 bytes with hmacWideOutput).
//  * Commands 23 and 17: RSA 0x1 and 0x3 (encryption 0x3 above 3.80; no parameter, else 0x71; RSA
//    decryption needs input of the modulus length, 0x41, and good padding, 0x40; raw output is the
//    whole block), and DES/triple-DES ECB, CBC, OFB64, OFB8, CFB64, CFB8 (feedback 3.93 on) and AES
//    ECB, CBC; the padded CBC mechanisms are the host's (0x70). A DES mechanism runs the key's cipher
//    (DES or triple DES); the IV must have the block's length, ECB takes none (0x71); ECB and CBC need
//    whole blocks (0x21 encrypting, 0x41 decrypting). Output reply as for command 12.
//  * Key generation: 24 (firmware above 2.54) DES, DES3, AES (CKA_VALUE_LEN 16/24/32) and generic
//    secret (3.93 on, 8 to 64 bytes); 14 RSA of 512 to 4,096 bits, 114 X9.31 (above 3.76) of 1,024 to
//    4,096 bits in steps of 256 (0x62 otherwise), exponent CKA_PUBLIC_EXPONENT or 65537; 144 EC
//    (firmware 5 on) on a taught curve (0x130). Templates may not carry the key itself (0xD1) nor a
//    class or key type of another kind (0xD1). Generated keys are CKA_LOCAL, sensitive and extractable
//    unless told, with CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE set from that.
//
// Commands that the firmware version lacks answer 0x54: 31 before 3.81, 32 and 239 before 3.87, 238
// before 3.91, 240 before 3.53, 71 outside 3.109-3.255, 4.x, 5.109-5.255 and 6.0 on, 24, 121 and 122 up
// to 2.54, 114 and 119 up to 3.76, 104, 112 and 144 before 5.0.
// Statuses for malformed requests: too short or inconsistent lengths 7, unknown command 0x54, unknown
// user type 0x103, PIN length outside the policy 0xA2, uninitialised user PIN 0x102, answer without a
// challenge 0x91, random request above 8,192 bytes 0x21, a request above 16,384 bytes is refused at its
// first report or block (no acknowledgement / write status 1). requests() keeps the deciphered requests
// in memory for assertions; the simulator writes no log.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovsim {

enum class Transport { Hid, MassStorage };

// Login kinds as the token numbers them.
enum LoginKind : int { kSecurityOfficer = 0, kUser = 1, kVendor2 = 2, kVendor3 = 3 };
inline constexpr int kLoginKinds = 4;

struct PinPolicy {
  uint32_t level = 1;             // complexity level 1 to 4
  uint32_t maxFailedLogins = 10;  // retries of a full counter
  uint32_t minLength = 4;
  uint32_t maxLength = 32;
};

struct PinState {
  std::string pin;  // empty with set == false: not initialised
  bool set = true;
  uint32_t retriesLeft = 10;  // 0 means locked
  PinPolicy policy;
  bool locked() const { return set && retriesLeft == 0; }
};

// How the token asks for a curve in command 104.
enum class CurveDialogue {
  Components,  // asks for P, A, B, Gx, Gy and N (codes 18, 16, 17, 20, 21, 19), then ends with 22
  Named,       // asks for the identifier alone (23), then ends with 22
};

// One object on the token. Values are kept as they travel: the five CK_ULONG types (class, certificate
// type, key type, modulus bits, value length) as 4 bytes little-endian, booleans as one byte.
struct TokenObject {
  std::map<uint32_t, std::vector<uint8_t>> attributes;
  bool sessionObject = false;  // CKA_TOKEN false: gone with its session (command 71) or at unplug
  uint32_t ownerProcess = 0;   // session objects: the requester's process (24 bits with session ids)
  uint8_t ownerSession = 0;    // session objects: the requester's session byte (session-id firmware)
};

struct TokenConfig {
  std::string id;  // device id (file stem in the device folder); empty: "tovelin<n>"
  Transport transport = Transport::Hid;
  uint8_t firmwareMajor = 5, firmwareMinor = 120;
  uint8_t hardwareMajor = 1, hardwareMinor = 0;
  std::string serial = "TV00000000000001";  // padded with spaces to 16 bytes
  std::string label = "Tovelin";            // padded with spaces to 32 bytes
  std::string soPin = "87654321";           // empty: a blank token (command 20 sets it)
  std::string userPin = "12345678";         // empty: user PIN not initialised
  std::string vendor2Pin = "22222222";
  std::string vendor3Pin = "33333333";
  PinPolicy soPolicy, userPolicy, vendorPolicy;
  uint32_t totalMemory = 0x10000;
  uint32_t freeMemory = 0xF000;
  uint32_t soUnlockCode = 0x5A5AA5A5;
  uint32_t recoveryCode = 0x13572468;
  bool firmwareLocked = false;
  bool selftestFailed = false;
  // A new session key at every PIN proof; false keeps the first key until unplug (lets several
  // host processes stay logged in at once, since the token holds one key).
  bool freshSessionKeyPerProof = true;
  CurveDialogue curveDialogue = CurveDialogue::Components;
  // Command 122 answers SHA-224 and SHA-384 MACs at the width of the digest they are cut from (32, 64).
  bool hmacWideOutput = false;
  // HID: the instance part of the interface path; empty: derived from the id.
  std::string instanceId;
  // Mass storage: disk device number and removable drive letter; 0: chosen by the simulator.
  uint32_t deviceNumber = 0;
  char driveLetter = 0;
};

// The token's whole state; withToken() hands it out under the token's lock.
struct TokenState {
  uint8_t firmware[2] = {0, 0};
  uint8_t hardware[2] = {0, 0};
  std::array<uint8_t, 16> serial{};
  std::array<uint8_t, 32> label{};
  bool initialized = true;                 // false: blank, command 20 takes any SO PIN
  std::array<PinState, kLoginKinds> pins;  // indexed by LoginKind
  uint32_t totalMemory = 0, freeMemory = 0;
  uint32_t fipsMode = 0;
  uint32_t flashState = 0;
  uint32_t flashWord = 0;
  bool firmwareLocked = false, selftestFailed = false;
  uint32_t soUnlockCode = 0, recoveryCode = 0;
  std::array<std::array<uint8_t, 1024>, 8> ioBlocks{};
  std::array<uint8_t, 16> ioPattern{};  // of the last I/O test request
  uint8_t ioMark = 0;
  uint32_t ioWord = 0;
  std::optional<std::array<uint8_t, 16>> sessionKey;  // set by a successful PIN proof
  int loggedInKind = -1;                              // login kind of the last successful proof, -1 none
  uint32_t seedBytes = 0;                             // total bytes given by command 25
  bool freshSessionKeyPerProof = true;
  CurveDialogue curveDialogue = CurveDialogue::Components;
  bool hmacWideOutput = false;
  std::map<uint32_t, TokenObject> objects;  // by handle
  uint32_t nextHandle = 1;                  // handles are never reused

  // Stores an object as it is (no checks, as a fixture would), charges its size to the free memory
  // and returns its new handle.
  uint32_t insertObject(TokenObject object);
};

// One request as the token received it (deciphered), for assertions.
struct RequestRecord {
  uint64_t connection = 0;     // connection that delivered the request
  uint8_t mode = 0;            // byte 0 as sent
  uint8_t command = 0;         // command byte after deciphering (0 for modes 2 and 5)
  std::vector<uint8_t> plain;  // the whole request, deciphered
  uint32_t status = 0;         // status answered (0 when no reply head was sent)
  bool interleaved = false;    // a report/block of another connection arrived during this message
  bool answered = true;        // false when a fault suppressed the reply
  uint64_t workNanos = 0;      // time the command itself took (key work), for benchmarks to subtract
};

// Faults of the next exchanges. Counters count down as they are used.
struct FaultPlan {
  int dropReports = 0;                 // next N received reports/blocks are lost: not used, and a HID
                                       //   report not acknowledged (a block write still answers 0)
  int skipAcks = 0;                    // next N HID reports are used but not acknowledged
  int markerOffset = 0;                // HID: next reply's first report puts its marker this many bytes later
                                       //   (data that no longer fits moves to the next report)
  int markerOffsetReplies = 0;         //   for this many replies
  int breakChain = 0;                  // next N multi-report/-block replies: the 2nd report has a wrong
                                       //   chain id (HID) / the 2nd block a wrong marker (mass storage)
  int silentReplies = 0;               // next N requests get no reply (HID: no reply reports; mass
                                       //   storage: the reply read returns a zero block)
  int replyLengthDelta = 0;            // next reply: payload grows (zero bytes) or shrinks by this many
  int replyLengthReplies = 0;          //   bytes, for this many replies (may cut into the 5-byte head)
  std::optional<uint32_t> nextStatus;  // next command (modes 0/1) answers only this status
  int lenientChallenges = 0;           // next N challenges come with status 0x10005
};

class Simulator {
 public:
  // Binds to a device folder; empty: plat::deviceDir(). The folder is created when missing.
  explicit Simulator(std::string deviceDir = {});
  ~Simulator();  // unplugs every token
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Creates a token and plugs it in; returns its id. Throws std::runtime_error on a duplicate id or
  // when the device cannot be published.
  std::string attach(const TokenConfig& config);
  // Removal and arrival: unplug closes every connection, drops partial messages, the pending reply,
  // the challenge, the session key and the login; the state otherwise stays. plug republishes it.
  void unplug(const std::string& id);
  void plug(const std::string& id);
  bool isPlugged(const std::string& id) const;
  std::vector<std::string> ids() const;

  const std::string& deviceDir() const;
  // Interface path the token publishes (HID path, or the disk interface path).
  std::string interfacePath(const std::string& id) const;
  // Mass storage: device number and drive letter.
  uint32_t deviceNumber(const std::string& id) const;
  char driveLetter(const std::string& id) const;

  // Runs fn on the token's state under the token's lock (read or change it).
  void withToken(const std::string& id, const std::function<void(TokenState&)>& fn);
  TokenState state(const std::string& id) const;  // a copy

  void setFaults(const std::string& id, const FaultPlan& faults);
  FaultPlan faults(const std::string& id) const;  // what remains

  std::vector<RequestRecord> requests(const std::string& id) const;
  void clearRequests(const std::string& id);
  // True once reports or blocks of two messages from different connections ever interleaved: a
  // report or block came from one connection while another connection, still open, was sending a
  // message (HID) or was sending a request or had its reply unread (mass storage).
  bool interleavingSeen(const std::string& id) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovsim
