// A token's object list and the object files that keep its token objects, with the change counter
// that tells one process of another's changes. Runs under the library lock.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "container.h"
#include "object.h"
#include "skapi/skapi.h"

namespace hidp11 {

class pkcs11_object_store {
 public:
  // Makes sure the token's objects are listed: public ones always, private ones with a user login.
  // A moved change counter (another process) drops and reloads the token objects first.
  CK_RV load(skapi::HAPPLICATION app, bool user);
  // A session object is listed; a token object is written to a new file first.
  CK_RV store(skapi::HAPPLICATION app, const object_ptr& o, bool user);
  // Rewrites a token object's file after its attributes changed.
  CK_RV update(skapi::HAPPLICATION app, const object_ptr& o, bool user);
  // Removes an object; a token object whose file cannot be removed stays listed.
  CK_RV destroy(skapi::HAPPLICATION app, const object_ptr& o);

  // True once the token's public objects are listed and its change counter known.
  bool loaded() const { return public_loaded_ && counter_known_; }
  // True once after a load that found the token changed by another process.
  bool take_reloaded() { return std::exchange(reloaded_, false); }
  object_ptr find(CK_OBJECT_HANDLE h) const;
  const std::vector<object_ptr>& objects() const { return list_; }

  void drop_session_objects(CK_SESSION_HANDLE s);
  // Drops the private objects (a logout); the handles of the private token objects among them stay
  // known as withheld until the next user login lists them again.
  void drop_private();
  bool withheld(CK_OBJECT_HANDLE h) const { return withheld_.count(h) != 0; }
  void clear();
  pkcs11_container_manager& containers() { return containers_; }

  // The change counter file: read at connection and login, created with the token's format.
  CK_RV load_counter(skapi::HAPPLICATION app);
  CK_RV bump_counter(skapi::HAPPLICATION app);
  CK_RV create_counter_file(skapi::HAPPLICATION app);
  bool counter_changed(skapi::HAPPLICATION app);

  // A search's handles, per session.
  void begin_search(CK_SESSION_HANDLE s, std::vector<CK_OBJECT_HANDLE> handles) {
    searches_[s] = std::move(handles);
  }
  bool searching(CK_SESSION_HANDLE s) const { return searches_.count(s) != 0; }
  CK_ULONG next_found(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* out, CK_ULONG max);
  void end_search(CK_SESSION_HANDLE s) { searches_.erase(s); }

 private:
  CK_RV load_prefix(skapi::HAPPLICATION app, const char* prefix);
  CK_RV next_index(skapi::HAPPLICATION app, uint32_t& index);
  CK_RV write_new_file(skapi::HAPPLICATION app, pkcs11_object& o);
  CK_RV rewrite_file(skapi::HAPPLICATION app, const pkcs11_object& o);
  // Writes or rewrites a token object's file and its container parts.
  CK_RV keep_on_token(skapi::HAPPLICATION app, pkcs11_object& o, bool user, bool rewrite);
  // The container name of a key or certificate: kept, taken from an object with the same CKA_ID,
  // or made new.
  void name_container(pkcs11_object& o);
  void drop_token_objects();

  pkcs11_container_manager containers_;
  std::vector<object_ptr> list_;
  bool public_loaded_ = false, private_loaded_ = false;
  uint32_t counter_ = 0;
  bool counter_known_ = false;
  bool reloaded_ = false;
  std::map<CK_SESSION_HANDLE, std::vector<CK_OBJECT_HANDLE>> searches_;
  std::set<CK_OBJECT_HANDLE> withheld_;
};

// The file list of an application, read whole.
CK_RV list_files(skapi::HAPPLICATION app, std::string& list);

}  // namespace hidp11
