// RSA key blocks (two primes and d, 256 bytes) and the other key forms read from the same bytes;
// whatever loads is written out in every form and read back.
#include <cstring>

#include <pki/pkilib.h>
#include <pki/rsa.h>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  static int started = initPkiLibrary();
  (void)started;
  if (size > 4096) return 0;
  PKI_Buf in;
  if (in.allocate(static_cast<int>(size)) != 0) return 0;
  if (size) memcpy(in.start, data, size);
  for (int format : {PKI_KEY_BLOCK, PKI_KEY_PRIVATE, PKI_KEY_PUBLIC}) {
    PKI_RSAAgent key;
    if (key.load(&in, format, "") != 0) continue;
    int len = 0;
    key.getKeyLen(&len);
    PKI_Buf out, id;
    PKI_Extensions::getHash(&key, &id);
    key.save2Buffer(&out, "", PKI_KEYTYPE_SPKI, PKI_FMT_DER);
    key.save2Buffer(&out, "", PKI_KEYTYPE_PKCS1_PUBLIC, PKI_FMT_PEM);
    if (key.save2Buffer(&out, "", PKI_KEYTYPE_PRIVATE, PKI_FMT_KEYBLOCK) == 0) {
      PKI_RSAAgent again;
      again.load(&out, PKI_KEY_BLOCK, "");
    }
    if (key.save2Buffer(&out, "", PKI_KEYTYPE_PRIVATE, PKI_FMT_DER) == 0) {
      PKI_RSAAgent again;
      again.load(&out, PKI_KEY_PRIVATE, "");
    }
    PKI_RSAParts parts;
    if (key.dump2Struct(&parts) == 0) {
      PKI_RSAAgent fromParts;
      fromParts.load(&parts);
    }
  }
  return 0;
}
