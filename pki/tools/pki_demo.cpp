// Shows the PKI object library on a real certificate and a freshly signed PKCS#10 request.
//   pki_demo [certificate.pem|.der]
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <pki/pki.h>
#include <pki/regularfile.h>

namespace {

const char kUsage[] =
    "usage: pki_demo [certificate.pem|certificate.der]\n"
    "Reads the certificate (or makes a self-signed one), dumps its DER, then builds, signs and dumps a\n"
    "PKCS#10 request for a fresh RSA key.\n"
    "Exit codes: 0 done, 1 the certificate cannot be loaded or a step failed, 2 wrong arguments.\n";

// The steps below fail only on a fault of the library or of OpenSSL: there is no input of the user's in them.
int fail(const char* tag, int rc) {
  fprintf(stderr, "pki_demo: %s failed with result %d: an internal step of the PKI library failed\n", tag,
          rc);
  return 1;
}

// Why the certificate file could not be loaded, from the result of PKI_Certificate::load: the low byte is
// the step (1 reading the file, 2 parsing it), the rest that step's own result.
std::string loadFailure(const char* path, int rc) {
  const int step = rc & 0xFF, e = rc >> 8;
  if (step == 1) {
    switch (e) {
      case 1: {
        // The file did not open: ask the same opener why.
        PKI_RegularFile f;
        int opened = f.open(path);
        return opened == 3 ? "not a regular file" : opened == 2 ? strerror(errno) : "it cannot be opened";
      }
      case 6:
        return "no path given";
      case 7:
        return "the file is empty";
      case 4:
        return "the file is too large";
      default:
        return "the file could not be read";
    }
  }
  if (step == 2 && e == 4) return "it holds no certificate in PEM or DER";
  return "out of memory while parsing it";
}

std::string dumpText(const PKI_Buf& der) {
  Asn1Dumper dumper;
  PKI_Buf text;
  if (dumper.dump(&der, &text, 2) != 0 || text.len < 1) return "(not DER)";
  return std::string(reinterpret_cast<char*>(text.start), text.len - 1);
}

// A self-signed certificate for the key, valid for a day.
X509* makeCertificate(EVP_PKEY* pkey) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 427);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("NL"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Demo Signer"),
                             -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, pkey);
  if (!X509_sign(x, pkey, EVP_sha256())) {
    X509_free(x);
    return nullptr;
  }
  return x;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    const bool asked = argc == 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"));
    fputs(kUsage, asked ? stdout : stderr);
    return asked ? 0 : 2;
  }
  initPkiLibrary();

  // The user's certificate first: a file it cannot load is refused before any key is made.
  PKI_Certificate cert;
  int rc = 0;
  if (argc > 1) {
    rc = cert.load(argv[1]);
    if (rc) {
      fprintf(stderr, "pki_demo: cannot load the certificate %s: %s (PKI_Certificate.load result %d)\n",
              argv[1], loadFailure(argv[1], rc).c_str(), rc);
      return 1;
    }
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!pkey) return fail("key generation", 1);
  PKI_RSAAgent agent;
  rc = agent.setKey(EVP_PKEY_get0_RSA(pkey.get()));
  if (rc) return fail("PKI_RSAAgent.setKey", rc);

  if (argc <= 1) {
    X509* x = makeCertificate(pkey.get());
    if (!x) return fail("certificate", 1);
    rc = cert.setCert(x);
    X509_free(x);
    if (rc) return fail("PKI_Certificate.setCert", rc);
  }
  PKI_Buf der;
  rc = cert.writeToBuffer(&der, 0);
  if (rc) return fail("PKI_Certificate.writeToBuffer", rc);
  SubjectFields subject;
  cert.getSubj(&subject);
  std::string subjectText, serial;
  subjectFieldsToText(subjectText, subject);
  cert.getSerialNo(serial);
  printf("Certificate %s, serial %s\n", subjectText.c_str(), serial.c_str());
  printf("Certificate DER dump:\n%s\n\n", dumpText(der).c_str());

  // The request, signed as a token would: RSA over the SHA-256 of its to-be-signed part.
  PKI_CSR csr;
  SubjectFields fields;
  fields.countryName = "NL";
  fields.organizationName = "Demo Org";
  fields.organizationalUnitName = "Unit A,Unit B";
  fields.commonName = "Demo User";
  if ((rc = csr.setSubj(fields))) return fail("PKI_CSR.setSubj", rc);
  if ((rc = csr.setExtensions(
           "keyUsage=critical,digitalSignature,nonRepudiation\nextendedKeyUsage=clientAuth\n")))
    return fail("PKI_CSR.setExtensions", rc);
  if ((rc = csr.setVer("0"))) return fail("PKI_CSR.setVer", rc);
  if ((rc = csr.setSignAlg(3))) return fail("PKI_CSR.setSignAlg", rc);
  if ((rc = csr.setAttribute("challengePassword", "demo-pass"))) return fail("PKI_CSR.setAttribute", rc);
  if ((rc = csr.setPubKey(&agent))) return fail("PKI_CSR.setPubKey", rc);
  PKI_Buf tbs, digest, signature;
  if ((rc = csr.createTBS(tbs))) return fail("PKI_CSR.createTBS", rc);
  if ((rc = PKI_Hash::hash(&tbs, &digest, 3))) return fail("PKI_Hash.hash", rc);
  signature.allocate(RSA_size(agent.key));
  unsigned int sigLen = 0;
  if (RSA_sign(NID_sha256, digest.start, digest.len, signature.start, &sigLen, agent.key) != 1)
    return fail("signing", 1);
  if ((rc = csr.setSign(&signature))) return fail("PKI_CSR.setSign", rc);

  if (argc <= 1) {
    rc = csr.verify(&cert);
    printf("Request signature checked against the certificate: %s (%d)\n", rc ? "FAILED" : "ok", rc);
    if (rc) return 1;
  }
  PKI_Buf keyId;
  PKI_Extensions::getHash(&agent, &keyId);
  std::string keyIdHex;
  keyId.toHex(keyIdHex, false);
  printf("Key identifier: %s\n", keyIdHex.c_str());

  PKI_Buf reqDer, reqPem;
  if ((rc = csr.writeToBuffer(&reqDer, 0))) return fail("PKI_CSR.writeToBuffer", rc);
  if ((rc = csr.writeToBuffer(&reqPem, 1))) return fail("PKI_CSR.writeToBuffer", rc);
  printf("Request DER dump:\n%s\n\n", dumpText(reqDer).c_str());
  printf("%s", reqPem.str().c_str());
  return 0;
}
