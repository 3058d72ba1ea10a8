// Operation layer behind the certificate, key and object exports: the usage profile check, the
// key-pair templates, the token certificate table, the slot watcher and the small text helpers the
// certificate exports share.
#pragma once
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "kmtvxe/kmtvxe.h"
#include "p11.h"
#include "pki/buf.h"
#include "pki/certificate.h"

namespace kmtvxe {

// Rooms of the hosts' output buffers, terminator included. The exports take no sizes, so each
// output is held to what its callers pass and refused with 531 beyond that.
constexpr size_t kRoomCertList = 1000000;     // getCerts, getTokenCertsInfo, getTokenPubKeys
constexpr size_t kRoomPubKeysList = 5000000;  // getPubKeys
constexpr size_t kRoomCertById = 4096;        // getCertById
constexpr size_t kRoomPublicObject = 4096;    // getPublicObject, each output
constexpr size_t kRoomKeyIdList = 8196;       // getKeyPairs, getKeysId
constexpr size_t kRoomSecKeyLabels = 4096;    // getSecKeyHandle labels
constexpr size_t kMaxSecKeyHandles = 100;     // getSecKeyHandle handles
constexpr size_t kRoomCommonName = 256;       // getCN
constexpr size_t kRoomSubject = 4096;         // getCertData subject
constexpr size_t kRoomPubKeyText = 8196;      // getCertData public key
constexpr size_t kRoomKeyIdText = 1024;       // getCertData key ID
constexpr size_t kRoomCertInfo = 8196;        // getInfoCertificate
constexpr size_t kRoomExtensions = 8196;      // getCertExtension
constexpr size_t kRoomExtItem = 1024;         // getExtByName
constexpr size_t kRoomInjectInfo = 1024;      // injectCert
constexpr size_t kRoomImportKeyId = 256;      // import

// An operation-layer log entry (location in apiwrapper); an empty message is the start entry.
void logOperation(const char* name, const std::string& message, const std::string& code, int line);
// A failure entry: the code's text and the code.
void logOperationResult(const char* name, int code, int line);

// Copies text and its terminator into out when it fits room; false (nothing written) otherwise.
bool copyWithNul(char* out, const std::string& text, size_t room);
// Appends text (and a terminator) after the zero-terminated contents of out within room.
bool appendWithNul(char* out, const std::string& text, size_t room);

// The public key of a certificate or key as a one-line Base64 body of its "PUBLIC KEY" PEM.
// 0, 1000 (no key or PEM write failed), 649 (nothing read back), 504.
int publicKeyItem(EVP_PKEY* key, std::string& item);

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
// A duplicate of the certificate's X509 to work on: 0, or 1005 with the step's log entry.
int duplicateCert(const PKI_Certificate& cert, X509Ptr& out);

// Loads certificate text (PEM or bare Base64 of the DER): 0, 1021, 1120 or 1006, with the step's
// log entry.
int loadCertText(const char* text, PKI_Certificate& cert);

// The logged-in session of the current slot; false while no login holds.
bool currentLoginSession(CK_SESSION_HANDLE& session);

// An object's whole CKA_ID (its length first, then its bytes).
int readObjectId(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, PKI_Buf& keyId);

// A session of one export: released (closed unless it is a login session) at most once.
class CallSession {
 public:
  CallSession() = default;
  ~CallSession() { release(); }
  CallSession(const CallSession&) = delete;
  CallSession& operator=(const CallSession&) = delete;
  // getTokenSlotId and getSlotSession of the slot index.
  int open(int slotIndex);
  CK_SESSION_HANDLE handle() const { return session_; }
  int release();

 private:
  CK_SESSION_HANDLE session_ = 0;
  bool open_ = false;
};

// Usage profile check: result 0 when the certificate fits the profile, else the first failing code.
void inCheckUsage(const PKI_Certificate& cert, const char* profile, int& result);

// RSA key-pair templates (13 entries each) with owned values.
class KeyPairTemplates {
 public:
  static constexpr CK_ULONG kCount = 13;
  CK_ATTRIBUTE pub[kCount];
  CK_ATTRIBUTE priv[kCount];

  KeyPairTemplates();
  KeyPairTemplates(const KeyPairTemplates&) = delete;
  KeyPairTemplates& operator=(const KeyPairTemplates&) = delete;
  // Points entry i of the public (isPub) or private template at a fresh copy of the bytes.
  void set(bool isPub, size_t i, CK_ATTRIBUTE_TYPE type, const void* value, size_t len);
  // Entry i of a template with no value (length 0 or the given length with room for a read).
  void setEmpty(bool isPub, size_t i, CK_ATTRIBUTE_TYPE type, size_t room);

 private:
  std::array<std::vector<unsigned char>, kCount> pubValues_, privValues_;
};
void buildKeyPairTemplates(KeyPairTemplates& t, const char* label, CK_ULONG modulusBits);
// Index of an attribute in a key-pair template, or kCount.
size_t templateIndex(const CK_ATTRIBUTE* tmpl, CK_ATTRIBUTE_TYPE type);

// Token certificate table: the certificates of the token last listed by getTokenCertsInfo or
// getPubKeys, searched by getCertById.
struct TokenCertEntry {
  CK_OBJECT_HANDLE objectHandle = 0;
  PKI_Certificate certificate;
  std::vector<unsigned char> keyId;
  std::string publicKeyText;
};
constexpr size_t kTokenCertMax = 100;
struct TokenCertTable {
  std::array<TokenCertEntry, kTokenCertMax> entries;
  size_t count = 0;
  bool built = false;
};
TokenCertTable& tokenCertTable();
// First valid entry whose public key item equals pubKey; null for none.
const TokenCertEntry* findTokenCert(const std::string& pubKey);

// Slot watcher: registration and thread start (waitForSlotEvent's work after its log entries).
void initializeSlotWatcher();
int addSlotWatcher(int slotIndex, const char* tokenSerial, const char* authId, SlotEventCallback callback,
                   void* context);

}  // namespace kmtvxe
