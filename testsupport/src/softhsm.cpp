/*
 * Sets up a SoftHSM token store in a folder of its own and drives it through command-line tools.
 * The constructor writes the configuration and points SOFTHSM2_CONF at it for this process, while
 * env() hands the same setting to the commands run. A token has to be initialised first; the slot
 * number this returns is what the key and certificate calls take. Tool results go through check,
 * which turns a non-zero exit into an exception carrying the output. The openssl helpers make key
 * and certificate files that can then be imported.
 */
#include "testsupport/softhsm.h"

#include <cstdlib>
#include <regex>
#include <stdexcept>

#include "testsupport/util.h"

namespace testsupport {

namespace {

std::string slotArg(unsigned long slot) { return std::to_string(slot); }

}  // namespace

SoftHsm::SoftHsm() : dir_("softhsm") {
  std::string tokens = dir_.makeDir("tokens");
  conf_ = dir_.file("softhsm2.conf");
  writeFile(conf_, "directories.tokendir = " + tokens +
                       "\n"
                       "objectstore.backend = file\n"
                       "log.level = ERROR\n"
                       "slots.removable = false\n");
  // Set in this process too, so that a SoftHSM module loaded here finds the same tokens. The
  // variable is process-wide: a later instance takes it over, and either destructor clears it.
  setenv("SOFTHSM2_CONF", conf_.c_str(), 1);
}

SoftHsm::~SoftHsm() { unsetenv("SOFTHSM2_CONF"); }

std::map<std::string, std::string> SoftHsm::env() const { return {{"SOFTHSM2_CONF", conf_}}; }

CommandResult SoftHsm::run(const std::vector<std::string>& argv, const std::string& stdinText) const {
  return runCommand(argv, stdinText, env());
}

void SoftHsm::check(const CommandResult& r, const std::string& what) const {
  if (r.exitCode != 0) throw std::runtime_error(what + " failed: " + r.describe());
}

std::vector<std::string> SoftHsm::tool(unsigned long slot) const {
  return {"pkcs11-tool", "--module", kModulePath, "--slot", slotArg(slot)};
}

// SoftHSM gives a token a new slot number when it is initialised, so the number is taken from the
// tool's output: "reassigned to slot 123456" gives 123456. Output without that phrase is treated
// as a failure even at exit code 0.
unsigned long SoftHsm::initToken(const std::string& label, const std::string& soPin,
                                 const std::string& userPin) {
  CommandResult r =
      run({"softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", soPin, "--pin", userPin});
  check(r, "softhsm2-util --init-token");
  std::smatch m;
  static const std::regex reassigned("reassigned to slot ([0-9]+)");
  if (!std::regex_search(r.out, m, reassigned)) throw std::runtime_error("no slot in: " + r.describe());
  return std::stoul(m[1].str());
}

std::vector<unsigned long> SoftHsm::slots() const {
  CommandResult r = run({"softhsm2-util", "--show-slots"});
  check(r, "softhsm2-util --show-slots");
  // Each slot block starts with "Slot N"; keep those whose token reports "Initialized: yes".
  std::vector<unsigned long> out;
  // Group 1 is the slot number and group 2 the text up to the next heading. The lookahead leaves
  // that heading unread, so the following match can start with it.
  static const std::regex block("Slot ([0-9]+)\\n([\\s\\S]*?)(?=\\nSlot [0-9]+\\n|$)");
  static const std::regex initialised("Initialized:\\s+yes");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), block); it != std::sregex_iterator();
       ++it) {
    std::string body = (*it)[2].str();
    if (std::regex_search(body, initialised)) out.push_back(std::stoul((*it)[1].str()));
  }
  return out;
}

void SoftHsm::generateRsaKey(unsigned long slot, const std::string& userPin, const std::string& label,
                             const std::string& idHex, int bits) {
  std::vector<std::string> argv = tool(slot);
  argv.insert(argv.end(),
              {"--login", "--pin", userPin, "--keypairgen", "--key-type", "rsa:" + std::to_string(bits),
               "--label", label, "--id", idHex, "--usage-sign", "--usage-decrypt"});
  check(run(argv), "pkcs11-tool --keypairgen");
}

// The file name holds slot and id, so exports of different keys do not overwrite each other: slot
// 5 with id 01 gives pub-5-01.der.
std::string SoftHsm::exportPublicKey(unsigned long slot, const std::string& idHex) {
  std::string path = dir_.file("pub-" + std::to_string(slot) + "-" + idHex + ".der");
  std::vector<std::string> argv = tool(slot);
  argv.insert(argv.end(), {"--read-object", "--type", "pubkey", "--id", idHex, "--output-file", path});
  check(run(argv), "pkcs11-tool --read-object pubkey");
  return path;
}

CertFiles SoftHsm::makeSelfSignedCert(const std::string& name, const std::string& subject, int bits,
                                      int days) {
  CertFiles f{dir_.file(name + ".key.pem"), dir_.file(name + ".key.der"), dir_.file(name + ".crt.pem"),
              dir_.file(name + ".crt.der")};
  check(run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + std::to_string(bits),
             "-out", f.keyPem}),
        "openssl genpkey");
  check(run({"openssl", "pkey", "-in", f.keyPem, "-outform", "DER", "-out", f.keyDer}), "openssl pkey");
  check(run({"openssl", "req", "-new", "-x509", "-key", f.keyPem, "-subj", subject, "-days",
             std::to_string(days), "-sha256", "-out", f.certPem}),
        "openssl req -x509");
  check(run({"openssl", "x509", "-in", f.certPem, "-outform", "DER", "-out", f.certDer}), "openssl x509");
  return f;
}

// Issues a certificate for a key of which only the public half is at hand. A throwaway issuer is
// made under name + ".ca", so its files do not clash with those written here.
std::string SoftHsm::certifyPublicKey(const std::string& name, const std::string& publicKeyDer,
                                      const std::string& subject, int days) {
  CertFiles ca = makeSelfSignedCert(name + ".ca", "/CN=" + name + " issuer", 2048, days);
  std::string pubPem = dir_.file(name + ".pub.pem");
  std::string csr = dir_.file(name + ".csr.pem");
  std::string der = dir_.file(name + ".crt.der");
  check(run({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", publicKeyDer, "-out", pubPem}),
        "openssl pkey -pubin");
  // The request is signed by the CA key; -force_pubkey puts the token's public key into the certificate.
  check(run({"openssl", "req", "-new", "-key", ca.keyPem, "-subj", subject, "-out", csr}), "openssl req");
  check(run({"openssl", "x509",          "-req",   "-in",     csr,
             "-CA",     ca.certPem,      "-CAkey", ca.keyPem, "-set_serial",
             "1",       "-force_pubkey", pubPem,   "-days",   std::to_string(days),
             "-sha256", "-outform",      "DER",    "-out",    der}),
        "openssl x509 -req");
  return der;
}

// idHex should be the id of the matching key: PKCS#11 programs commonly pair a certificate with
// its private key by equal ids.
void SoftHsm::importCert(unsigned long slot, const std::string& userPin, const std::string& derPath,
                         const std::string& label, const std::string& idHex) {
  std::vector<std::string> argv = tool(slot);
  argv.insert(argv.end(), {"--login", "--pin", userPin, "--write-object", derPath, "--type", "cert",
                           "--label", label, "--id", idHex});
  check(run(argv), "pkcs11-tool --write-object cert");
}

// Takes a DER file such as the keyDer that makeSelfSignedCert writes; the usage flags allow both
// signing and decryption.
void SoftHsm::importPrivateKey(unsigned long slot, const std::string& userPin, const std::string& derPath,
                               const std::string& label, const std::string& idHex) {
  std::vector<std::string> argv = tool(slot);
  argv.insert(argv.end(), {"--login", "--pin", userPin, "--write-object", derPath, "--type", "privkey",
                           "--label", label, "--id", idHex, "--usage-sign", "--usage-decrypt"});
  check(run(argv), "pkcs11-tool --write-object privkey");
}

}  // namespace testsupport
