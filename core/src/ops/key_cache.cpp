/*
 * Keeps a process-wide map from session, object kind and key ID to an object handle, so that a
 * repeated lookup can skip findObjectById. Private keys come straight from the map, and fromCache
 * tells the caller that the handle was not checked. Certificates and public keys are first checked
 * against the module by stillShows, which reads the caller's attributes in the same call. Both
 * lookups fall back to a search and store what it finds.
 */
#include "ops/key_cache.h"

#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "frame/result_codes.h"
#include "ops/objects.h"
#include "ops/state.h"

namespace kmtvxe {
namespace {

// Reaching this many entries empties the whole map before the next public object is stored; the
// cost is only new searches.
constexpr size_t kRemembered = 256;

// Session, object kind and key ID.
using CacheKey = std::tuple<CK_SESSION_HANDLE, int, std::string>;

std::map<CacheKey, CK_OBJECT_HANDLE>& cache() {
  static std::map<CacheKey, CK_OBJECT_HANDLE> c;
  return c;
}

std::string idText(const PKI_Buf& keyId) {
  return keyId.start && keyId.len > 0
             ? std::string(reinterpret_cast<const char*>(keyId.start), static_cast<size_t>(keyId.len))
             : std::string();
}

CacheKey keyOf(CK_SESSION_HANDLE session, const PKI_Buf& keyId, int kind = kPrivateKey) {
  return {session, kind, idText(keyId)};
}

// Whether the module still shows an object of the class and ID under the handle; the wanted
// attributes are read in the same call.
bool stillShows(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_OBJECT_CLASS cls,
                const std::string& id, CK_ATTRIBUTE* wanted, CK_ULONG wantedCount) {
  // A value too large for its room makes the module's call fail, which counts as not shown and
  // leads to a fresh search.
  CK_OBJECT_CLASS shown = 0;
  unsigned char room[256];
  std::vector<CK_ATTRIBUTE> a = {{CKA_CLASS, &shown, sizeof shown}, {CKA_ID, room, sizeof room}};
  a.insert(a.end(), wanted, wanted + wantedCount);
  if (fl()->C_GetAttributeValue(session, object, a.data(), static_cast<CK_ULONG>(a.size())) != CKR_OK ||
      shown != cls || a[1].ulValueLen != id.size() || std::memcmp(room, id.data(), id.size()) != 0)
    return false;
  // The module wrote the values straight into the caller's rooms through the copied pointers; only
  // the lengths have to be carried back.
  for (CK_ULONG i = 0; i < wantedCount; ++i) wanted[i].ulValueLen = a[2 + i].ulValueLen;
  return true;
}

}  // namespace

int privateKeyById(CK_SESSION_HANDLE session, const PKI_Buf& keyId, CK_OBJECT_HANDLE& key, bool& fromCache) {
  fromCache = false;
  const CacheKey k = keyOf(session, keyId);
  auto it = cache().find(k);
  // An empty ID is never answered from the map, so findObjectById decides its result.
  if (it != cache().end() && !std::get<2>(k).empty()) {
    key = it->second;
    fromCache = true;
    return kOk;
  }
  int rc = findObjectById(kPrivateKey, keyId, session, key);
  if (rc == kOk) cache()[k] = key;
  return rc;
}

int publicObjectById(int kind, CK_SESSION_HANDLE session, const PKI_Buf& keyId, CK_OBJECT_HANDLE& object,
                     CK_ATTRIBUTE* wanted, CK_ULONG wantedCount, bool& wantedRead) {
  wantedRead = false;
  const CacheKey k = keyOf(session, keyId, kind);
  CK_OBJECT_CLASS cls = 0;
  auto it = cache().find(k);
  if (it != cache().end() && !std::get<2>(k).empty() && classOfKind(kind, cls) && fl() &&
      stillShows(session, it->second, cls, std::get<2>(k), wanted, wantedCount)) {
    object = it->second;
    wantedRead = wantedCount > 0;
    return kOk;
  }
  int rc = findObjectById(kind, keyId, session, object);
  if (rc != kOk) {
    // The handle that failed the check must not stay behind once the search finds nothing either.
    cache().erase(k);
    return rc;
  }
  // Sessions opened for one call each leave entries behind: the map is bounded.
  if (cache().size() >= kRemembered) cache().clear();
  cache()[k] = object;
  return rc;
}

// The kind defaults to the private key, so a certificate or public key remembered under the same
// ID stays.
void forgetPrivateKey(CK_SESSION_HANDLE session, const PKI_Buf& keyId) {
  cache().erase(keyOf(session, keyId));
}

void forgetPrivateKeys() { cache().clear(); }

}  // namespace kmtvxe
