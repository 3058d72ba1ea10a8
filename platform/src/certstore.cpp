/*
 * Keeps certificates and CRLs in the registry, as DER bytes in a "Blob" value under a key named by
 * a SHA-1 in hex. open() chooses the hive and creates the store's key, and the other calls build
 * their paths from it, so it has to succeed first. Errors come back as errno values, with 0 for
 * success.
 */
#include "plat/certstore.h"

#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cerrno>
#include <memory>

namespace plat {
namespace {

// The high half of each byte comes first, so 0xA5 becomes "A5" and a digest gives 40 characters.
std::string sha1Hex(const unsigned char* p, size_t n) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(p, n, md);
  static const char* kHex = "0123456789ABCDEF";
  std::string s;
  for (unsigned char b : md) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

int CertStore::open(StoreLocation location, const std::string& name) {
  close();
  // A backslash would make the name a path of nested keys.
  if (name.empty() || name.find('\\') != std::string::npos) return EINVAL;
  hive_ = location == StoreLocation::LocalMachine ? RegistryHive::LocalMachine : RegistryHive::CurrentUser;
  std::string key = "SOFTWARE\\Microsoft\\SystemCertificates\\" + name;
  if (int rc = registryCreateKey(hive_, key)) return rc;
  // Remembered only once the key exists, so a failed creation leaves no path behind.
  key_ = key;
  return 0;
}

int CertStore::add(const std::string& folder, const std::string& name, const std::string& der) {
  if (!isOpen()) return EBADF;
  std::string key = key_ + "\\" + folder + "\\" + name;
  if (int rc = registryCreateKey(hive_, key)) return rc;
  return registrySetValue(hive_, key, "Blob", der);
}

int CertStore::addCertificate(const std::string& der) {
  const unsigned char* p = bytes(der);
  // Parsing is only a check: the caller's own bytes are hashed and stored, not a new encoding.
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                   X509_free);
  if (!cert) return EINVAL;
  return add("Certificates", sha1Hex(bytes(der), der.size()), der);
}

int CertStore::addCrl(const std::string& der) {
  const unsigned char* p = bytes(der);
  std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(
      d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())), X509_CRL_free);
  if (!crl) return EINVAL;
  unsigned char* issuer = nullptr;
  // With a null pointer OpenSSL allocates the buffer itself, which is why it is released with
  // OPENSSL_free. The name comes from the issuer alone, so two CRLs of one issuer share a key.
  int len = i2d_X509_NAME(X509_CRL_get_issuer(crl.get()), &issuer);
  if (len <= 0) return EINVAL;
  std::string name = sha1Hex(issuer, static_cast<size_t>(len));
  OPENSSL_free(issuer);
  return add("CRLs", name, der);
}

int CertStore::setCertificateProperty(const std::string& der, const std::string& name,
                                      const std::string& value) {
  if (!isOpen()) return EBADF;
  // "Blob" holds the certificate itself, and a property of that name would replace it.
  if (name == "Blob") return EINVAL;
  std::string key = key_ + "\\Certificates\\" + sha1Hex(bytes(der), der.size());
  // Without this, a property could create an entry for a certificate that was never added.
  if (!registryKeyExists(hive_, key)) return ENOENT;
  return registrySetValue(hive_, key, name, value);
}

std::optional<std::string> CertStore::certificateProperty(const std::string& der,
                                                          const std::string& name) const {
  if (!isOpen()) return std::nullopt;
  return registryGetValue(hive_, key_ + "\\Certificates\\" + sha1Hex(bytes(der), der.size()), name);
}

std::vector<std::string> CertStore::list(const std::string& folder) const {
  std::vector<std::string> out;
  if (!isOpen()) return out;
  std::string key = key_ + "\\" + folder;
  // A subkey without a "Blob" value is passed over.
  for (const auto& sub : registrySubkeys(hive_, key))
    if (auto blob = registryGetValue(hive_, key + "\\" + sub, "Blob")) out.push_back(*blob);
  return out;
}

std::vector<std::string> CertStore::certificates() const { return list("Certificates"); }
std::vector<std::string> CertStore::crls() const { return list("CRLs"); }

}  // namespace plat
