// The PKCS#10 request builder: the key pair lives on the token, which also signs the request.
#pragma once
#include <cstddef>
#include <string>

namespace kmtvxe {

// The arguments of genCSR and exGenCSR.
struct CsrRequest {
  const char* keyId = "";                 // hex CKA_ID of an existing pair; empty: a new pair
  const char* const* subject = nullptr;   // 16 entries (the last one the challenge password)
  const char* const* altNames = nullptr;  // 6 comma-separated lists, or null
  int keyBits = 0;
  int x931 = 0;
  int extractable = 0;
  int resetSignMech = 0;
  const char* keyUsage = "";
  const char* extendedKeyUsage = "";
  bool outputsGiven = true;  // the caller has both output buffers (else 535, before any work)
};

// Builds, signs and checks the request, holding apiMutex throughout, under its own frame "inGenCSR".
// On success base64 holds the DER as one line of Base64 and pem the PEM text, both shorter than room.
int inGenCSR(const CsrRequest& request, size_t room, std::string& base64, std::string& pem);

}  // namespace kmtvxe
