// DER dump of arbitrary bytes in both modes.
#include <cstring>

#include <pki/asn1dump.h>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size > 1 << 16) return 0;
  PKI_Buf in, out;
  if (in.allocate(static_cast<int>(size)) != 0) return 0;
  if (size) memcpy(in.start, data, size);
  Asn1Dumper dumper;
  for (int mode : {0, 2}) {
    if (dumper.dump(&in, &out, mode) == 0) {
      // A successful dump must end in a zero byte that len counts, with no zero before it: four
      // characters of text give a len of 5.
      if (out.len < 1 || out.start[out.len - 1] != 0 || memchr(out.start, 0, out.len - 1)) __builtin_trap();
    }
  }
  return 0;
}
