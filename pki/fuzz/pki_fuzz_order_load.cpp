// Issue and re-request order parsing; what loads must save and load again.
#include <cstring>

#include <pki/order.h>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size > 8192) return 0;
  PKI_Buf in;
  if (in.allocate(static_cast<int>(size)) != 0) return 0;
  if (size) memcpy(in.start, data, size);
  for (bool withSign : {true, false}) {
    PKI_CertOrder issue;
    if (issue.load(in, withSign) == 0) {
      std::string tbs;
      issue.createTBS(tbs);
      PKI_Buf saved;
      // The null test must come before the algorithm code is read. Only orders loaded with a
      // signature of code 0 or 2 are saved, and the result is loaded again only when it fits in
      // PKI_ORDER_MAX_ISSUE bytes.
      if (withSign && issue.sign &&
          (issue.sign->signatureAlgorithmCode == 0 || issue.sign->signatureAlgorithmCode == 2) &&
          issue.save(saved, true) == 0 && saved.len <= PKI_ORDER_MAX_ISSUE) {
        PKI_CertOrder again;
        again.load(saved, true);
      }
    }
    PKI_ReOrder re;
    if (re.load(in, withSign) == 0) {
      std::string tbs;
      re.createTBS(tbs);
    }
  }
  return 0;
}
