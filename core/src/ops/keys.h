// Keys on the token: key IDs of private keys, the public objects of a key ID, secret keys, and key
// generation on the token of the current login. Callers hold apiMutex.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

namespace kmtvxe {

// Filters of the private-key walk: 0 every private key, 1 with a public key of the same CKA_ID, 2 with
// a certificate, 3 with both, 4 without a certificate; kKeyPairsOnly: a public key but no certificate.
constexpr int kKeyPairsOnly = -1;
// The key IDs of the current slot's private keys that pass the filter, upper-case hex, each followed
// by ";". 0, 513, 517 (no private keys, list empty), 629 (another filter), 548 (more than 100).
int privateKeyIds(int filter, std::string& list);

// The certificate (one-line Base64) and the public key item of the key ID on the token in the slot,
// each handed to its deliver as it is found. 512, 501, 1021, 503 (neither), or a step's code. Without
// deliverPubKey only the certificate is looked up (503 when there is none).
int publicObjectsOf(int slotIndex, const char* keyIdHex,
                    const std::function<int(const std::string&)>& deliverCert,
                    const std::function<int(const std::string&)>& deliverPubKey);

// The secret keys of the current slot. 511, 512, 513, 637 (none), 548 (more than 100).
int listSecretKeys(std::vector<CK_OBJECT_HANDLE>& keys);
// Their labels joined by ";" and their handles as 32-bit numbers.
int secretKeyLabels(const std::vector<CK_OBJECT_HANDLE>& keys, std::string& labels,
                    std::vector<unsigned int>& handles);

struct GeneratedPair {
  CK_OBJECT_HANDLE privateKey = 0, publicKey = 0;
  std::string keyIdHex;  // lower-case
};
// An RSA key pair on the current slot's token whose keys carry the library's key identifier.
// outputsGiven: the caller has somewhere to put the result (else 535, before the token is asked).
int generateKeyPair(const char* label, int keyBits, int x931, int extractable, int sensitive,
                    bool outputsGiven, GeneratedPair& out);
// A DES, triple DES or AES secret key on the current slot's token.
int generateSecretKey(int mechanism, const char* label, int keyLength, int extractable, int sensitive,
                      bool outputGiven, CK_OBJECT_HANDLE& key);

}  // namespace kmtvxe
