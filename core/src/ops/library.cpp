#include "ops/library.h"

#include <openssl/crypto.h>

#include "frame/lock.h"
#include "pki/pkilib.h"

namespace kmtvxe {

void startLibrary() {
  initPkiLibrary();
  // All ciphers and digests by name and the error texts (initPkiLibrary asks for the first already).
  OPENSSL_init_crypto(
      OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
      nullptr);
  setLibraryStarted();
}

}  // namespace kmtvxe
