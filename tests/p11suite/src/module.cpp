/*
 * Loads a PKCS#11 module and wraps the calls needed to reach a token, open sessions on it and read
 * its objects. Module::open must succeed before anything else, because the other helpers call
 * through the function list it stores. From there a TokenRef is resolved to a slot, a Session is
 * opened on that slot, and its handle goes to the login, attribute and search helpers. Failures
 * travel as CK_RV values, mostly through an rv parameter, so an empty result means little until rv
 * is checked. A Session refers to its Module, which must outlive it.
 */
#include "module.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace p11suite {

// The vector is allocated once and never deleted, so the blocks stay reachable even while static
// objects are destroyed at exit. The lock allows calls from several threads.
CK_FUNCTION_LIST* keepList(CK_FUNCTION_LIST* list) {
  static std::mutex lock;
  static std::vector<CK_FUNCTION_LIST*>* kept = new std::vector<CK_FUNCTION_LIST*>;
  std::lock_guard<std::mutex> g(lock);
  kept->push_back(list);
  return list;
}

bool Module::open(const std::string& path, std::string& error) {
  path_ = path;
  if (!lib_.open(path)) {
    error = "cannot load " + path + ": " + lib_.error();
    return false;
  }
  auto get = reinterpret_cast<CK_C_GetFunctionList>(lib_.symbol("C_GetFunctionList"));
  if (!get) {
    error = path + " exports no C_GetFunctionList";
    return false;
  }
  CK_RV rv = get(&f_);
  // Kept before the check, so a block handed out along with an error code is held too.
  keepList(f_);
  if (rv != CKR_OK || !f_) {
    error = "C_GetFunctionList of " + path + " failed";
    return false;
  }
  return true;
}

CK_RV Module::initialize() const {
  // Zeroed arguments leave the mutex callbacks null, which together with the flag asks the module
  // to use the system's own locks.
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  return f_->C_Initialize(&args);
}

std::string TokenRef::describe() const {
  if (slot) return "slot " + std::to_string(*slot);
  return "token \"" + label + "\"";
}

std::string trimmed(const unsigned char* field, size_t size) {
  std::string s(reinterpret_cast<const char*>(field), size);
  // For a field of blanks only, find_last_not_of gives npos, and npos + 1 wraps to 0, so
  // everything is erased.
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

bool isPaddedText(const unsigned char* field, size_t size) {
  return std::memchr(field, '\0', size) == nullptr;
}

std::vector<CK_SLOT_ID> slotList(const Module& m, bool present, CK_RV& rv) {
  // A token may arrive between the two calls: ask again while the list grows.
  for (int attempt = 0; attempt < 5; ++attempt) {
    CK_ULONG n = 0;
    rv = m->C_GetSlotList(present ? CK_TRUE : CK_FALSE, nullptr, &n);
    if (rv != CKR_OK) return {};
    std::vector<CK_SLOT_ID> slots(n);
    rv = m->C_GetSlotList(present ? CK_TRUE : CK_FALSE, slots.data(), &n);
    if (rv == CKR_BUFFER_TOO_SMALL) continue;
    if (rv != CKR_OK) return {};
    // The list may have shrunk since the first call; n now holds the count really written.
    slots.resize(n);
    return slots;
  }
  // After five tries rv is still CKR_BUFFER_TOO_SMALL, which tells this from an empty list.
  return {};
}

std::optional<CK_SLOT_ID> findToken(const Module& m, const TokenRef& ref, CK_RV& rv) {
  if (ref.slot) {
    rv = CKR_OK;
    return ref.slot;
  }
  // Only the first error is remembered, and the search goes on, since a later slot may still carry
  // the label.
  CK_RV failure = CKR_OK;
  for (CK_SLOT_ID slot : slotList(m, true, rv)) {
    CK_TOKEN_INFO info{};
    const CK_RV got = m->C_GetTokenInfo(slot, &info);
    if (got == CKR_OK && trimmed(info.label, sizeof info.label) == ref.label) return slot;
    if (got != CKR_OK && failure == CKR_OK) failure = got;
  }
  // A token that failed to answer is more likely the one sought than missing.
  if (rv == CKR_OK) rv = failure;
  return std::nullopt;
}

std::string attribute(const Module& m, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type,
                      CK_RV& rv) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  rv = m->C_GetAttributeValue(s, o, &a, 1);
  // The unavailable marker is the largest CK_ULONG and must not be used as a string size.
  if (rv != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {};
  std::string value(a.ulValueLen, '\0');
  a.pValue = value.data();
  rv = m->C_GetAttributeValue(s, o, &a, 1);
  if (rv != CKR_OK) return {};
  value.resize(a.ulValueLen);
  return value;
}

CK_ULONG ulongAttribute(const Module& m, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type,
                        CK_RV& rv) {
  CK_ULONG v = 0;
  CK_ATTRIBUTE a{type, &v, sizeof v};
  rv = m->C_GetAttributeValue(s, o, &a, 1);
  return v;
}

Template& Template::add(CK_ATTRIBUTE_TYPE type, const std::string& value) {
  values_.emplace_back(type, value);
  return *this;
}

Template& Template::add(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
  return add(type, std::string(reinterpret_cast<const char*>(&value), sizeof value));
}

// A separate name is needed: add(type, true) would convert the bool to CK_ULONG and store too many
// bytes.
Template& Template::flag(CK_ATTRIBUTE_TYPE type, bool value) {
  const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
  return add(type, std::string(reinterpret_cast<const char*>(&b), sizeof b));
}

CK_ATTRIBUTE* Template::data() {
  // Rebuilt at each call because adding a value can move the strings. Call it after the last add;
  // the pointer it returns is stale after another.
  attrs_.clear();
  for (auto& [type, value] : values_) attrs_.push_back({type, value.data(), value.size()});
  return attrs_.empty() ? nullptr : attrs_.data();
}

std::vector<CK_OBJECT_HANDLE> findObjects(const Module& m, CK_SESSION_HANDLE s, Template& t, CK_RV& rv,
                                          CK_ULONG batch) {
  std::vector<CK_OBJECT_HANDLE> found;
  rv = m->C_FindObjectsInit(s, t.data(), t.size());
  if (rv != CKR_OK) return found;
  std::vector<CK_OBJECT_HANDLE> buf(batch);
  // A cursor that never ends is a fault of its own; stop long before memory runs out.
  for (int round = 0; round < 100000; ++round) {
    CK_ULONG n = 0;
    rv = m->C_FindObjects(s, buf.data(), batch, &n);
    if (rv != CKR_OK || n == 0) break;
    // The min keeps the copy inside buf if the module claims more handles than it was offered room
    // for.
    found.insert(found.end(), buf.begin(), buf.begin() + static_cast<long>(std::min(n, batch)));
  }
  // Runs even after a failed search step, or the session would keep its search active and refuse
  // the next one.
  CK_RV final = m->C_FindObjectsFinal(s);
  if (rv == CKR_OK) rv = final;
  return found;
}

CK_RV login(const Module& m, CK_SESSION_HANDLE s, CK_USER_TYPE type, const std::string& pin) {
  std::string copy = pin;
  return m->C_Login(s, type, reinterpret_cast<CK_UTF8CHAR_PTR>(copy.data()), copy.size());
}

Session::Session(const Module& m, CK_SLOT_ID slot, bool rw) : m_(m) {
  rv_ = m->C_OpenSession(slot, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr, nullptr, &h_);
  // Clears whatever a failed call may have written, so the destructor doesn't close it.
  if (rv_ != CKR_OK) h_ = CK_INVALID_HANDLE;
}

Session::~Session() {
  if (h_ != CK_INVALID_HANDLE) m_->C_CloseSession(h_);
}

CK_STATE Session::state(CK_RV& rv) const {
  // Zero is also CKS_RO_PUBLIC_SESSION, so check rv before trusting the state.
  CK_SESSION_INFO info{};
  rv = m_->C_GetSessionInfo(h_, &info);
  return info.state;
}

}  // namespace p11suite
