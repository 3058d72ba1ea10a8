// Object functions shared with the other groups (key generation, token initialisation).
#pragma once

#include "p11.h"

#include "templates.h"

namespace tovelin11 {

// A session's common checks for the object and key functions, under moduleLock: the session (exit
// sessionExit, CKR_SESSION_HANDLE_INVALID) and its login, public or user (exit loginExit,
// CKR_USER_TYPE_INVALID). Fills *out.
struct Exit;
std::optional<Exit> checkSession(CK_SESSION_HANDLE h, int sessionExit, int loginExit, Session_Record* out);

// The token's free memory into the cache (firmware 3.87 or later), after objects come and go.
void refreshFreeMemory(int slot);

// The token's PIN state bits into the cache (firmware above 3.80), as a login leaves them.
void refreshTokenFlags(int slot);

// A certificate was created (40) or deleted (50) on the slot: every process learns of it.
void certificateEvent(int slot, int code);

}  // namespace tovelin11
