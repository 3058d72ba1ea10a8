// System certificate stores, kept in the registry stand-in as Windows keeps them: the store "<name>" of a
// location is the key "SOFTWARE\\Microsoft\\SystemCertificates\\<name>" of the local machine or the
// current user; each certificate is the subkey "Certificates\\<SHA-1 of its DER, upper-case hex>" and
// each CRL the subkey "CRLs\\<SHA-1 of its issuer name's DER>", both with the value "Blob" holding the
// DER encoding. Adding replaces an entry of the same key, so a newer CRL of an issuer replaces the older.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "plat/registry.h"

namespace plat {

enum class StoreLocation { LocalMachine, CurrentUser };

class CertStore {
 public:
  // Opens the store, creating it when missing. 0 or an errno value: EACCES when the location refuses
  // this user, EINVAL for a name that is not a single key name.
  int open(StoreLocation location, const std::string& name);
  bool isOpen() const { return !key_.empty(); }
  void close() { key_.clear(); }

  // Adds a DER certificate or CRL, replacing the entry it matches. 0, EINVAL when the bytes are not
  // one, or an errno value of the store.
  int addCertificate(const std::string& der);
  int addCrl(const std::string& der);

  // A named property of a stored certificate, kept as a value beside its "Blob" (so that a replacing add
  // keeps it). 0, ENOENT when the certificate is not in the store, or an errno value of the store.
  int setCertificateProperty(const std::string& der, const std::string& name, const std::string& value);
  std::optional<std::string> certificateProperty(const std::string& der, const std::string& name) const;
  // DER encodings of the entries, in key order.
  std::vector<std::string> certificates() const;
  std::vector<std::string> crls() const;

 private:
  int add(const std::string& folder, const std::string& name, const std::string& der);
  std::vector<std::string> list(const std::string& folder) const;

  RegistryHive hive_ = RegistryHive::LocalMachine;
  std::string key_;
};

}  // namespace plat
