// A key container's record as the token hands its extended information back (other software may have
// written it): the magic, the CKA_ID whatever length it states, the object file names, and the identity
// of objects built from the container.
#include <algorithm>
#include <cstring>

#include "object_file.h"

using namespace hidp11;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  container_record r{};
  const size_t n = std::min(size, r.size());
  if (n) std::memcpy(r.data(), data, n);
  // What follows the record names the container.
  const std::string container(reinterpret_cast<const char*>(data) + n, size - n);

  const bytes id = record_id(r);
  check(id.size() <= kRecordIdMax);
  check(std::equal(id.begin(), id.end(), r.begin() + 4));
  for (CK_ULONG cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_CERTIFICATE})
    for (uint32_t spec : {1u, 2u, 7u}) {
      const int slot = record_slot(cls, spec);
      check(slot >= 0 && slot < 6);
      check(record_name(r, slot).size() <= kRecordNameSize);
    }
  check(record_slot(CKO_DATA, 1) == -1);

  for (uint32_t spec : {1u, 2u}) {
    const bytes built = built_object_id(&r, container, spec);
    if (record_has_magic(r) && !id.empty())
      check(built == id);
    else
      check(built.size() == container.size() + 6 && built[container.size()] == 0);
    built_object_handle(CKO_PRIVATE_KEY, built);
  }

  // The module's own changes read back as written.
  container_record w = r;
  set_record_id(w, bytes(data, data + std::min<size_t>(size, 100)));
  check(record_id(w) == bytes(data, data + std::min<size_t>(size, kRecordIdMax)));
  set_record_name(w, 5, container);
  check(record_name(w, 5) ==
        std::string(container.c_str(), std::min(strlen(container.c_str()), kRecordNameSize)));
  check(std::equal(w.begin() + 72, w.begin() + 72 + 5 * kRecordNameSize, r.begin() + 72));
  return 0;
}
