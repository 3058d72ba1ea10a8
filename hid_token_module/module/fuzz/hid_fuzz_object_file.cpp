// An object file and the application's file list as a token hands them back: the parser, what the module
// then asks of a loaded object, and the next index taken from the list.
#include <cstring>

#include "mechanism.h"
#include "object.h"
#include "object_file.h"

using namespace hidp11;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Every attribute read back as a host reads it: its length first, then into a buffer of that length.
void read_back(const pkcs11_object& o) {
  for (const pkcs11_attribute& a : o.attributes().all()) {
    CK_ATTRIBUTE t = {a.type, nullptr, 0};
    get_attribute_values(o, true, &t, 1);
    if (t.ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
    check(t.ulValueLen < (1u << 24));
    bytes buffer(t.ulValueLen + 1);
    t.pValue = buffer.data();
    get_attribute_values(o, true, &t, 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const bytes file(data, data + size);
  object_ptr o;
  if (parse_object_file(file, o) == CKR_OK) {
    check(o && o->cls() <= CKO_SECRET_KEY);
    read_back(*o);
    o->is_token();
    o->is_private();
    o->is_sensitive();
    rsa_key_bits(*o);
    check(matches(*o, pkcs11_attribute_mgr{}));
    // What the module writes back parses to the same attributes.
    object_ptr again;
    check(parse_object_file(serialise(*o), again) == CKR_OK);
    check(again->attributes().all().size() == o->attributes().all().size());
    for (const pkcs11_attribute& a : o->attributes().all()) {
      const pkcs11_attribute* b = again->attributes().get(a.type);
      check(b && b->value == a.value);
    }
  }

  // The same bytes as the zero-separated file list of EnumFiles.
  uint32_t counter = 0;
  const uint32_t next = next_object_index(reinterpret_cast<const char*>(data), size, counter);
  check(next == counter);
  for (const std::string& name : split_list(reinterpret_cast<const char*>(data), size))
    check(!name.empty() && name.size() <= size && name.find('\0') == std::string::npos);
  return 0;
}
