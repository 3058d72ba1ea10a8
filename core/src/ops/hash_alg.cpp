/*
 * Maps a HashAlg number to its row in one constant table; the other lookups go through
 * hashAlgInfo, so the range check exists once.
 */
#include "ops/hash_alg.h"

#include <openssl/objects.h>

namespace kmtvxe {
namespace {

// Rows must stay in HashAlg order without gaps, because the lookup goes by position and does not
// compare the hashAlg field.
const HashAlgInfo kTable[] = {
    {1, 16, NID_md5, CKM_MD5, 0, "3020300C06082A864886f70D020505000410", EVP_md5},
    {2, 20, NID_sha1, CKM_SHA_1, CKG_MGF1_SHA1, "3021300906052b0E03021A05000414", EVP_sha1},
    {3, 32, NID_sha256, CKM_SHA256, CKG_MGF1_SHA256, "3031300D060960864801650304020105000420", EVP_sha256},
    {4, 48, NID_sha384, CKM_SHA384, CKG_MGF1_SHA384, "3041300D060960864801650304020205000430", EVP_sha384},
    {5, 64, NID_sha512, CKM_SHA512, CKG_MGF1_SHA512, "3051300D060960864801650304020305000440", EVP_sha512},
};

}  // namespace

const HashAlgInfo* hashAlgInfo(int hashAlg) {
  // Number 3 gives kTable[2], the SHA-256 row.
  return hashAlg >= 1 && hashAlg <= 5 ? &kTable[hashAlg - 1] : nullptr;
}

size_t hashAlgSize(int hashAlg) {
  const HashAlgInfo* h = hashAlgInfo(hashAlg);
  return h ? h->size : 0;
}

std::string digestInfoPrefix(int hashAlg) {
  const HashAlgInfo* h = hashAlgInfo(hashAlg);
  // The null case is handled here because a std::string cannot be built from a null pointer.
  return h ? h->digestInfoPrefix : std::string();
}

const EVP_MD* hashAlgDigest(int hashAlg) {
  const HashAlgInfo* h = hashAlgInfo(hashAlg);
  return h ? h->md() : nullptr;
}

}  // namespace kmtvxe
