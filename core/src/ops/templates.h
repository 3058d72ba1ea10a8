// The attribute templates with which the library asks a token for an RSA key pair: 13 entries each,
// with owned values.
#pragma once
#include <array>
#include <cstddef>
#include <vector>

#include <p11-kit/pkcs11.h>

namespace kmtvxe {

class KeyPairTemplates {
 public:
  static constexpr CK_ULONG kCount = 13;
  CK_ATTRIBUTE pub[kCount];
  CK_ATTRIBUTE priv[kCount];

  KeyPairTemplates();
  KeyPairTemplates(const KeyPairTemplates&) = delete;
  KeyPairTemplates& operator=(const KeyPairTemplates&) = delete;
  // Points entry i of the public (isPub) or private template at a fresh copy of the bytes.
  void set(bool isPub, size_t i, CK_ATTRIBUTE_TYPE type, const void* value, size_t len);
  // Entry i of a template with no value (length 0 or the given length with room for a read).
  void setEmpty(bool isPub, size_t i, CK_ATTRIBUTE_TYPE type, size_t room);

 private:
  std::array<std::vector<unsigned char>, kCount> pubValues_, privValues_;
};

// Both templates: the label (32 bytes, blank-filled, "No name" when empty), an empty CKA_ID, the
// public exponent 65537 and the modulus length; a sensitive, not extractable private key.
void buildKeyPairTemplates(KeyPairTemplates& t, const char* label, CK_ULONG modulusBits);
// Index of an attribute in a key-pair template, or kCount.
size_t templateIndex(const CK_ATTRIBUTE* tmpl, CK_ATTRIBUTE_TYPE type);

}  // namespace kmtvxe
