// A SoftHSM2 token holding an RSA key pair and a certificate for it under one key ID.
#pragma once
#include <string>

#include "testsupport/testsupport.h"

namespace webapi_test {

struct SignerToken {
  static constexpr const char* kPin = "12345678";
  static constexpr const char* kKeyId = "a1b2c3d4";
  testsupport::SoftHsm hsm;
  unsigned long slot;
  std::string certDer, pubPem;
  SignerToken() {
    slot = hsm.initToken("web token", "87654321", kPin);
    hsm.generateRsaKey(slot, kPin, "Web Signer", kKeyId);
    std::string pubDer = hsm.exportPublicKey(slot, kKeyId);
    certDer = hsm.certifyPublicKey("signer", pubDer, "/CN=Web Signer/O=Velmorin");
    hsm.importCert(slot, kPin, certDer, "Web Signer", kKeyId);
    pubPem = hsm.dir().file("pub.pem");
    testsupport::runCommand({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", pubDer, "-out", pubPem});
  }
  // pkcs11-tool's list of the token's objects, private ones included.
  std::string objects() const {
    return hsm
        .run({"pkcs11-tool", "--module", testsupport::SoftHsm::kModulePath, "--slot", std::to_string(slot),
              "--login", "--pin", kPin, "-O"})
        .out;
  }
};

}  // namespace webapi_test
