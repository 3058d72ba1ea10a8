// Request parsing and the readers a loaded request serves.
#include <pki/csr.h>
#include <pki/pkilib.h>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  static int started = initPkiLibrary();
  (void)started;
  if (size > 1 << 16) return 0;
  PKI_CSR csr;
  // The request is loaded straight from the fuzzer's bytes, so no copy is made first; input that
  // does not parse ends the run here.
  if (csr.loadFromBuffer(data, static_cast<int>(size)) != 0) return 0;
  SubjectFields f;
  csr.getSubj(&f);
  std::string s;
  csr.getChgPass(s);
  int n = 0;
  csr.getKeyLen(&n);
  for (const char* name : {"keyUsage", "extendedKeyUsage", "nsCertType", "subjectKeyIdentifier",
                           "authorityKeyIdentifier", "subjectAltName"}) {
    // Each name is looked up with both values of the last argument, whether or not the request
    // contains it; s and n are simply reused.
    csr.getExtension(name, s, &n, false);
    csr.getExtension(name, s, &n, true);
  }
  PKI_Buf tbs, out;
  csr.createTBS(tbs);
  csr.writeToBuffer(&out, 0);
  PKI_Sign* sig = nullptr;
  csr.getSign(&sig);
  delete sig;
  return 0;
}
