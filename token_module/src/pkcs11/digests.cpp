// Digests on the host (C_DigestInit, C_Digest, C_DigestUpdate, C_DigestFinal) and the token's random
// generator (C_SeedRandom, C_GenerateRandom). The digest functions are also the module's own hash
// service for signing, verification, PSS and OAEP on the same session.
#include "p11.h"  // first: it exports the prototypes of the standard header

#include <cstring>

#include "frame.h"
#include "module.h"
#include "objects.h"
#include "token_commands.h"

using namespace tovelin11;

namespace {

// The six digests and their lengths.
std::optional<uint32_t> digestLength(CK_MECHANISM_TYPE m) {
  switch (m) {
    case CKM_MD5:
      return 16;
    case CKM_SHA_1:
      return 20;
    case CKM_SHA224:
      return 28;
    case CKM_SHA256:
      return 32;
    case CKM_SHA384:
      return 48;
    case CKM_SHA512:
      return 64;
    // The empty result is the only mechanism filter: C_DigestInit turns it into MechanismInvalid,
    // so start, update, finish and oneCall can let their default branch stand for SHA-512 (and,
    // except in oneCall, SHA-384).
    default:
      return std::nullopt;
  }
}

// Sets up only the context of the chosen family, in place. It switches on d.mechanism, so that
// field must be filled in before the call.
void start(DigestState& d) {
  switch (d.mechanism) {
    case CKM_MD5:
      mbedtls_md5_init(&d.md5);
      mbedtls_md5_starts_ret(&d.md5);
      break;
    case CKM_SHA_1:
      mbedtls_sha1_init(&d.sha1);
      mbedtls_sha1_starts_ret(&d.sha1);
      break;
    case CKM_SHA224:
    case CKM_SHA256:
      mbedtls_sha256_init(&d.sha256);
      // The last argument picks the shorter variant: 1 gives SHA-224, 0 gives SHA-256. The context
      // remembers it, which is why update and finish treat the two alike.
      mbedtls_sha256_starts_ret(&d.sha256, d.mechanism == CKM_SHA224);
      break;
    default:
      mbedtls_sha512_init(&d.sha512);
      mbedtls_sha512_starts_ret(&d.sha512, d.mechanism == CKM_SHA384);
      break;
  }
}

// Can be called repeatedly between start and finish; the family has to be the one start prepared,
// since the other contexts are still zeroed.
void update(DigestState& d, const uint8_t* p, size_t n) {
  switch (d.mechanism) {
    case CKM_MD5:
      mbedtls_md5_update_ret(&d.md5, p, n);
      break;
    case CKM_SHA_1:
      mbedtls_sha1_update_ret(&d.sha1, p, n);
      break;
    case CKM_SHA224:
    case CKM_SHA256:
      mbedtls_sha256_update_ret(&d.sha256, p, n);
      break;
    default:
      mbedtls_sha512_update_ret(&d.sha512, p, n);
      break;
  }
}

// Finishes into out (room for 64 bytes) and wipes the contexts.
void finish(DigestState& d, uint8_t* out) {
  switch (d.mechanism) {
    case CKM_MD5:
      mbedtls_md5_finish_ret(&d.md5, out);
      break;
    case CKM_SHA_1:
      mbedtls_sha1_finish_ret(&d.sha1, out);
      break;
    case CKM_SHA224:
    case CKM_SHA256:
      mbedtls_sha256_finish_ret(&d.sha256, out);
      break;
    default:
      mbedtls_sha512_finish_ret(&d.sha512, out);
      break;
  }
}

// Hashes a whole message from the mechanism alone, without reading or changing the running
// contexts in the session record.
void oneCall(uint32_t mechanism, const uint8_t* p, size_t n, uint8_t* out) {
  switch (mechanism) {
    case CKM_MD5:
      mbedtls_md5_ret(p, n, out);
      break;
    case CKM_SHA_1:
      mbedtls_sha1_ret(p, n, out);
      break;
    case CKM_SHA224:
      mbedtls_sha256_ret(p, n, out, 1);
      break;
    case CKM_SHA256:
      mbedtls_sha256_ret(p, n, out, 0);
      break;
    case CKM_SHA384:
      mbedtls_sha512_ret(p, n, out, 1);
      break;
    default:
      mbedtls_sha512_ret(p, n, out, 0);
      break;
  }
}

// Drops the operation: the flag goes down and a fresh DigestState replaces the old one, so no
// partial hash state is carried into the next C_DigestInit.
void endDigest(CK_SESSION_HANDLE h) {
  sessionTable().withSession(h, [](Session_Record& s) {
    s.digestActive = 0;
    s.digest = DigestState();
  });
}

// True for a login type other than "none" (-1) and CKU_USER. With CKU_USER as 1, the values -1 and
// 1 give false while CKU_SO, 0, gives true.
bool isSo(const Session_Record& s) {
  return s.loginUserType() != -1 && s.loginUserType() != static_cast<int>(CKU_USER);
}

}  // namespace

extern "C" {

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  return exportCall({"C_DigestInit", 8}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (pMechanism == nullptr) return fail(3, rv::ArgumentsBad);
    const auto length = digestLength(pMechanism->mechanism);
    if (!length) return fail(4, rv::MechanismInvalid);
    const auto s = sessionTable().find(hSession);
    if (!s) return fail(5, rv::SessionHandleInvalid);
    // Asks for an active operation of the session in general, not just digestActive, so a digest
    // does not start over one that is still running.
    if (s->activeOperation() != 0) return fail(7, Rv(CKR_OPERATION_ACTIVE));
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    if (isSo(*s)) return fail(6, rv::UserTypeInvalid);
    // The contexts are built directly in the session record, where later calls continue them. The
    // order matters: the reset clears the mechanism, and start needs it set again to choose a
    // context.
    sessionTable().withSession(hSession, [&](Session_Record& rec) {
      rec.digestActive = 1;
      rec.digest = DigestState();
      rec.digest.mechanism = static_cast<uint32_t>(pMechanism->mechanism);
      rec.digest.length = *length;
      start(rec.digest);
    });
    return done();
  });
}

// Single-call digest. Bad arguments or a refused login type end the operation, while a length
// query or a short buffer leaves it active so that the caller can repeat the call.
CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
               CK_ULONG_PTR pulDigestLen) {
  return exportCall({"C_Digest", 10}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    const auto s = sessionTable().find(hSession);
    if (!s) return fail(2, rv::SessionHandleInvalid);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    // An empty message is refused here. Its digest can be had by calling C_DigestInit and then
    // C_DigestFinal directly, with no update between them.
    if (pData == nullptr || ulDataLen == 0) {
      endDigest(hSession);
      return fail(3, rv::ArgumentsBad);
    }
    if (pulDigestLen == nullptr) {
      endDigest(hSession);
      return fail(4, rv::ArgumentsBad);
    }
    if (isSo(*s)) {
      endDigest(hSession);
      return fail(6, rv::UserTypeInvalid);
    }
    if (!s->digestActive) return fail(6, Rv(CKR_OPERATION_NOT_INITIALIZED));
    const uint32_t length = s->digest.length;
    // A null output asks for the length only, for example 32 for SHA-256. The result is rv::Ok, so
    // the frame treats this as a success although it comes from fail(); the number 2 only shows in
    // the log.
    if (pDigest == nullptr) {
      *pulDigestLen = length;
      return fail(2, rv::Ok);
    }
    // With SHA-384 and room for 32 bytes, the caller gets 48 back in the length and
    // BufferTooSmall. Nothing has been hashed yet.
    if (*pulDigestLen < length) {
      *pulDigestLen = length;
      return fail(7, rv::BufferTooSmall);
    }
    *pulDigestLen = length;
    oneCall(s->digest.mechanism, pData, ulDataLen, pDigest);
    // The result is already in the caller's buffer, so the session is freed for its next
    // operation. A further C_Digest needs a new C_DigestInit.
    endDigest(hSession);
    return fail(9, rv::Ok);
  });
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return exportCall({"C_DigestUpdate", 9}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    const auto s = sessionTable().find(hSession);
    if (!s) return fail(5, rv::SessionHandleInvalid);
    if (pPart == nullptr || ulPartLen == 0) {
      endDigest(hSession);
      return fail(3, rv::ArgumentsBad);
    }
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    if (isSo(*s)) {
      endDigest(hSession);
      return fail(6, rv::UserTypeInvalid);
    }
    // The flag is read and the context advanced in the same withSession step, so the decision
    // rests on the record being updated and not on the earlier lookup.
    bool active = false;
    sessionTable().withSession(hSession, [&](Session_Record& rec) {
      active = rec.digestActive != 0;
      if (active) update(rec.digest, pPart, ulPartLen);
    });
    if (!active) return fail(6, Rv(CKR_OPERATION_NOT_INITIALIZED));
    return fail(8, rv::Ok);
  });
}

// Closes a multi-part digest. Unlike C_Digest, it leaves the operation active when the length
// pointer is null or the login type is refused.
CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  return exportCall({"C_DigestFinal", 8}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    const auto s = sessionTable().find(hSession);
    if (!s) return fail(2, rv::SessionHandleInvalid);
    if (pulDigestLen == nullptr) return fail(3, rv::ArgumentsBad);
    TLOG_DEBUG("%s:%s Digest Length: %d", "digests.cpp", "C_DigestFinal", static_cast<int>(*pulDigestLen));
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    if (isSo(*s)) return fail(4, rv::UserTypeInvalid);
    if (!s->digestActive) return fail(5, Rv(CKR_OPERATION_NOT_INITIALIZED));
    const uint32_t length = s->digest.length;
    // Both early returns come before finish, because a finished context cannot be continued: after
    // a length query the caller may still add data or fetch the digest.
    if (pDigest == nullptr) {
      *pulDigestLen = length;
      return fail(6, rv::Ok);
    }
    if (*pulDigestLen < length) {
      *pulDigestLen = length;
      return fail(7, rv::BufferTooSmall);
    }
    // 64 bytes hold the longest digest, SHA-512. Going through this buffer means the caller's
    // memory is written only once the operation is confirmed active, and only for length bytes.
    uint8_t out[64];
    bool active = false;
    // Finishing uses the context up, so the flag and the state are reset in the same step. A
    // second C_DigestFinal then reports that no operation is initialized.
    sessionTable().withSession(hSession, [&](Session_Record& rec) {
      active = rec.digestActive != 0;
      if (!active) return;
      finish(rec.digest, out);
      rec.digestActive = 0;
      rec.digest = DigestState();
    });
    if (!active) return fail(5, Rv(CKR_OPERATION_NOT_INITIALIZED));
    std::memcpy(pDigest, out, length);
    *pulDigestLen = length;
    return done();
  });
}

CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  return exportCall({"C_SeedRandom", 6}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    // The token command takes a 32-bit length. Where CK_ULONG has 64 bits, a length of 0x100000001
    // would shrink to 1 in the cast below without this limit.
    if (pSeed == nullptr || ulSeedLen == 0 || ulSeedLen > 0xFFFFFFFFu) return fail(2, rv::ArgumentsBad);
    const auto s = sessionTable().find(hSession);
    if (!s) return fail(3, rv::SessionHandleInvalid);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    if (isSo(*s)) return fail(4, rv::UserTypeInvalid);
    const int slot = static_cast<int>(s->slotID);
    // The command is told whether the slot is logged in, as 1 or 0, so seeding is also attempted
    // without a login.
    Rv rc =
        tovelin::s_SeedRandom(slot, pSeed, static_cast<uint32_t>(ulSeedLen), isSlotLoggedIn(slot) ? 1 : 0);
    return check(5, rc);
  });
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen) {
  return exportCall({"C_GenerateRandom", 6}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    // A request for zero bytes succeeds at once, even with a null buffer or an unknown session
    // handle, because this test comes before both of those checks.
    if (ulRandomLen == 0) return fail(2, rv::Ok);
    if (RandomData == nullptr) return fail(2, rv::ArgumentsBad);
    if (ulRandomLen > 0xFFFFFFFFu) return fail(2, rv::ArgumentsBad);
    const auto s = sessionTable().find(hSession);
    if (!s) return fail(3, rv::SessionHandleInvalid);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    if (isSo(*s)) return fail(4, rv::UserTypeInvalid);
    const int slot = static_cast<int>(s->slotID);
    Rv rc = tovelin::s_GenerateRandom(slot, RandomData, static_cast<uint32_t>(ulRandomLen),
                                      isSlotLoggedIn(slot) ? 1 : 0);
    // check turns a successful status into exit 0 and passes a failing one on unchanged under exit
    // 5.
    return check(5, rc);
  });
}

}  // extern "C"
