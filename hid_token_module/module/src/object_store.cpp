#include "object_store.h"

#include <algorithm>
#include <cstring>

#include "object_file.h"

namespace hidp11 {

namespace {

using namespace skapi;

// The next-index counter is one for the process, whatever the token.
uint32_t& index_counter() {
  static uint32_t counter = 0;
  return counter;
}

constexpr size_t kNameMax = 256;

// The token did not answer (it went, or its connection did): what was being loaded is not complete.
bool unanswered(CK_RV r) { return r == SAR_FAIL || r == SAR_INVALIDHANDLEERR || r == SAR_DEVICE_NOT_FOUND; }

CK_RV device_memory(uint32_t r) {
  return r == SAR_NO_ROOM || r == SAR_FILE_ALREADY_EXIST ? CKR_DEVICE_MEMORY : r;
}

std::string text_of(const pkcs11_attribute* a) {
  if (!a) return {};
  return std::string(reinterpret_cast<const char*>(a->value.data()),
                     strnlen(reinterpret_cast<const char*>(a->value.data()), a->value.size()));
}

CK_RV read_file(HAPPLICATION app, const std::string& name, bytes& out) {
  FILEATTRIBUTE info;
  uint32_t r = gm_GetFileInfo(app, name.c_str(), &info);
  if (r != SAR_OK) return r;
  out.assign(info.size, 0);
  uint32_t got = info.size;
  r = gm_ReadFile(app, name.c_str(), 0, info.size, out.data(), &got);
  if (r != SAR_OK) return r;
  out.resize(std::min<uint32_t>(got, info.size));
  return CKR_OK;
}

}  // namespace

CK_RV list_files(HAPPLICATION app, std::string& list) {
  uint32_t length = 0;
  uint32_t r = gm_EnumFiles(app, nullptr, &length);
  if (r != SAR_OK) return r;
  list.assign(length + 32, '\0');
  uint32_t size = static_cast<uint32_t>(list.size());
  r = gm_EnumFiles(app, list.data(), &size);
  if (r != SAR_OK) return r;
  list.resize(std::min<size_t>(size, list.size()));
  return CKR_OK;
}

object_ptr pkcs11_object_store::find(CK_OBJECT_HANDLE h) const {
  for (const object_ptr& o : list_)
    if (o->handle() == h) return o;
  return nullptr;
}

void pkcs11_object_store::drop_session_objects(CK_SESSION_HANDLE s) {
  list_.erase(std::remove_if(list_.begin(), list_.end(),
                             [&](const object_ptr& o) { return !o->is_token() && o->owner() == s; }),
              list_.end());
  searches_.erase(s);
}

void pkcs11_object_store::drop_private() {
  for (const object_ptr& o : list_)
    if (o->is_private() && o->is_token()) withheld_.insert(o->handle());
  list_.erase(std::remove_if(list_.begin(), list_.end(), [](const object_ptr& o) { return o->is_private(); }),
              list_.end());
  private_loaded_ = false;
}

void pkcs11_object_store::drop_token_objects() {
  list_.erase(std::remove_if(list_.begin(), list_.end(), [](const object_ptr& o) { return o->is_token(); }),
              list_.end());
  withheld_.clear();
  public_loaded_ = private_loaded_ = false;
}

void pkcs11_object_store::clear() {
  containers_.close_all();
  list_.clear();
  searches_.clear();
  withheld_.clear();
  public_loaded_ = private_loaded_ = false;
  counter_known_ = false;
}

CK_ULONG pkcs11_object_store::next_found(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* out, CK_ULONG max) {
  auto it = searches_.find(s);
  if (it == searches_.end()) return 0;
  CK_ULONG n = 0;
  std::vector<CK_OBJECT_HANDLE>& left = it->second;
  while (n < max && !left.empty()) {
    // An object destroyed since the search began is passed over.
    CK_OBJECT_HANDLE h = left.front();
    left.erase(left.begin());
    if (find(h)) out[n++] = h;
  }
  return n;
}

CK_RV pkcs11_object_store::load(HAPPLICATION app, bool user) {
  // The first look at the token reads the counter, and makes the file when the token has none.
  if (!counter_known_) load_counter(app);
  if (counter_changed(app)) {
    drop_token_objects();
    reloaded_ = true;
  }
  // A load that the token left unanswered is not done: the objects found so far stay listed (a later
  // load passes over them), and the next look tries again, so that a search never takes a part for
  // the whole.
  if (!public_loaded_) {
    // Container contents without object files first, as other software leaves them.
    CK_RV rv = containers_.enumerate_containers(app);
    if (unanswered(rv)) return rv;
    if (rv == CKR_OK)
      for (const std::string& name : std::vector<std::string>(containers_.names())) {
        std::vector<object_ptr> built;
        rv = containers_.load_container_objects(app, name, built);
        if (unanswered(rv)) return rv;
        for (object_ptr& o : built)
          if (!find(o->handle())) list_.push_back(std::move(o));
      }
    rv = load_prefix(app, kPublicPrefix);
    if (unanswered(rv)) return rv;
    std::string list;
    if (list_files(app, list) == CKR_OK) next_object_index(list.data(), list.size(), index_counter());
    public_loaded_ = true;
  }
  if (!private_loaded_ && user) {
    // A token that refuses the user's files has forgotten the login: the caller ends it.
    const CK_RV rv = load_prefix(app, kPrivatePrefix);
    if (rv == SAR_USER_NOT_LOGGED_IN || unanswered(rv)) return rv;
    withheld_.clear();
    private_loaded_ = true;
  }
  return CKR_OK;
}

CK_RV pkcs11_object_store::load_prefix(HAPPLICATION app, const char* prefix) {
  std::string list;
  CK_RV rv = list_files(app, list);
  if (rv != CKR_OK) return rv;
  for (const std::string& name : split_list(list.data(), list.size())) {
    if (name.find(prefix) == std::string::npos) continue;
    bytes data;
    object_ptr o;
    const CK_RV read = read_file(app, name, data);
    if (read == SAR_USER_NOT_LOGGED_IN || unanswered(read)) return read;
    if (read != CKR_OK || parse_object_file(data, o) != CKR_OK) continue;
    if (find(handle_of_file(name))) continue;  // already listed (this process stored it)
    o->attributes().set(ZEFR_CKA_FILE_NAME, name.data(), name.size());
    o->set_handle(handle_of_file(name));
    o->set_owner(0);
    list_.push_back(std::move(o));
  }
  return CKR_OK;
}

CK_RV pkcs11_object_store::next_index(HAPPLICATION app, uint32_t& index) {
  uint32_t length = 0;
  uint32_t r = gm_EnumFiles(app, nullptr, &length);
  if (r != SAR_OK) return r;
  if (length == 0) {
    index = index_counter();
    return CKR_OK;
  }
  std::string list;
  CK_RV rv = list_files(app, list);
  if (rv != CKR_OK) return rv;
  if (list.size() <= 2) return CKR_DEVICE_ERROR;
  index = next_object_index(list.data(), list.size(), index_counter());
  return CKR_OK;
}

CK_RV pkcs11_object_store::write_new_file(HAPPLICATION app, pkcs11_object& o) {
  uint32_t index = 0;
  CK_RV rv = next_index(app, index);
  if (rv != CKR_OK) return rv;
  bool priv = o.is_private();
  std::string name = object_file_name(priv, index);
  o.attributes().set(ZEFR_CKA_FILE_NAME, name.data(), name.size());
  o.set_handle(handle_of_file(name));
  bytes data = serialise(o);
  uint32_t rights = priv ? kPrivateFileRights : kPublicFileRights;
  uint32_t r = gm_CreateFile(app, name.c_str(), static_cast<uint32_t>(data.size()), rights, rights);
  if (r == SAR_OK) r = gm_WriteFile(app, name.c_str(), 0, data.data(), static_cast<uint32_t>(data.size()));
  if (r != SAR_OK) {
    if (r != SAR_FILE_ALREADY_EXIST) gm_DeleteFile(app, name.c_str());
    o.attributes().remove(ZEFR_CKA_FILE_NAME);
  }
  return device_memory(r);
}

CK_RV pkcs11_object_store::rewrite_file(HAPPLICATION app, const pkcs11_object& o) {
  const pkcs11_attribute* a = o.attributes().get(ZEFR_CKA_FILE_NAME);
  if (!a) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (a->value.size() > kNameMax) return CKR_BUFFER_TOO_SMALL;
  std::string name = text_of(a);
  bytes data = serialise(o);
  FILEATTRIBUTE info;
  uint32_t r = gm_GetFileInfo(app, name.c_str(), &info);
  if (r != SAR_OK) return device_memory(r);
  if (info.size != data.size()) {
    // The loader parses the whole file, so a file of another size is made again with the same rights.
    r = gm_DeleteFile(app, name.c_str());
    if (r == SAR_OK)
      r = gm_CreateFile(app, name.c_str(), static_cast<uint32_t>(data.size()), info.read_rights,
                        info.write_rights);
    if (r != SAR_OK) return device_memory(r);
  }
  return device_memory(gm_WriteFile(app, name.c_str(), 0, data.data(), static_cast<uint32_t>(data.size())));
}

void pkcs11_object_store::name_container(pkcs11_object& o) {
  pkcs11_attribute_mgr& a = o.attributes();
  const pkcs11_attribute* have = a.get(ZEFR_CKA_CONTAINER_NAME);
  if (have && have->value.size() <= kNameMax) return;
  std::string name;
  const pkcs11_attribute* id = a.get(CKA_ID);
  if (id && id->value.size() <= kNameMax) {
    pkcs11_attribute_mgr same;
    same.set(CKA_ID, id->value.data(), id->value.size());
    size_t seen = 0;
    for (const object_ptr& other : list_) {
      if (seen == 64) break;
      if (!matches(*other, same)) continue;
      ++seen;
      if (other.get() == &o) continue;
      uint32_t spec = 1;
      other->attributes().ulong_of(ZEFR_CKA_KEY_SPEC, spec);
      a.set_ulong(ZEFR_CKA_KEY_SPEC, spec);
      if (const pkcs11_attribute* c = other->attributes().get(ZEFR_CKA_CONTAINER_NAME)) {
        name = text_of(c);
        break;
      }
    }
  }
  if (name.empty()) name = new_container_name();
  if (!a.has(ZEFR_CKA_KEY_SPEC)) a.set_ulong(ZEFR_CKA_KEY_SPEC, 1);
  a.set(ZEFR_CKA_CONTAINER_NAME, name.c_str(), name.size() + 1);
}

CK_RV pkcs11_object_store::keep_on_token(HAPPLICATION app, pkcs11_object& o, bool user, bool rewrite) {
  pkcs11_attribute_mgr& a = o.attributes();
  auto file = [&] { return rewrite ? rewrite_file(app, o) : write_new_file(app, o); };
  switch (o.cls()) {
    case CKO_CERTIFICATE: {
      name_container(o);
      bool into = user && a.has(CKA_VALUE);
      if (into) {
        CK_RV rv = containers_.import_certificate(app, o);
        if (rv != CKR_OK) return rv;
      }
      CK_RV rv = file();
      if (rv != CKR_OK || !into) return rv;
      return containers_.record_object_added(app, o);
    }
    case CKO_PUBLIC_KEY: {
      if (!a.has(CKA_MODULUS_BITS)) {
        const pkcs11_attribute* m = a.get(CKA_MODULUS);
        if (!m) return CKR_ATTRIBUTE_TYPE_INVALID;
        a.set_ulong(CKA_MODULUS_BITS, static_cast<uint32_t>(8 * m->value.size()));
      }
      name_container(o);
      CK_RV rv = file();
      if (rv != CKR_OK) return rv;
      return containers_.record_object_added(app, o);
    }
    case CKO_PRIVATE_KEY: {
      uint32_t bits = 0;
      if (!a.ulong_of(CKA_MODULUS_BITS, bits)) {
        const pkcs11_attribute* m = a.get(CKA_MODULUS);
        if (!m) return CKR_ATTRIBUTE_TYPE_INVALID;
        bits = static_cast<uint32_t>(8 * m->value.size());
      }
      // The token holds keys up to 2048 bits; larger ones live in their object file alone.
      if (bits > 2048) return file();
      name_container(o);
      // A key generated in its container is there already: only its file is written.
      const bool generated = a.is_true(CKA_LOCAL) && !a.has(CKA_PRIVATE_EXPONENT);
      if ((!rewrite && !generated) || a.has(CKA_PRIVATE_EXPONENT)) {
        CK_RV rv = containers_.import_private_key(app, o);
        if (rv != CKR_OK) return rv;
      }
      CK_RV rv = file();
      if (rv != CKR_OK) return rv;
      return containers_.record_object_added(app, o);
    }
    case CKO_SECRET_KEY:
      if (const pkcs11_attribute* v = a.get(CKA_VALUE))
        a.set_ulong(CKA_VALUE_LEN, static_cast<uint32_t>(v->value.size()));
      return file();
    default:
      return file();
  }
}

CK_RV pkcs11_object_store::store(HAPPLICATION app, const object_ptr& o, bool user) {
  if (!o->is_token()) {
    list_.push_back(o);
    return CKR_OK;
  }
  CK_RV rv = keep_on_token(app, *o, user, false);
  if (rv != CKR_OK) {
    // Nothing half-stored stays behind: the object's file goes with the failure.
    if (const pkcs11_attribute* f = o->attributes().get(ZEFR_CKA_FILE_NAME))
      gm_DeleteFile(app, text_of(f).c_str());
    return rv;
  }
  list_.push_back(o);
  bump_counter(app);
  return CKR_OK;
}

CK_RV pkcs11_object_store::update(HAPPLICATION app, const object_ptr& o, bool user) {
  if (!o->is_token()) return CKR_OK;
  CK_RV rv = keep_on_token(app, *o, user, true);
  if (rv == CKR_OK && o->cls() != CKO_SECRET_KEY) bump_counter(app);
  return rv;
}

CK_RV pkcs11_object_store::destroy(HAPPLICATION app, const object_ptr& o) {
  auto drop = [&] { list_.erase(std::remove(list_.begin(), list_.end(), o), list_.end()); };
  if (!o->is_token()) {
    drop();
    return CKR_OK;
  }
  // The container part first; an object whose key or certificate stays on the token stays listed.
  const bool in_container =
      o->attributes().has(ZEFR_CKA_CONTAINER_NAME) &&
      containers_.names().end() != std::find(containers_.names().begin(), containers_.names().end(),
                                             text_of(o->attributes().get(ZEFR_CKA_CONTAINER_NAME)));
  if (in_container) {
    CK_RV rv = CKR_OK;
    if (o->cls() == CKO_CERTIFICATE) rv = containers_.delete_certificate(app, *o);
    if (o->cls() == CKO_PRIVATE_KEY) rv = containers_.delete_key_pair(app, *o);
    if (rv != CKR_OK && rv != SAR_CERTNOTFOUNDERR && rv != SAR_KEYNOTFOUNDERR) return rv;
  }
  std::string name = text_of(o->attributes().get(ZEFR_CKA_FILE_NAME));
  uint32_t r = name.empty() ? static_cast<uint32_t>(SAR_FILE_NOT_EXIST) : gm_DeleteFile(app, name.c_str());
  if (r != SAR_OK && r != SAR_FILE_NOT_EXIST && r != SAR_TOKEN_NOT_FOUND) return r;
  if (in_container && o->cls() != CKO_SECRET_KEY) containers_.record_object_removed(app, *o);
  drop();
  if (o->cls() != CKO_SECRET_KEY) bump_counter(app);
  return r == SAR_OK ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
}

// ---- the change counter ----

namespace {
constexpr uint32_t kCounterSize = 4;

uint32_t read_counter(HAPPLICATION app, uint32_t& value) {
  uint8_t b[kCounterSize] = {};
  uint32_t got = kCounterSize;
  uint32_t r = gm_ReadFile(app, kCounterFile, 0, kCounterSize, b, &got);
  if (r != SAR_OK) return r;
  if (got < kCounterSize) return SAR_FAIL;
  value = b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
  return SAR_OK;
}

uint32_t write_counter(HAPPLICATION app, uint32_t value) {
  uint8_t b[kCounterSize] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  return gm_WriteFile(app, kCounterFile, 0, b, kCounterSize);
}
}  // namespace

CK_RV pkcs11_object_store::load_counter(HAPPLICATION app) {
  uint32_t value = 0;
  uint32_t r = read_counter(app, value);
  if (r == SAR_FILE_NOT_EXIST) return create_counter_file(app);
  if (r != SAR_OK) return r;
  counter_ = value;
  counter_known_ = true;
  return CKR_OK;
}

CK_RV pkcs11_object_store::bump_counter(HAPPLICATION app) {
  uint32_t value = 0;
  if (read_counter(app, value) != SAR_OK) return CKR_OK;
  uint32_t r = write_counter(app, value + 1);
  if (r == SAR_FILE_NOT_EXIST) return create_counter_file(app);
  // Our own change is no news to us, unless another process had changed the token before it.
  if (r == SAR_OK && counter_known_ && value == counter_) {
    counter_ = value + 1;
    counter_known_ = true;
  }
  return r;
}

CK_RV pkcs11_object_store::create_counter_file(HAPPLICATION app) {
  counter_ = 0;
  counter_known_ = true;
  uint32_t r = gm_CreateFile(app, kCounterFile, kCounterSize, 0xFF, 0xFF);
  if (r != SAR_OK) return r;
  write_counter(app, 0);
  bump_counter(app);
  return CKR_OK;
}

bool pkcs11_object_store::counter_changed(HAPPLICATION app) {
  uint32_t value = 0;
  if (read_counter(app, value) != SAR_OK) return false;
  if (counter_known_ && value == counter_) return false;
  bool changed = counter_known_;
  counter_ = value;
  counter_known_ = true;
  return changed;
}

}  // namespace hidp11
