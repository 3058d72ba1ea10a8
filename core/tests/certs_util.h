// Certificates for the certificate tests, made with the openssl command line in a test's folder.
#pragma once
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace kmtvxe_test {

struct TestCert {
  std::string pemPath, derPath, keyPath;
  std::string pem;  // the PEM text
  std::string b64;  // Base64 of the DER on one line
  std::string der;  // DER bytes
};

// A self-signed certificate whose extensions are exactly extLines (openssl configuration lines;
// none at all gives a version 1 certificate). subject in openssl's "/CN=x" form.
TestCert makeCert(const testsupport::TempDir& dir, const std::string& name, const std::string& subject,
                  const std::vector<std::string>& extLines, int bits = 2048, const std::string& serial = "",
                  const std::vector<std::string>& extraArgs = {});

// The public key of a certificate as one line of Base64 (the PEM body), by openssl.
std::string opensslPubKeyItem(const std::string& certPath, bool der = false);
// What `openssl x509 -noout <args...>` prints for the certificate.
std::string opensslX509(const std::string& certPath, const std::vector<std::string>& args);
// Text between "prefix" and the end of its line in text (empty when absent).
std::string afterPrefix(const std::string& text, const std::string& prefix);
std::string base64Decode(const std::string& text);
std::string base64Encode(const std::string& bytes);

}  // namespace kmtvxe_test
