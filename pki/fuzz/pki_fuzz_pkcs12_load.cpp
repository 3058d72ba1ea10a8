// PKCS#12 parsing with the seed's password and with none, and every reader of what loads.
#include <cstring>

#include <pki/certificate.h>
#include <pki/pkcs12.h>
#include <pki/pkilib.h>
#include <pki/rsa.h>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  static int started = initPkiLibrary();
  (void)started;
  if (size > 1 << 14) return 0;
  PKI_Buf in;
  if (in.allocate(static_cast<int>(size)) != 0) return 0;
  if (size) memcpy(in.start, data, size);
  for (const char* password : {"fuzz", ""}) {
    PKI_PKCS12 p12;
    // A failed load moves on to the next password instead of ending the run, and each pass starts
    // with a fresh container object.
    if (p12.load(&in, password) != 0) continue;
    PKI_Certificate cert;
    if (p12.getCert(&cert) == 0) {
      PKI_Buf der;
      cert.writeToBuffer(&der, 0);
      PKI_RSAAgent* pub = nullptr;
      // On success the caller owns the public key and must delete it.
      if (cert.getPubKey(&pub) == 0) {
        PKI_Buf id;
        PKI_Extensions::getHash(pub, &id);
        delete pub;
      }
    }
    // This key is a local object that getPrvKey fills in, so nothing is deleted. It is tried even
    // when no certificate was found.
    PKI_RSAAgent key;
    if (p12.getPrvKey(&key) == 0) {
      PKI_Buf out, id;
      key.save2Buffer(&out, "", PKI_KEYTYPE_PRIVATE, PKI_FMT_DER);
      key.save2Buffer(&out, "", PKI_KEYTYPE_SPKI, PKI_FMT_DER);
      PKI_Extensions::getHash(&key, &id);
    }
  }
  return 0;
}
