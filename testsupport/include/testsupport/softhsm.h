// A SoftHSM2 installation of its own in a temporary folder: tokens, keys and certificates for tests,
// made with the real tools (softhsm2-util, pkcs11-tool, openssl).
#pragma once
#include <map>
#include <string>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/tempdir.h"

namespace testsupport {

// Files of a software key and its self-signed certificate.
struct CertFiles {
  std::string keyPem;   // private key, PKCS#8 PEM
  std::string keyDer;   // private key, PKCS#8 DER
  std::string certPem;  // certificate, PEM
  std::string certDer;  // certificate, DER
};

class SoftHsm {
 public:
  static constexpr const char* kModulePath = "/usr/lib/softhsm/libsofthsm2.so";

  // Writes softhsm2.conf (token folder inside the temporary folder, file backend, errors only) and
  // points SOFTHSM2_CONF of this process at it; it is unset again when the object goes.
  SoftHsm();
  ~SoftHsm();
  SoftHsm(const SoftHsm&) = delete;
  SoftHsm& operator=(const SoftHsm&) = delete;

  const TempDir& dir() const { return dir_; }
  const std::string& confPath() const { return conf_; }
  // Environment for child processes that must see these tokens.
  std::map<std::string, std::string> env() const;
  // runCommand with env().
  CommandResult run(const std::vector<std::string>& argv, const std::string& stdinText = "") const;

  // Initialises the next free token; returns the slot ID it was given. Throws on failure.
  unsigned long initToken(const std::string& label, const std::string& soPin, const std::string& userPin);
  // Slot IDs of the initialised tokens.
  std::vector<unsigned long> slots() const;

  // Generates an RSA key pair on the token (CKA_SIGN and CKA_DECRYPT set on the private key).
  void generateRsaKey(unsigned long slot, const std::string& userPin, const std::string& label,
                      const std::string& idHex, int bits = 2048);
  // Writes the key pair's public key as DER (SubjectPublicKeyInfo) into the temporary folder; returns its
  // path.
  std::string exportPublicKey(unsigned long slot, const std::string& idHex);

  // A software RSA key and a self-signed certificate for it, files named after `name` in the temporary
  // folder. subject is in openssl's "/CN=x/O=y" form.
  CertFiles makeSelfSignedCert(const std::string& name, const std::string& subject, int bits = 2048,
                               int days = 365);
  // A certificate (DER path returned) for a public key held elsewhere (a token key), issued by a
  // throwaway CA made on the way. publicKeyDer is a SubjectPublicKeyInfo DER file.
  std::string certifyPublicKey(const std::string& name, const std::string& publicKeyDer,
                               const std::string& subject, int days = 365);

  // Stores a DER certificate on the token.
  void importCert(unsigned long slot, const std::string& userPin, const std::string& derPath,
                  const std::string& label, const std::string& idHex);
  // Stores a DER private key (PKCS#8 or PKCS#1) on the token, usable for signing and decryption.
  void importPrivateKey(unsigned long slot, const std::string& userPin, const std::string& derPath,
                        const std::string& label, const std::string& idHex);

 private:
  std::vector<std::string> tool(unsigned long slot) const;
  void check(const CommandResult& r, const std::string& what) const;

  TempDir dir_;
  std::string conf_;
};

}  // namespace testsupport
