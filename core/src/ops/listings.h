// The listings of a token's certificates and public keys, and the certificate of a listed public key.
// Callers hold apiMutex.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace kmtvxe {

// What the walk finds of one certificate object, as the item lists carry it.
struct CertificateItems {
  std::string cert;  // with the certificates only: Base64 of the stored value
  std::string keyId;
  std::string pubKey;
  std::string subject;
};
// The item list of one field: every item followed by ";".
std::string joinItems(const std::vector<CertificateItems>& items, std::string CertificateItems::*field);

struct ListingOptions {
  bool withCertificates = false;  // getCerts
  bool refillTable = false;       // getTokenCertsInfo and getPubKeys refill the certificate table
};
// Walks the certificate objects of the token in the slot on a session of the call and hands their
// items to deliver; the session is released afterwards, and a failed release decides the result.
// 512, 530 (no certificates), 531 (more than the table holds), or a step's code.
int listCertificates(int slotIndex, const ListingOptions& options,
                     const std::function<int(const std::vector<CertificateItems>&)>& deliver);
// The public keys of the token's public-key objects, as an item list. 643 when there are none.
int listPublicKeys(int slotIndex, const std::function<int(const std::string&)>& deliver);
// The certificate of the table entry with that public key item, as one line of Base64. 532, 533.
int certificateByPublicKey(const char* pubKey, std::string& certText);

}  // namespace kmtvxe
