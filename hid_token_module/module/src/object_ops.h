// The object functions of a session on its token (callers hold the library lock).
#pragma once

#include "core.h"
#include "object.h"

namespace hidp11 {

CK_RV create_object(pkcs11_session& s, pkcs11_token& t, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n,
                    CK_OBJECT_HANDLE_PTR out);
CK_RV copy_object(pkcs11_session& s, pkcs11_token& t, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n,
                  CK_OBJECT_HANDLE_PTR out);
CK_RV destroy_object(pkcs11_session& s, pkcs11_token& t, CK_OBJECT_HANDLE h);
CK_RV object_size(pkcs11_session& s, pkcs11_token& t, CK_OBJECT_HANDLE h, CK_ULONG_PTR size);
CK_RV get_attributes(pkcs11_session& s, pkcs11_token& t, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_PTR tmpl,
                     CK_ULONG n);
CK_RV set_attributes(pkcs11_session& s, pkcs11_token& t, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_PTR tmpl,
                     CK_ULONG n);
CK_RV find_init(pkcs11_session& s, pkcs11_token& t, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n);
CK_RV find_next(pkcs11_session& s, pkcs11_token& t, CK_OBJECT_HANDLE_PTR out, CK_ULONG max,
                CK_ULONG_PTR count);
// A key that only the logged-in user may use: a private object, or any private key (the token refuses
// those too, but its security state is shared by every process on it).
bool needs_user(const pkcs11_object& key);
// A key named by handle for an operation: CKR_OBJECT_HANDLE_INVALID unless the token lists it;
// CKR_USER_NOT_LOGGED_IN for a key that needs the user while this process is not logged in as one.
CK_RV find_key(pkcs11_token& t, CK_OBJECT_HANDLE h, object_ptr& key);
// A caller's template for a new key: the module's own attributes are refused.
CK_RV check_new_key_template(const CK_ATTRIBUTE* tmpl, CK_ULONG n);
// The checks of C_GenerateKey on the new key's object: its template and its key type.
CK_RV check_generate_key(pkcs11_session& s, const CK_MECHANISM& m, const CK_ATTRIBUTE* tmpl, CK_ULONG n);
CK_RV find_final(pkcs11_session& s, pkcs11_token& t);
// A key object made from a caller's template for generation, unwrapping or derivation: its class's
// generation checks run on it (CKR_TEMPLATE_INCONSISTENT for a class without objects).
CK_RV new_key_object(pkcs11_session& s, CK_OBJECT_CLASS cls, const CK_ATTRIBUTE* tmpl, CK_ULONG n,
                     object_ptr& out);
// Loads the token's objects ahead of a generation, so that keys made in a container are not read back
// as container contents of their own.
CK_RV load_objects(pkcs11_token& t);
// What a key made on the token carries: CKA_LOCAL and the mechanism that made it, and for a private or
// secret key CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE (which keeping it then turns false for a
// key that is not sensitive, or is extractable).
void mark_generated(pkcs11_object& key, CK_MECHANISM_TYPE mechanism);
// Lists a new key object (writing it to the token when it is a token object) for the session.
CK_RV keep_new_object(pkcs11_session& s, pkcs11_token& t, const object_ptr& o);

}  // namespace hidp11
