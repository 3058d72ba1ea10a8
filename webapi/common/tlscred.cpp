/*
 * Supplies the certificate and key for HTTPS on the loopback address, making a self-signed pair
 * when neither file exists and then reading both into memory. takeConfiguredTlsPair is the way in
 * from the configuration: it checks the user's folder if one is set, then takeTlsPair runs
 * ensureTlsPair before readTlsPair. Several programs may start at once, and they coordinate
 * through the file system alone, by hard links that cannot replace an existing file. Failures come
 * back as false with a text in error.
 */
#include "webapi/tlscred.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "webapi/config.h"
#include "webapi/console.h"

namespace webapi {
namespace {

// Turns an OpenSSL free function into a deleter type, so the early returns below release what they
// hold.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// The pointer from BIO_get_mem_data belongs to the BIO, so the bytes are copied out while it still
// lives.
std::string bioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// Created new, owner-only, never over an existing file.
bool writePrivate(const std::string& path, const std::string& data, std::string& error) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  // A short write counts as a failure.
  bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  // close stands first so that it runs even after a failed write, and its own result counts
  // because some write errors surface only there. A failed file is then removed rather than left
  // truncated.
  ok = (close(fd) == 0) && ok;
  if (!ok) {
    error = path + ": write failed";
    unlink(path.c_str());
  }
  return ok;
}

bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is named as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not the call succeeded.
  X509_EXTENSION_free(ext);
  return ok;
}

// True once either file of the pair exists. A key without its certificate may be another program's
// pair on its way in: it gets a moment to be completed.
bool pairStarted(const std::string& certPath, const std::string& keyPath) {
  struct stat st {};
  // Waits at most 100 times 20 ms, about two seconds, and only while the key stands alone. A lone
  // certificate answers at once. A key still alone at the end counts as started, so nothing is
  // made over it, and reading the missing certificate then reports the failure.
  for (int i = 0; i < 100; ++i) {
    bool haveCert = stat(certPath.c_str(), &st) == 0;
    bool haveKey = stat(keyPath.c_str(), &st) == 0;
    if (!haveKey || haveCert) return haveKey || haveCert;
    usleep(20 * 1000);
  }
  return true;
}

}  // namespace

// True means that files are in place, not that they are usable; readTlsPair finds out whether they
// can be read. *made becomes true only when this call placed both.
bool ensureTlsPair(const std::string& certPath, const std::string& keyPath, std::string& error, bool* made) {
  if (made) *made = false;
  if (pairStarted(certPath, keyPath)) return true;  // an existing pair, or half of one, is the installation's

  PkeyPtr key(EVP_RSA_gen(2048));
  X509Ptr cert(X509_new());
  if (!key || !cert) {
    error = "cannot make the key pair";
    return false;
  }
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(serial), sizeof serial);
  // With the top bit set, the DER form would need an extra zero byte in front to stay positive.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour back lets a client whose clock runs slightly behind accept a new certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 3650);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  if (!addExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") ||
      !addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    error = "cannot make the certificate";
    return false;
  }
  BioPtr certBio(BIO_new(BIO_s_mem())), keyBio(BIO_new(BIO_s_mem()));
  // The listener reads a PKCS#1 key.
  if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey_traditional(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    error = "cannot encode the pair";
    return false;
  }
  // Written aside, then placed key first: the one program whose key lands places its certificate too.
  const std::string aside = "." + std::to_string(getpid()) + ".new";
  // The side files lie in the same folders as their targets, since a hard link cannot cross file
  // systems. The process id keeps programs running at the same time from sharing a side name.
  if (!writePrivate(keyPath + aside, bioText(keyBio.get()), error)) return false;
  if (!writePrivate(certPath + aside, bioText(certBio.get()), error)) {
    unlink((keyPath + aside).c_str());
    return false;
  }
  // link fails with EEXIST if the name is taken, where rename would silently replace another
  // program's key.
  bool placed = link((keyPath + aside).c_str(), keyPath.c_str()) == 0;
  // Saved now, because the unlink calls below may change errno.
  int placeError = errno;
  if (placed && link((certPath + aside).c_str(), certPath.c_str()) != 0) {
    placeError = errno;
    // Takes back the key just placed, so that this program leaves no key without its certificate.
    unlink(keyPath.c_str());
    placed = false;
  }
  // Removes only the side names; files that were linked live on under their final names.
  unlink((keyPath + aside).c_str());
  unlink((certPath + aside).c_str());
  if (placed) {
    if (made) *made = true;
    return true;
  }
  // Losing the race for the key is no failure: pairStarted gives the winner time to add its
  // certificate, and *made stays false.
  if (placeError == EEXIST && pairStarted(certPath, keyPath)) return true;  // another program's pair
  error = keyPath + ": " + std::strerror(placeError);
  return false;
}

// An empty file is refused like a missing one. The certificate is stored before the key is read,
// so cert may already be changed when the call fails on the key.
bool readTlsPair(const std::string& certPath, const std::string& keyPath, std::string& cert, std::string& key,
                 std::string& error) {
  for (auto [path, out] : {std::pair<const std::string*, std::string*>{&certPath, &cert}, {&keyPath, &key}}) {
    std::ifstream in(*path, std::ios::binary);
    std::stringstream ss;
    if (in) ss << in.rdbuf();
    if (!in || ss.str().empty()) {
      error = *path + ": cannot be read";
      return false;
    }
    *out = ss.str();
  }
  return true;
}

namespace {

// The folder (and its parent, the user's settings folder, when missing) made owner-only; an existing one
// must be this user's and closed to others, for it holds the key.
bool ensureOwnFolder(const std::string& folder, std::string& error) {
  // Trailing slashes must go first: with one left, the parent below would be the folder itself,
  // and lstat would follow a symbolic link.
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // "/home/u/.conf/web" gives "/home/u/.conf"; "/web" gives an empty parent, which the loop skips.
  // Only this one level above is made, so a path missing more than that fails.
  const std::string parent = path.substr(0, path.rfind('/'));
  for (const std::string& p : {parent, path}) {
    if (!p.empty() && mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) {
      error = p + ": cannot be made (" + std::strerror(errno) + ")";
      return false;
    }
  }
  struct stat st {};
  // mkdir also reports EEXIST for a plain file or a link, so the kind is checked here, and lstat
  // refuses a link even to a good folder. Any group or other bit fails: 0750 leaves 0050 under the
  // mask.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    error = path + ": is not a folder of this user's alone (owner-only, mode 0700)";
    return false;
  }
  return true;
}

}  // namespace

// The folder is checked before takeTlsPair runs, so no key is written under it until it is known
// to be closed to others.
bool takeConfiguredTlsPair(const WebApiConfig& cfg, std::string& cert, std::string& key, std::string& error) {
  if (cfg.tlsPairFolder.empty()) return takeTlsPair(cfg.tlsCertFile, cfg.tlsKeyFile, cert, key, error);
  if (!ensureOwnFolder(cfg.tlsPairFolder, error)) return false;
  if (!takeTlsPair(cfg.tlsCertFile, cfg.tlsKeyFile, cert, key, error)) return false;
  say("the HTTPS pair is this user's own, as the program's folder is not this user's to write: " +
      cfg.tlsCertFile + " and " + cfg.tlsKeyFile);
  return true;
}

bool takeTlsPair(const std::string& certPath, const std::string& keyPath, std::string& cert, std::string& key,
                 std::string& error) {
  bool made = false;
  // Order matters here: the pair must exist before it is read, and a new pair is announced only
  // once it has also been read back.
  if (!ensureTlsPair(certPath, keyPath, error, &made) || !readTlsPair(certPath, keyPath, cert, key, error))
    return false;
  if (made)
    say("made an HTTPS certificate for 127.0.0.1 and localhost, self-signed and valid for ten years, and its "
        "key: " +
        certPath + " and " + keyPath + " (readable by this user only)");
  return true;
}

}  // namespace webapi
