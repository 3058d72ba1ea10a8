// A PKCS#11 module loaded by path as a host loads it, and the small helpers every part of the suite
// uses on it: the token's slot, sessions, logins, attributes and object searches.
#pragma once
#include <p11-kit/pkcs11.h>

#include <optional>
#include <string>
#include <vector>

#include "plat/dynload.h"

namespace p11suite {

class Module {
 public:
  Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Loads the library and takes its function list; false with the reason in error.
  bool open(const std::string& path, std::string& error);
  const std::string& path() const { return path_; }
  CK_FUNCTION_LIST* f() const { return f_; }
  CK_FUNCTION_LIST* operator->() const { return f_; }
  const plat::Library& library() const { return lib_; }

  // C_Initialize with CKF_OS_LOCKING_OK, since the suite calls the module from several threads.
  CK_RV initialize() const;

 private:
  std::string path_;
  plat::Library lib_;
  CK_FUNCTION_LIST* f_ = nullptr;
};

// A module may hand out a fresh function-list block at each call that its caller keeps; the suite
// keeps every one it is given for the life of the process, as it keeps the module loaded.
CK_FUNCTION_LIST* keepList(CK_FUNCTION_LIST* list);

// Where the token under test is: a fixed slot ID, or the slot whose token has this label.
struct TokenRef {
  std::optional<CK_SLOT_ID> slot;
  std::string label;
  std::string describe() const;
};

// A text field of an info structure without its blank padding.
std::string trimmed(const unsigned char* field, size_t size);
// True when the field is blank-padded UTF-8 text without NUL bytes, as the standard asks.
bool isPaddedText(const unsigned char* field, size_t size);

// The slots of C_GetSlotList(present); the return value of the last call in rv.
std::vector<CK_SLOT_ID> slotList(const Module& m, bool present, CK_RV& rv);
// The slot of the token, or nothing (rv tells why when a call failed: the slot list, or a token's
// information).
std::optional<CK_SLOT_ID> findToken(const Module& m, const TokenRef& ref, CK_RV& rv);

// One attribute's value; rv is the result of C_GetAttributeValue.
std::string attribute(const Module& m, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type,
                      CK_RV& rv);
CK_ULONG ulongAttribute(const Module& m, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type,
                        CK_RV& rv);

// A template under construction: attributes own their values.
class Template {
 public:
  Template& add(CK_ATTRIBUTE_TYPE type, const std::string& value);
  Template& add(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
  Template& flag(CK_ATTRIBUTE_TYPE type, bool value);
  CK_ATTRIBUTE* data();
  CK_ULONG size() const { return static_cast<CK_ULONG>(values_.size()); }

 private:
  std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::string>> values_;
  std::vector<CK_ATTRIBUTE> attrs_;
};

// Every object the template finds, collected in batches of `batch`; rv is the first failure.
std::vector<CK_OBJECT_HANDLE> findObjects(const Module& m, CK_SESSION_HANDLE s, Template& t, CK_RV& rv,
                                          CK_ULONG batch = 16);

CK_RV login(const Module& m, CK_SESSION_HANDLE s, CK_USER_TYPE type, const std::string& pin);

// A session closed when it goes (unless released).
class Session {
 public:
  Session(const Module& m, CK_SLOT_ID slot, bool rw);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  CK_SESSION_HANDLE handle() const { return h_; }
  operator CK_SESSION_HANDLE() const { return h_; }
  CK_RV openRv() const { return rv_; }
  bool ok() const { return rv_ == CKR_OK; }
  void release() { h_ = CK_INVALID_HANDLE; }
  // C_GetSessionInfo's state; rv receives its result.
  CK_STATE state(CK_RV& rv) const;

 private:
  const Module& m_;
  CK_SESSION_HANDLE h_ = CK_INVALID_HANDLE;
  CK_RV rv_;
};

}  // namespace p11suite
