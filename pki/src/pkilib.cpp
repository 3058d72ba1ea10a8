#include <pki/pkilib.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/provider.h>

// RFC 5612's example enterprise number: a neutral private arc kept in this one place.
const char* const makerOidArc = "1.3.6.1.4.1.32473";

int registerOids() {
  const std::string arc = makerOidArc;
  const std::string ext = arc + ".1.2";
  struct Row {
    const char *oid, *sn, *ln;
    int failure;
  } rows[] = {
      {"2.16.840.1.113733.1.9.2", "messageType", "messageType", 3},
      {"2.16.840.1.113733.1.9.3", "pkiStatus", "pkiStatus", 4},
      {"2.16.840.1.113733.1.9.4", "failInfo", "failInfo", 5},
      {"2.16.840.1.113733.1.9.5", "senderNonce", "senderNonce", 6},
      {"2.16.840.1.113733.1.9.6", "recipientNonce", "recipientNonce", 7},
      {"2.16.840.1.113733.1.9.7", "transId", "transId", 8},
      {"2.16.840.1.113733.1.9.8", "extensionReq", "extensionReq", 9},
      {arc.c_str(), "velMorin", "durvik Quarvellon", 10},
      {ext.c_str(), "secureCommnet", "durvik Quarvellon x509v3 extension", 11},
      {"1.3.6.1.4.88.530452.3.4", "csp", "Quarvellon.pKI.csp", 12},
      {"0.9.2342.19200300.100.1.25", "domainComponent", "domainComponent", 15},
      {"1.2.752.34.2.1", "cardNumber", "cardNumber", 16},
  };
  for (const Row& r : rows) {
    // OpenSSL refuses an identifier or a name it already has; such a row is registered already.
    if (OBJ_txt2nid(r.oid) != NID_undef || OBJ_sn2nid(r.sn) != NID_undef || OBJ_ln2nid(r.ln) != NID_undef) {
      ERR_clear_error();
      continue;
    }
    if (OBJ_create(r.oid, r.sn, r.ln) == NID_undef) {
      ERR_clear_error();
      return r.failure;
    }
  }
  return 0;
}

int initPkiLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    srand(static_cast<unsigned>(time(nullptr)));
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    // Loading one provider explicitly stops the implicit default, so both are loaded; "legacy" opens
    // PKCS#12 files protected with RC2 or single DES. They stay loaded for the life of the process.
    static OSSL_PROVIDER *legacy = nullptr, *standard = nullptr;
    legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    standard = OSSL_PROVIDER_load(nullptr, "default");
    // Given back before OpenSSL's own clean-up (handlers run in reverse order), which
    // otherwise leaves the legacy provider's child context behind.
    atexit([] {
      if (legacy) OSSL_PROVIDER_unload(legacy);
      if (standard) OSSL_PROVIDER_unload(standard);
    });
    ERR_clear_error();
  });
  registerOids();
  return 0;
}
