// Keys and certificates as a token or a caller might hand them over, through the key-record writer and
// the certificate slot with every accessor.
#include <cstring>

#include "hidconv/cert_cache.h"
#include "hidconv/key_blob.h"

using namespace hidconv;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void touch(const uint8_t* p, size_t n) {
  check((p == nullptr) == (n == 0));
  volatile uint8_t sink = 0;
  for (size_t i = 0; i < n; ++i) sink = sink ^ p[i];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  uint8_t blob[kGmRsaPrivateKeyBlobSize];
  std::memset(blob, 0xa5, sizeof blob);
  if (private_key_to_gm_blob(data, size, blob) == 0) {
    const uint32_t bits = blob[4] | blob[5] << 8 | blob[6] << 16 | static_cast<uint32_t>(blob[7]) << 24;
    check(bits > 0 && bits <= kGmRsaMaxBits);
  } else {
    for (uint8_t b : blob) check(b == 0xa5);
  }

  if (cert_cache_load(data, size) == 0) {
    size_t n = 0;
    const uint8_t* p = cert_serial(&n);
    touch(p, n);
    p = cert_subject_der(&n);
    touch(p, n);
    p = cert_issuer_der(&n);
    touch(p, n);
    p = cert_subject_cn(&n);
    touch(p, n);
    p = cert_issuer_cn(&n);
    touch(p, n);
    p = cert_label(&n);
    touch(p, n);
    char y[4], m[2], d[2];
    cert_start_date(y, m, d);
    cert_end_date(y, m, d);
  }
  cert_cache_free();
  return 0;
}
