// The card's key containers, built from the token's certificates and public keys paired by CKA_ID, and the
// container map file image built from them.
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

#include "vendor_context.h"

namespace quill {

constexpr uint8_t kNotRead = 0xFF;
constexpr uint32_t kBitsUnknown = 0xFFFFFFFF;

struct PKCSContainer {
  std::string containerName;
  CK_FUNCTION_LIST* functionList = nullptr;
  CK_SESSION_HANDLE sessionHandle = 0;
  CK_OBJECT_HANDLE objectHandle = 0;  // the certificate when fromCertificate, else the public key
  CK_SLOT_ID slotID = 0;
  bool fromCertificate = false;
  std::string keyId;
  uint8_t canVerify = kNotRead;
  uint8_t canEncrypt = kNotRead;
  uint32_t keyBits = kBitsUnknown;

  bool Initialize(CK_SLOT_ID slot, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, bool fromCert,
                  const std::string& name, const std::string& id);
  // The public key object; Cryptool::kNoObject when missing.
  CK_OBJECT_HANDLE publicKey() const;
  bool GetdwKeySpec(DWORD keySpec) const;
  bool DeleteContainer();
  bool DeleteCertificate();
  bool DeletePublicKey();
  bool DeletePrivateKey();
};

namespace Pkcs {
bool CreateContainerTable(CK_SLOT_ID slot, CK_SESSION_HANDLE session, VendorContext* vs);
// Bits of the container's key; 0 when it cannot be read.
uint32_t GetKeySize(const PKCSContainer* c);
// The key as a public-key blob; with a short or null buffer only *len is set.
bool DoExportPublicKey(PKCSContainer* c, uint8_t* buf, DWORD* len);
}  // namespace Pkcs

// 0 on success.
DWORD CreateCMapFile(VendorContext* vs);
// Frees every container and the map image; the slots are emptied.
void freeContainers(VendorContext* vs);
// The container at an index, null when none; its session follows the context's.
PKCSContainer* containerAt(VendorContext* vs, BYTE index);

}  // namespace quill
