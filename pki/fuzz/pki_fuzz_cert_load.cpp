// Certificate parsing and every reader of a parsed certificate.
#include <cstring>

#include <pki/certificate.h>
#include <pki/pkilib.h>
#include <pki/rsa.h>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  // The static initialiser runs the library setup once per process, on the first input, and later
  // inputs reuse it.
  static int started = initPkiLibrary();
  (void)started;
  if (size > 1 << 16) return 0;
  PKI_Buf in;
  if (in.allocate(static_cast<int>(size)) != 0) return 0;
  if (size) memcpy(in.start, data, size);
  PKI_Certificate cert;
  if (cert.load(&in) != 0) return 0;
  SubjectFields f;
  cert.getSubj(&f);
  cert.getIssuer(&f);
  std::string s;
  cert.getSerialNo(s);
  PKI_Buf out;
  cert.writeToBuffer(&out, 0);
  cert.writeToBuffer(&out, 1);
  cert.getSubjDER(&out);
  cert.createTBS(out);
  // The caller owns the object handed back. Starting from null keeps the delete harmless if
  // nothing was stored.
  PKI_Sign* sig = nullptr;
  cert.getSign(&sig);
  delete sig;
  PKI_RSAAgent* key = nullptr;
  if (cert.getPubKey(&key) == 0) {
    PKI_Buf id;
    PKI_Extensions::getHash(key, &id);
    delete key;
  }
  unsigned char critical = 0;
  cert.getExtension("keyUsage", s, &critical);
  cert.getExtension("subjectAltName", s, &critical);
  // The certificate serves as its own issuer, so the signature check runs without a second input;
  // its result does not matter here.
  cert.verify(&cert);
  return 0;
}
