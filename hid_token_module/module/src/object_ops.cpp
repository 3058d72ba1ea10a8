/*
 * Carries out the object calls of a session: find the object, check the session's rights and the
 * template, change the attributes, then let the token's object store write what belongs on the
 * token. Calls that take a handle go through lookup, which refreshes from the token unless a
 * session object answers. New objects end in keep, and their handle is read only after it. A
 * search lives in two places, the session's flag and the handle list in the store, which
 * find_init, find_next and find_final change together. For a generated key the order is
 * load_objects, new_key_object, mark_generated, keep_new_object.
 */
#include "object_ops.h"

#include "mechanism.h"
#include "object_store.h"

namespace hidp11 {

namespace {

// The token's objects, loaded as far as the login allows. A token without an application has none.
CK_RV refresh(pkcs11_token& t) {
  CK_RV rv = t.connect();
  if (rv == CKR_OK) rv = t.open_application();
  // Either step may report this; success here lets session objects be used on such a token.
  if (rv == CKR_TOKEN_NOT_RECOGNIZED) return CKR_OK;
  // A token that does not answer lists nothing new; its failure is the caller's, not an empty list.
  if (rv != CKR_OK) return rv;
  rv = t.objects().load(t.application(), t.login() == LOGIN_USER);
  // Another process changed the token: what its information says may have changed too.
  if (t.objects().take_reloaded()) t.invalidate_info();
  return rv;
}

CK_RV lookup(pkcs11_token& t, CK_OBJECT_HANDLE h, object_ptr& o) {
  // A session object lives in this process alone: what another process changed on the token (which its
  // change counter tells) cannot touch it, so finding one takes no exchange. The next look at the
  // token's objects still reads the counter.
  if (t.objects().loaded()) {
    // A token object found here is not trusted yet: after the refresh it is looked up again, as it
    // may be gone. When the refresh fails, o can still point to it, so callers must go by the
    // return value.
    o = t.objects().find(h);
    if (o && !o->is_token()) return CKR_OK;
  }
  CK_RV rv = refresh(t);
  if (rv != CKR_OK) return rv;
  o = t.objects().find(h);
  return o ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
}

CK_RV keep(pkcs11_token& t, const object_ptr& o) {
  if (o->is_token()) {
    // Only token objects need the application open; a session object is stored without it.
    CK_RV rv = t.open_application();
    if (rv != CKR_OK) return rv;
  }
  CK_RV rv = t.objects().store(t.application(), o, t.login() == LOGIN_USER);
  if (rv == CKR_OK && o->is_token()) t.invalidate_info();
  // A full token, whether its files or its containers, reads as device memory.
  if (rv == skapi::SAR_FILE_ALREADY_EXIST || rv == skapi::SAR_NO_ROOM) return CKR_DEVICE_MEMORY;
  return rv;
}

}  // namespace

CK_RV create_object(pkcs11_session& s, pkcs11_token& t, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n,
                    CK_OBJECT_HANDLE_PTR out) {
  if ((!tmpl && n) || !out) return CKR_ARGUMENTS_BAD;
  pkcs11_attribute_mgr m = from_template(tmpl, n);
  if (names_internal_attribute(m)) return CKR_ATTRIBUTE_READ_ONLY;
  // The object is built before the rights check so that class defaults count: a template without
  // CKA_TOKEN or CKA_PRIVATE is judged by what the object will really hold. check_create below
  // gets the caller's attributes alone.
  object_ptr o = make_object(template_class(tmpl, n), m, s.handle);
  if (!o) return CKR_TEMPLATE_INCONSISTENT;
  if (!may_change(s.state, *o)) return CKR_USER_NOT_LOGGED_IN;
  CK_RV rv = o->verifier()->check_create(m);
  if (rv != CKR_OK) return rv;
  // A session object skips the refresh.
  if (o->is_token() && (rv = refresh(t)) != CKR_OK) return rv;
  rv = keep(t, o);
  if (rv != CKR_OK) return rv;
  *out = o->handle();
  return CKR_OK;
}

CK_RV copy_object(pkcs11_session& s, pkcs11_token& t, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n,
                  CK_OBJECT_HANDLE_PTR out) {
  if ((!tmpl && n) || !out) return CKR_ARGUMENTS_BAD;
  object_ptr src;
  CK_RV rv = lookup(t, h, src);
  if (rv != CKR_OK) return rv;
  // Copying needs the right to change the source, not merely to see it.
  if (!may_change(s.state, *src)) return CKR_SESSION_READ_ONLY;
  pkcs11_attribute_mgr m = from_template(tmpl, n);
  if (names_internal_attribute(m)) return CKR_ATTRIBUTE_READ_ONLY;
  if (!src->verifier()) return CKR_GENERAL_ERROR;
  rv = src->verifier()->check_copy(m, *src);
  if (rv != CKR_OK) return rv;
  auto o = std::make_shared<pkcs11_object>(src->cls());
  if (!o->verifier()) return CKR_GENERAL_ERROR;
  // File and container names stay behind, since they tie the source to its own place on the token.
  // The template is applied afterwards and wins: CKA_TOKEN false turns a token object's copy into
  // a session object.
  for (const pkcs11_attribute& a : src->attributes().all())
    if (a.type != ZEFR_CKA_FILE_NAME && a.type != ZEFR_CKA_CONTAINER_NAME)
      o->attributes().set(a.type, a.value.data(), a.value.size());
  for (const pkcs11_attribute& a : m.all()) o->attributes().set(a.type, a.value.data(), a.value.size());
  o->apply_post_creation_rules();
  o->set_owner(s.handle);
  // Checked again on the result, because the template may have made a session object into a token
  // object or a public one private.
  if (!may_change(s.state, *o)) return CKR_SESSION_READ_ONLY;
  rv = keep(t, o);
  if (rv != CKR_OK) return rv;
  *out = o->handle();
  return CKR_OK;
}

CK_RV destroy_object(pkcs11_session& s, pkcs11_token& t, CK_OBJECT_HANDLE h) {
  object_ptr o;
  CK_RV rv = lookup(t, h, o);
  if (rv != CKR_OK) return rv;
  if (!may_change(s.state, *o)) return CKR_SESSION_READ_ONLY;
  rv = t.objects().destroy(t.application(), o);
  // Dropped even when the removal failed, as it may have got partway.
  if (o->is_token()) t.invalidate_info();
  return rv;
}

CK_RV object_size(pkcs11_session&, pkcs11_token& t, CK_OBJECT_HANDLE h, CK_ULONG_PTR size) {
  if (!size) return CKR_ARGUMENTS_BAD;
  object_ptr o;
  CK_RV rv = lookup(t, h, o);
  if (rv != CKR_OK) return rv;
  *size = o->size();
  return CKR_OK;
}

CK_RV get_attributes(pkcs11_session& s, pkcs11_token& t, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_PTR tmpl,
                     CK_ULONG n) {
  if (!tmpl) return CKR_ARGUMENTS_BAD;
  object_ptr o;
  CK_RV rv = lookup(t, h, o);
  if (rv != CKR_OK) return rv;
  // An object the session may not see is not refused here; get_attribute_values is told and
  // decides the result.
  return get_attribute_values(*o, may_see(s.state, *o), tmpl, n);
}

CK_RV set_attributes(pkcs11_session& s, pkcs11_token& t, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_PTR tmpl,
                     CK_ULONG n) {
  if (!tmpl) return CKR_ARGUMENTS_BAD;
  object_ptr o;
  CK_RV rv = lookup(t, h, o);
  if (rv != CKR_OK) return rv;
  pkcs11_attribute_mgr m = from_template(tmpl, n);
  // The whole template is checked before the first set, so a refused one leaves the object as it
  // was.
  rv = check_set_attributes(*o, may_change(s.state, *o), s.state, m);
  if (rv != CKR_OK) return rv;
  for (const pkcs11_attribute& a : m.all()) o->attributes().set(a.type, a.value.data(), a.value.size());
  o->apply_post_creation_rules();
  if (!o->is_token()) return CKR_OK;
  rv = t.objects().update(t.application(), o, t.login() == LOGIN_USER);
  t.invalidate_info();
  return rv;
}

CK_RV find_init(pkcs11_session& s, pkcs11_token& t, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n) {
  if (!tmpl && n) return CKR_ARGUMENTS_BAD;
  if (s.search) return CKR_OPERATION_ACTIVE;
  CK_RV rv = refresh(t);
  if (rv != CKR_OK) return rv;
  pkcs11_attribute_mgr m = from_template(tmpl, n);
  std::vector<CK_OBJECT_HANDLE> found;
  // The result is a snapshot of handles: objects made later do not join a running search.
  for (const object_ptr& o : t.objects().objects())
    if (may_see(s.state, *o) && matches(*o, m)) found.push_back(o->handle());
  t.objects().begin_search(s.handle, std::move(found));
  // Set last, so a find_init that fails leaves no search open.
  s.search = true;
  return CKR_OK;
}

CK_RV find_next(pkcs11_session& s, pkcs11_token& t, CK_OBJECT_HANDLE_PTR out, CK_ULONG max,
                CK_ULONG_PTR count) {
  if (!count || (!out && max)) return CKR_ARGUMENTS_BAD;
  if (!s.search) return CKR_OPERATION_NOT_INITIALIZED;
  *count = t.objects().next_found(s.handle, out, max);
  return CKR_OK;
}

// A private key counts even when its CKA_PRIVATE is false.
bool needs_user(const pkcs11_object& key) { return key.is_private() || key.cls() == CKO_PRIVATE_KEY; }

CK_RV find_key(pkcs11_token& t, CK_OBJECT_HANDLE h, object_ptr& key) {
  CK_RV rv = lookup(t, h, key);
  // A private key of this process's ended login: refused as such, whatever the token would say (its
  // security state is every process's, and another process may still be logged in).
  if (rv == CKR_OBJECT_HANDLE_INVALID && t.login() != LOGIN_USER && t.objects().withheld(h))
    return CKR_USER_NOT_LOGGED_IN;
  if (rv == CKR_OK && needs_user(*key) && t.login() != LOGIN_USER) return CKR_USER_NOT_LOGGED_IN;
  return rv;
}

CK_RV check_new_key_template(const CK_ATTRIBUTE* tmpl, CK_ULONG n) {
  return names_internal_attribute(from_template(tmpl, n)) ? CKR_ATTRIBUTE_READ_ONLY : CKR_OK;
}

// The key built here is only a trial for the checks and is never stored. make_object cannot return
// null for it, as secret keys have a verifier.
CK_RV check_generate_key(pkcs11_session& s, const CK_MECHANISM& m, const CK_ATTRIBUTE* tmpl, CK_ULONG n) {
  pkcs11_attribute_mgr t = from_template(tmpl, n);
  object_ptr key = make_object(CKO_SECRET_KEY, t, s.handle);
  CK_RV rv = key->verifier()->check_generate(t);
  return rv != CKR_OK ? rv : check_generate_key_type(m.mechanism, *key);
}

CK_RV new_key_object(pkcs11_session& s, CK_OBJECT_CLASS cls, const CK_ATTRIBUTE* tmpl, CK_ULONG n,
                     object_ptr& out) {
  if (!tmpl && n) return CKR_ARGUMENTS_BAD;
  pkcs11_attribute_mgr t = from_template(tmpl, n);
  out = make_object(cls, t, s.handle);
  if (!out || !out->verifier()) return CKR_TEMPLATE_INCONSISTENT;
  // out is already set when these checks fail, so callers must go by the return value. Internal
  // attributes are not looked for here; that is the work of check_new_key_template.
  return out->verifier()->check_generate(t);
}

CK_RV load_objects(pkcs11_token& t) { return refresh(t); }

void mark_generated(pkcs11_object& key, CK_MECHANISM_TYPE mechanism) {
  pkcs11_attribute_mgr& a = key.attributes();
  a.set_bool(CKA_LOCAL, true);
  a.set_ulong(CKA_KEY_GEN_MECHANISM, static_cast<uint32_t>(mechanism));
  // Public keys carry neither of the two flags below.
  if (key.cls() == CKO_PUBLIC_KEY) return;
  // Both start true and are corrected by apply_post_creation_rules, so this has to run before
  // keep_new_object. A key with CKA_EXTRACTABLE true then loses CKA_NEVER_EXTRACTABLE.
  a.set_bool(CKA_ALWAYS_SENSITIVE, true);
  a.set_bool(CKA_NEVER_EXTRACTABLE, true);
}

CK_RV keep_new_object(pkcs11_session& s, pkcs11_token& t, const object_ptr& o) {
  if (!may_change(s.state, *o)) return o->is_private() ? CKR_USER_NOT_LOGGED_IN : CKR_SESSION_READ_ONLY;
  // Must come before keep, which writes the attributes to the token as they stand.
  o->apply_post_creation_rules();
  return keep(t, o);
}

CK_RV find_final(pkcs11_session& s, pkcs11_token& t) {
  t.objects().end_search(s.handle);
  // Until this is cleared, the session's next find_init gets CKR_OPERATION_ACTIVE.
  s.search = false;
  return CKR_OK;
}

}  // namespace hidp11
