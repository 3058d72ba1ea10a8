// Digests in software (a buffer, a file read in blocks, a certificate's DER) and on the token.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace kmtvxe {

// A digest as the exports hand it out: its bytes and their lower-case hex text.
struct DigestValue {
  std::vector<unsigned char> bytes;
  std::string hex;
};

// The digest bytes of genHash's data: dataType 0 a file path, 1 bytes, 2 certificate text. Runs
// without apiMutex. 0, 518, 546, 548, 549, 550, 551, 504, 1005, 1006, 1120.
int digestBytes(int hashAlg, int dataType, const unsigned char* data, int len,
                std::vector<unsigned char>& digest);
// genHash's work: the digest bytes and their hex text.
// 0, 518, 546, 548, 549, 550, 551, 504, 1005, 1006, 1120.
int softwareDigest(int hashAlg, int dataType, const unsigned char* data, int len, DigestValue& digest);

// genHashByToken's work on the slot's session (the login session, or one of the call). The digest goes
// to deliver before the session is released; a failed release decides the result.
int tokenDigestOf(int slotIndex, int hashAlg, const unsigned char* data, int len,
                  const std::function<void(const DigestValue&)>& deliver);

}  // namespace kmtvxe
