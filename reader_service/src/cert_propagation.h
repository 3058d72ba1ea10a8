// Copies a bound token's certificates into the "MY" stores of the console user and of the machine, each
// with key provider information naming the smart-card provider and the key's container, so that the
// certificate's key is reached through the card.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "plat/certstore.h"

namespace rdrsvc {

constexpr const char* kSmartCardProvider = "Microsoft Base Smart Card Crypto Provider";
constexpr uint32_t kProvRsaFull = 1;
constexpr uint32_t kAtKeyExchange = 1;
// Name of the certificate property that holds the key provider information.
constexpr const char* kKeyProvInfoProperty = "KeyProvInfo";
constexpr CK_SLOT_ID kMaxCertSlot = 64;
constexpr CK_ULONG kMaxCertificates = 256;
constexpr CK_ULONG kAttributeBuffer = 200;

// Key provider information of a certificate.
struct KeyProvInfo {
  std::u16string containerName;
  std::u16string provName;
  uint32_t provType = 0;
  uint32_t flags = 0;
  uint32_t provParamCount = 0;
  uint32_t keySpec = 0;
};

// Stored form: the two names in UTF-16LE, each with its terminating zero, then provType, flags, the
// provider parameter count and keySpec as 32-bit little-endian numbers.
std::string encodeKeyProvInfo(const KeyProvInfo& info);
std::optional<KeyProvInfo> decodeKeyProvInfo(const std::string& bytes);
// ASCII or Latin-1 bytes widened to UTF-16.
std::u16string widen(const std::string& text);

enum InstallResult : int { kInstallOk = 0, kInstallAttributeFailed = 1, kInstallNoMemory = 2 };

class CertPropagation {
 public:
  // tell: told one line for each certificate copied or skipped, with the reason for a skip.
  CertPropagation(CK_FUNCTION_LIST* f, std::string logindFolder,
                  std::function<void(const std::string&)> tell = {})
      : f_(f), logindFolder_(std::move(logindFolder)), tell_(std::move(tell)) {}

  // One run for a bound token: its own session on the slot, the copy, the session closed.
  void tokenCertThread(CK_SLOT_ID slot) const;
  int installTokenCerts(CK_SESSION_HANDLE session) const;
  // why: on failure, what failed, for a person.
  bool propCert(const std::string& containerName, const std::string& der, plat::StoreLocation location,
                std::string* why = nullptr) const;
  // The public key with the certificate's CKA_ID: its handle, or -1 when there is none.
  long getKeyFromX509Cert(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE cert) const;

 private:
  void tell(const std::string& line) const;
  // The certificate's label as a person reads it.
  std::string labelOf(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE cert) const;

  CK_FUNCTION_LIST* f_;
  std::string logindFolder_;
  std::function<void(const std::string&)> tell_;
};

}  // namespace rdrsvc
