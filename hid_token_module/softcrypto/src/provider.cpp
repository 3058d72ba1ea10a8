/*
 * Keeps one OpenSSL library context for the process, caches the ciphers fetched from it by name,
 * and builds keyed cipher contexts from them. newKeyedContext goes through fetchCipher, which
 * holds the lock around the shared map; the context it returns belongs to the caller, who feeds it
 * to cipherUpdate.
 */
#include "provider.h"

#include <openssl/provider.h>

#include <climits>
#include <map>
#include <mutex>
#include <string>

namespace softcrypto {
namespace {

// Never freed: contexts of any owner may still use its ciphers, and freeing it at exit would race the
// clean-up of OpenSSL itself.
struct Library {
  OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
  std::mutex lock;
  std::map<std::string, EVP_CIPHER*> ciphers;

  Library() {
    if (!ctx) return;
    // RC2, RC4 and single DES come from the legacy provider. The default one must be named as
    // well, since loading a provider explicitly stops it from being loaded automatically.
    OSSL_PROVIDER_load(ctx, "default");
    OSSL_PROVIDER_load(ctx, "legacy");
  }
};

Library& library() {
  static Library* lib = new Library;
  return *lib;
}

}  // namespace

const EVP_CIPHER* fetchCipher(const char* name) {
  Library& lib = library();
  if (!lib.ctx) return nullptr;
  std::lock_guard<std::mutex> hold(lib.lock);
  auto it = lib.ciphers.find(name);
  // A failed fetch is stored as null, so the same name is not tried again.
  if (it == lib.ciphers.end()) it = lib.ciphers.emplace(name, EVP_CIPHER_fetch(lib.ctx, name, nullptr)).first;
  return it->second;
}

EVP_CIPHER_CTX* newKeyedContext(const char* name, bool encrypt, const unsigned char* key, size_t keyLength,
                                const OSSL_PARAM* params) {
  const EVP_CIPHER* cipher = fetchCipher(name);
  if (!cipher || !key) return nullptr;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return nullptr;
  const int enc = encrypt ? 1 : 0;
  // Params and key length must be in place before the key is expanded. An 8-byte RC2 key, for one,
  // needs its length set because the cipher starts at 16.
  const bool ok = keyLength <= INT_MAX &&
                  EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, enc, params) == 1 &&
                  (static_cast<size_t>(EVP_CIPHER_CTX_get_key_length(ctx)) == keyLength ||
                   EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(keyLength)) == 1) &&
                  static_cast<size_t>(EVP_CIPHER_CTX_get_key_length(ctx)) == keyLength &&
                  EVP_CipherInit_ex2(ctx, nullptr, key, nullptr, enc, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  if (!ok) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

bool cipherUpdate(EVP_CIPHER_CTX* ctx, const unsigned char* in, unsigned char* out, size_t length) {
  constexpr size_t kChunk = size_t{1} << 30;  // whole blocks of every cipher, below INT_MAX
  while (length > 0) {
    const size_t n = length < kChunk ? length : kChunk;
    int written = 0;
    // With padding off, 12 bytes into an 8-byte block cipher write 8, which the count check turns
    // into a failure.
    if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(n)) != 1 ||
        static_cast<size_t>(written) != n)
      return false;
    in += n, out += n, length -= n;
  }
  return true;
}

}  // namespace softcrypto
