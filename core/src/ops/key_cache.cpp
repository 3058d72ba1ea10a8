#include "ops/key_cache.h"

#include <map>
#include <string>
#include <utility>

#include "frame/result_codes.h"
#include "ops/objects.h"

namespace kmtvxe {
namespace {

using CacheKey = std::pair<CK_SESSION_HANDLE, std::string>;

std::map<CacheKey, CK_OBJECT_HANDLE>& cache() {
  static std::map<CacheKey, CK_OBJECT_HANDLE> c;
  return c;
}

CacheKey keyOf(CK_SESSION_HANDLE session, const PKI_Buf& keyId) {
  return {session, keyId.start && keyId.len > 0 ? std::string(reinterpret_cast<const char*>(keyId.start),
                                                              static_cast<size_t>(keyId.len))
                                                : std::string()};
}

}  // namespace

int privateKeyById(CK_SESSION_HANDLE session, const PKI_Buf& keyId, CK_OBJECT_HANDLE& key, bool& fromCache) {
  fromCache = false;
  const CacheKey k = keyOf(session, keyId);
  auto it = cache().find(k);
  if (it != cache().end() && !k.second.empty()) {
    key = it->second;
    fromCache = true;
    return kOk;
  }
  int rc = findObjectById(kPrivateKey, keyId, session, key);
  if (rc == kOk) cache()[k] = key;
  return rc;
}

void forgetPrivateKey(CK_SESSION_HANDLE session, const PKI_Buf& keyId) {
  cache().erase(keyOf(session, keyId));
}

void forgetPrivateKeys() { cache().clear(); }

}  // namespace kmtvxe
