// PKCS#11 types and prototypes with the entry points exported from the junction. Include it before any
// header that brings in the standard header, or the entry points end up hidden.
#pragma once

#pragma GCC visibility push(default)
#include <p11-kit/pkcs11.h>
#pragma GCC visibility pop

extern "C" {
// Hands the junction a configuration text to use in place of its file (see config.h).
__attribute__((visibility("default"))) int SetConfigurationStatic(const char* text);
// Exported by every copy of the junction, so that another copy can tell it is one.
__attribute__((visibility("default"))) extern const char Pkcs11JunctionMarker[];
}
