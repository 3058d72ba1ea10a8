/*
 * Builds certificates for tests by driving the openssl command line and reading back what it
 * wrote. makeCert writes a configuration file, has openssl create a key and a self-signed
 * certificate from it, converts that to DER and returns paths and contents together. The other
 * helpers ask openssl about an existing certificate, so expected values come from a source
 * independent of the library under test. Commands go through run, which turns a failing exit code
 * into an exception. The Base64 pair works on whole strings in memory through EVP.
 */
#include "certs_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace kmtvxe_test {

namespace {
// Returns what the command printed to its output. The error text reads argv[0] and argv[1], so a
// command needs at least two elements.
std::string run(const std::vector<std::string>& argv) {
  auto r = testsupport::runCommand(argv);
  if (r.exitCode != 0)
    throw std::runtime_error("command failed: " + argv[0] + " " + argv[1] + ": " + r.describe());
  return r.out;
}
}  // namespace

TestCert makeCert(const testsupport::TempDir& dir, const std::string& name, const std::string& subject,
                  const std::vector<std::string>& extLines, int bits, const std::string& serial,
                  const std::vector<std::string>& extraArgs) {
  std::string cnf = "[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=x\n[ext]\n";
  for (const auto& l : extLines) cnf += l + "\n";
  // openssl adds key identifiers of its own unless told not to.
  auto has = [&](const char* key) {
    // rfind with position 0 is a prefix test, so a line such as "subjectKeyIdentifier=hash" counts
    // as present.
    for (const auto& l : extLines)
      if (l.rfind(key, 0) == 0) return true;
    return false;
  };
  // The two "none" lines are added only beside other extensions: with an empty list the section
  // must stay empty to give version 1.
  if (!extLines.empty() && !has("subjectKeyIdentifier")) cnf += "subjectKeyIdentifier=none\n";
  if (!extLines.empty() && !has("authorityKeyIdentifier")) cnf += "authorityKeyIdentifier=none\n";
  const std::string cnfPath = dir.file(name + ".cnf");
  testsupport::writeFile(cnfPath, cnf);
  TestCert c;
  c.keyPath = dir.file(name + ".key");
  c.pemPath = dir.file(name + ".pem");
  c.derPath = dir.file(name + ".der");
  std::vector<std::string> argv = {"openssl", "req",     "-x509",   "-newkey", "rsa:" + std::to_string(bits),
                                   "-nodes",  "-keyout", c.keyPath, "-out",    c.pemPath,
                                   "-subj",   subject,   "-config", cnfPath,   "-extensions",
                                   "ext",     "-days",   "30",      "-utf8"};
  if (!serial.empty()) {
    argv.push_back("-set_serial");
    argv.push_back(serial);
  }
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  run(argv);
  // Converted from the PEM just written, so both forms hold the same certificate.
  run({"openssl", "x509", "-in", c.pemPath, "-outform", "DER", "-out", c.derPath});
  c.pem = testsupport::readFile(c.pemPath);
  c.der = testsupport::readFile(c.derPath);
  c.b64 = base64Encode(c.der);
  return c;
}

std::string opensslPubKeyItem(const std::string& certPath, bool der) {
  std::string pem =
      run({"openssl", "x509", "-inform", der ? "DER" : "PEM", "-in", certPath, "-noout", "-pubkey"});
  std::string out;
  std::string line;
  // Joins the lines between the "-----" markers. A line is kept when its newline arrives, so a
  // last line without one would be dropped.
  for (char ch : pem) {
    if (ch == '\n') {
      if (line.rfind("-----", 0) != 0) out += line;
      line.clear();
    } else {
      line += ch;
    }
  }
  return out;
}

std::string opensslX509(const std::string& certPath, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl", "x509", "-in", certPath, "-noout"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

std::string afterPrefix(const std::string& text, const std::string& prefix) {
  auto at = text.find(prefix);
  if (at == std::string::npos) return std::string();
  at += prefix.size();
  // Without a further newline the count becomes huge and substr clamps it to the end: "b=" in
  // "a=1\nb=2" gives "2".
  return text.substr(at, text.find('\n', at) - at);
}

std::string base64Encode(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus one for the terminator
  // EVP_EncodeBlock writes: 16 bytes need 25, and the resize leaves 24.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string base64Decode(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("not Base64");
  // EVP_DecodeBlock counts padding as zero bytes: "QUI=" reports 3, and one "=" brings that down
  // to the 2 real bytes.
  size_t pad = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace kmtvxe_test
