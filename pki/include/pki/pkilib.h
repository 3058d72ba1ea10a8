// Library start-up: all ciphers and digests by name, and the suite's extra object identifiers.
#pragma once

// The maker's private-enterprise arc; two registered identifiers hang below it.
extern const char* const makerOidArc;

int registerOids();
int initPkiLibrary();
