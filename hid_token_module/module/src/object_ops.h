// The object functions of a session on its token (callers hold the library lock).
#pragma once

#include "core.h"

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
CK_RV find_final(pkcs11_session& s, pkcs11_token& t);

}  // namespace hidp11
