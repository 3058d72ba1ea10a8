// The check that reconciles the data to be signed, the digest it may already be and the signing
// settings, and gives what the token signs.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

namespace kmtvxe {

// The mechanism a signature uses, with its PSS parameter block kept beside it so that the pointer
// inside `mechanism` stays valid for as long as this record lives. Not copyable for that reason.
struct SignMechanism {
  CK_MECHANISM mechanism{};
  CK_RSA_PKCS_PSS_PARAMS pss{};
  SignMechanism() = default;
  SignMechanism(const SignMechanism&) = delete;
  SignMechanism& operator=(const SignMechanism&) = delete;
};

// The digest the host computes before signing, as genHash computes it: dataType 0 a file path (at
// most 399 bytes), 1 a buffer. 0 or genHash's code (518, 546, 550, 551, ...).
int hostDigest(int hashAlg, int dataType, const unsigned char* data, size_t length,
               std::vector<unsigned char>& digest);

// Reconciles the data to be signed with the stored settings. tbsType: 0, 3, 4 bytes (already
// decoded), 1 DigestInfo text, 2 file path. tbsHashAlg: the HashAlg the data already is, 0 when it is
// not a digest. Outputs that a case does not produce are left as they are:
//   digest     the digest bytes (d of them)
//   digestHex  the digest as hex text (2d characters)
//   tbsText    the DigestInfo as hex text, or the data as text when no digest is involved
//   mechanism  the token mechanism (for formats 0 and 1)
// Returns 0 or a library code. Called with apiMutex held; releases it around host digesting.
int checkSignMech(int tbsType, int tbsHashAlg, const unsigned char* data, int length,
                  std::vector<unsigned char>& digest, std::string& digestHex, std::string& tbsText,
                  SignMechanism& mechanism);

// Reads a DigestInfo given as Base64 of its DER or as hex text; takes the digest that follows the
// header. prefix receives the lower-case header of hashAlg. 0, 518, 546, 558, 1021, 1120.
int checkDigestInfo(const char* digestInfo, int length, int hashAlg, std::string& prefix,
                    std::string& digestHex, std::vector<unsigned char>& digest);

// checkSignMechanism's work: the same check against settings given with the call, written as it goes
// through info (the DigestInfo header, or the data as text) and digest (hex text, with or without a
// terminator of its own).
struct SignInputOutputs {
  std::function<void(const std::string&)> info;
  std::function<void(const std::string& hex, bool terminated)> digest;
};
int checkSignInput(int tbsType, int tbsHashAlg, const unsigned char* tbs, int tbsLen, int signatureFormat,
                   int signHashAlg, int signMechanism, const SignInputOutputs& out);

}  // namespace kmtvxe
