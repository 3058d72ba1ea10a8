// What the conformance rules share beyond the suite's context: the expected objects on the token and
// the keys the cryptographic rules use.
#pragma once
#include <optional>
#include <string>

#include "crypto.h"
#include "suite.h"

namespace p11suite {

// Object search, attribute reads and the expected objects.
void objectRules(Context& c);
// Digests, signatures, encryption, key generation and random data, checked with libcrypto.
void operationRules(Context& c);

// The handles of the expected object (by class, CKA_ID and label) in a session.
std::vector<CK_OBJECT_HANDLE> findExpected(const Module& m, CK_SESSION_HANDLE s, const ObjectExpectation& o,
                                           CK_RV& rv);

// The public key of a key object (public or RSA private key), built by libcrypto from its attributes.
PKey publicKeyOf(const Module& m, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, CK_KEY_TYPE type,
                 std::string& why);

// A key pair to exercise: the token's own (from the expected objects) or a session pair generated
// for the run.
struct KeyPair {
  CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
  PKey publicKey;
  CK_OBJECT_HANDLE publicObject = CK_INVALID_HANDLE;  // may be absent for a token's private key
  std::string origin;                                 // for messages
};
// The key pair of this type for a logged-in session; nothing, with the reason in why, when the token
// holds none and cannot generate one.
std::optional<KeyPair> keyPairFor(Context& c, CK_SESSION_HANDLE s, CK_KEY_TYPE type, std::string& why);
// Generates a session key pair (RSA 2048 or EC P-256).
std::optional<KeyPair> generateKeyPair(Context& c, CK_SESSION_HANDLE s, CK_KEY_TYPE type, CK_RV& rv);

// What the concurrency part signs with: the first signing mechanism the expected file exercises whose
// key type the token holds as an expected object, with that key's public half for libcrypto.
struct SharedSigner {
  CK_MECHANISM_TYPE mechanism = 0;
  ObjectExpectation key;
  PKey publicKey;
  CK_RV init(const Module& m, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE privateKey) const;
  // C_Sign of a fixed message after init; on CKR_OK, valid tells whether libcrypto accepts it.
  CK_RV sign(const Module& m, CK_SESSION_HANDLE s, bool& valid, std::string& why) const;
};
// Nothing when nothing is to be signed; s is a logged-in session.
std::optional<SharedSigner> sharedSigner(Context& c, CK_SESSION_HANDLE s);

// DER of the P-256 curve's object identifier (CKA_EC_PARAMS).
std::string p256Params();

}  // namespace p11suite
