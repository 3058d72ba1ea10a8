/*
 * Fills the two attribute arrays that describe an RSA key pair to a token. buildKeyPairTemplates
 * writes each entry through set, which copies the value into a vector owned by the object and
 * points the attribute at it, so the arrays stay usable after the builder's locals are gone. The
 * pointers hold while the object lives and the entry is not set again.
 */
#include "ops/templates.h"

#include <cstring>

namespace kmtvxe {

KeyPairTemplates::KeyPairTemplates() {
  for (CK_ULONG i = 0; i < kCount; ++i) {
    pub[i] = CK_ATTRIBUTE{0, nullptr, 0};
    priv[i] = CK_ATTRIBUTE{0, nullptr, 0};
  }
}

// An empty value may come as null with len 0, as for CKA_ID; the attribute then has a null pointer
// and length 0.
void KeyPairTemplates::set(bool isPub, size_t i, CK_ATTRIBUTE_TYPE type, const void* value, size_t len) {
  auto& store = isPub ? pubValues_[i] : privValues_[i];
  const unsigned char* p = static_cast<const unsigned char*>(value);
  store.assign(p, p + len);
  CK_ATTRIBUTE& a = isPub ? pub[i] : priv[i];
  a.type = type;
  a.pValue = store.empty() ? nullptr : store.data();
  a.ulValueLen = static_cast<CK_ULONG>(len);
}

void KeyPairTemplates::setEmpty(bool isPub, size_t i, CK_ATTRIBUTE_TYPE type, size_t room) {
  auto& store = isPub ? pubValues_[i] : privValues_[i];
  // The zeroed bytes are the buffer a read can fill, so room must cover the longest value
  // expected.
  store.assign(room, 0);
  CK_ATTRIBUTE& a = isPub ? pub[i] : priv[i];
  a.type = type;
  a.pValue = room ? store.data() : nullptr;
  a.ulValueLen = static_cast<CK_ULONG>(room);
}

// tmpl must have all kCount entries; a result of kCount means not found and must not be used as an
// index.
size_t templateIndex(const CK_ATTRIBUTE* tmpl, CK_ATTRIBUTE_TYPE type) {
  for (size_t i = 0; i < KeyPairTemplates::kCount; ++i)
    if (tmpl[i].type == type) return i;
  return KeyPairTemplates::kCount;
}

void buildKeyPairTemplates(KeyPairTemplates& t, const char* label, CK_ULONG modulusBits) {
  const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  const CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, privClass = CKO_PRIVATE_KEY;
  const CK_KEY_TYPE rsa = CKK_RSA;
  const unsigned char exponent[3] = {0x01, 0x00, 0x01};

  // 32 bytes, blank-filled, no terminator; "No name" for an empty label.
  char field[32];
  std::memset(field, ' ', sizeof field);
  const char* text = label && *label ? label : "No name";
  // strnlen stops at 32, so a longer label is cut, while "Alice" gives 5 letters and 27 blanks.
  std::memcpy(field, text, strnlen(text, sizeof field));

  t.set(true, 0, CKA_CLASS, &pubClass, sizeof pubClass);
  t.set(true, 1, CKA_TOKEN, &yes, 1);
  t.set(true, 2, CKA_PRIVATE, &no, 1);
  t.set(true, 3, CKA_MODIFIABLE, &yes, 1);
  t.set(true, 4, CKA_LABEL, field, sizeof field);
  t.set(true, 5, CKA_ID, nullptr, 0);
  t.set(true, 6, CKA_PUBLIC_EXPONENT, exponent, sizeof exponent);
  t.set(true, 7, CKA_MODULUS_BITS, &modulusBits, sizeof modulusBits);
  t.set(true, 8, CKA_KEY_TYPE, &rsa, sizeof rsa);
  t.set(true, 9, CKA_ENCRYPT, &yes, 1);
  t.set(true, 10, CKA_VERIFY, &yes, 1);
  t.set(true, 11, CKA_VERIFY_RECOVER, &yes, 1);
  t.set(true, 12, CKA_WRAP, &yes, 1);

  t.set(false, 0, CKA_CLASS, &privClass, sizeof privClass);
  t.set(false, 1, CKA_TOKEN, &yes, 1);
  t.set(false, 2, CKA_PRIVATE, &yes, 1);
  t.set(false, 3, CKA_MODIFIABLE, &yes, 1);
  t.set(false, 4, CKA_LABEL, field, sizeof field);
  t.set(false, 5, CKA_ID, nullptr, 0);
  t.set(false, 6, CKA_SENSITIVE, &yes, 1);
  t.set(false, 7, CKA_EXTRACTABLE, &no, 1);
  t.set(false, 8, CKA_KEY_TYPE, &rsa, sizeof rsa);
  t.set(false, 9, CKA_DECRYPT, &yes, 1);
  t.set(false, 10, CKA_SIGN, &yes, 1);
  t.set(false, 11, CKA_SIGN_RECOVER, &yes, 1);
  t.set(false, 12, CKA_UNWRAP, &yes, 1);
}

}  // namespace kmtvxe
