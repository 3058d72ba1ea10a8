// The module's PKCS#11 objects: attribute lists, class defaults, the per-class template checks and the
// access rules between sessions and objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "p11.h"

namespace hidp11 {

// Vendor object class and attributes.
inline constexpr CK_ULONG ZEFR_CKO_MSCONTAINER = 0x80000064;
inline constexpr CK_ATTRIBUTE_TYPE ZEFR_CKA_FILE_NAME = 0x80000065;
inline constexpr CK_ATTRIBUTE_TYPE ZEFR_CKA_CONTAINER_NAME = 0x80000066;
inline constexpr CK_ATTRIBUTE_TYPE ZEFR_CKA_KEY_SPEC = 0x80000067;
inline constexpr CK_ATTRIBUTE_TYPE ZEFR_CKA_GM_HANDLE = 0x80000068;
inline constexpr CK_RV CKR_ZEFR_CONTAINER_NOT_FOUND = 0x800003E8;
inline constexpr CK_RV CKR_ZEFR_CONTAINER_EXISTS = 0x800003E9;
// The 32-bit "unavailable" value as the module stores numbers; a host reads CK_UNAVAILABLE_INFORMATION.
inline constexpr uint32_t kStoredUnavailable = 0xFFFFFFFF;

using bytes = std::vector<uint8_t>;

struct pkcs11_attribute {
  CK_ATTRIBUTE_TYPE type;
  bytes value;
};

// True for the types whose value is a 32-bit number, stored as exactly 4 bytes.
bool is_ulong_attribute(CK_ATTRIBUTE_TYPE type);

class pkcs11_attribute_mgr {
 public:
  // Replaces the value of the same type or appends.
  void set(CK_ATTRIBUTE_TYPE type, const void* value, size_t length);
  void set_ulong(CK_ATTRIBUTE_TYPE type, uint32_t value);
  void set_bool(CK_ATTRIBUTE_TYPE type, bool value);
  const pkcs11_attribute* get(CK_ATTRIBUTE_TYPE type) const;
  bool has(CK_ATTRIBUTE_TYPE type) const { return get(type) != nullptr; }
  // A present 1-byte-or-longer value whose first byte is non-zero.
  bool is_true(CK_ATTRIBUTE_TYPE type) const;
  // The first (up to) 4 bytes as a little-endian number; false when absent or longer than 4 bytes.
  bool ulong_of(CK_ATTRIBUTE_TYPE type, uint32_t& out) const;
  void remove(CK_ATTRIBUTE_TYPE type);
  const std::vector<pkcs11_attribute>& all() const { return list_; }

 private:
  std::vector<pkcs11_attribute> list_;
};

// A caller's template, read as an attribute list.
pkcs11_attribute_mgr from_template(const CK_ATTRIBUTE* t, CK_ULONG n);

class pkcs11_object;

class pkcs11_object_verifier {
 public:
  virtual ~pkcs11_object_verifier() = default;
  virtual CK_RV check_create(const pkcs11_attribute_mgr& t) const = 0;
  virtual CK_RV check_copy(const pkcs11_attribute_mgr& t, const pkcs11_object& source) const = 0;
  virtual CK_RV check_generate(const pkcs11_attribute_mgr& t) const = 0;
  virtual CK_RV check_unwrap(const pkcs11_attribute_mgr& t) const = 0;
  virtual bool is_settable(CK_ATTRIBUTE_TYPE type) const = 0;
};

// The verifier of an object class, null for classes outside data..secret key.
std::unique_ptr<pkcs11_object_verifier> make_verifier(CK_ULONG cls);

class pkcs11_object {
 public:
  explicit pkcs11_object(CK_ULONG cls);

  CK_ULONG cls() const { return class_; }
  CK_OBJECT_HANDLE handle() const { return handle_; }
  void set_handle(CK_OBJECT_HANDLE h) { handle_ = h; }
  CK_SESSION_HANDLE owner() const { return owner_; }
  void set_owner(CK_SESSION_HANDLE s) { owner_ = s; }
  pkcs11_attribute_mgr& attributes() { return attributes_; }
  const pkcs11_attribute_mgr& attributes() const { return attributes_; }
  const pkcs11_object_verifier* verifier() const { return verifier_.get(); }

  bool is_token() const { return attributes_.is_true(CKA_TOKEN); }
  bool is_private() const { return attributes_.is_true(CKA_PRIVATE); }
  bool is_sensitive() const;
  // The class defaults for every listed type the object lacks.
  void add_defaults();
  // CKA_SENSITIVE false clears CKA_ALWAYS_SENSITIVE; CKA_EXTRACTABLE true clears CKA_NEVER_EXTRACTABLE.
  void apply_post_creation_rules();
  // Sum over the attributes of value length plus 8.
  CK_ULONG size() const;

 private:
  CK_ULONG class_;
  pkcs11_attribute_mgr attributes_;
  std::unique_ptr<pkcs11_object_verifier> verifier_;
  CK_OBJECT_HANDLE handle_;
  CK_SESSION_HANDLE owner_ = 0;
};

using object_ptr = std::shared_ptr<pkcs11_object>;

// Makes an object of class cls from a template: CKA_CLASS first, the template in order, then the
// defaults. Null when the class has no verifier.
object_ptr make_object(CK_ULONG cls, const pkcs11_attribute_mgr& t, CK_SESSION_HANDLE owner);
// The class of a create or derive template: its first CKA_CLASS, or -1.
CK_ULONG template_class(const CK_ATTRIBUTE* t, CK_ULONG n);

// Whether a session of that state sees the object: public objects in every session, private ones once
// the user is logged in, whatever the session's read/write flag.
bool may_see(CK_STATE state, const pkcs11_object& o);
// Whether a session of that state may create, change or destroy the object.
bool may_change(CK_STATE state, const pkcs11_object& o);

// Attributes the module keeps to itself: a caller's template may not name them.
bool names_internal_attribute(const pkcs11_attribute_mgr& t);

// An object matches a template entry when it holds the type with the same value (numbers compared
// by their first 4 bytes).
bool matches(const pkcs11_object& o, const pkcs11_attribute_mgr& t);

// C_GetAttributeValue over one object; visibility is the caller's.
CK_RV get_attribute_values(const pkcs11_object& o, bool may_see, CK_ATTRIBUTE* t, CK_ULONG n);
// The checks of C_SetAttributeValue before anything changes.
CK_RV check_set_attributes(const pkcs11_object& o, bool may_change, CK_STATE state,
                           const pkcs11_attribute_mgr& t);

}  // namespace hidp11
