// JSON documents and member paths.
#include "tq_json.h"

#include <stdint.h>
#include <stdlib.h>

// Volatile, so the compiler cannot drop the token reads summed into it.
static volatile unsigned sink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  json_tok* toks = json_tokenize(text, size);
  if (toks) {
    static const char* paths[] = {"a", "a.b", "a[0]", "a[1].b", "tq_ipInstanceID", "x[2][0]", "a.b.c[3]", ""};
    for (const char* p : paths) {
      const json_tok* t = json_find(p, toks);
      if (t)
        for (uint32_t i = 0; i < t->len; i++) sink = sink + static_cast<unsigned char>(t->ptr[i]);
    }
    free(toks);
  }
  // The same text is scanned again without allocation: grow stays 0 in the zeroed scanner, so a
  // document needing more than these eight tokens exercises the array-full path.
  json_tok fixed[8];
  json_scanner s{};
  s.cur = text;
  s.end = text + size;
  s.toks = fixed;
  s.cap = 8;
  json_scan_document(&s);
  return 0;
}
