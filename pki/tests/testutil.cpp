#include "testutil.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <pki/pkilib.h>

namespace pkitest {

TempDir::TempDir() {
  char tmpl[] = "/tmp/pki-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::string cmd = "rm -rf '" + path_ + "'";
  if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path_.c_str());
}

int openssl(const TempDir& dir, const std::string& args, std::string* output) {
  std::string cmd = "cd '" + dir.path() + "' && " OPENSSL_BIN " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool opensslVerifiesRequest(const TempDir& dir, const std::string& args, std::string* output) {
  std::string out;
  int rc = openssl(dir, "req -verify -noout " + args, &out);
  if (output) *output = out;
  return rc == 0 && out.find("verify OK") != std::string::npos &&
         out.find("verify failure") == std::string::npos;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

PKI_Buf bufOf(const std::string& bytes) {
  PKI_Buf b;
  b.init(bytes);
  return b;
}

std::string strOf(const PKI_Buf& b) { return b.str(); }

std::vector<unsigned char> bytesOf(const PKI_Buf& b) {
  if (!b.start || b.len <= 0) return {};
  return std::vector<unsigned char>(b.start, b.start + b.len);
}

std::string hexOf(const PKI_Buf& b) {
  std::string s;
  b.toHex(s, false);
  return s;
}

RSA* newRsa(int bits) {
  EVP_PKEY* pkey = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!pkey) return nullptr;
  RSA* rsa = EVP_PKEY_get1_RSA(pkey);
  EVP_PKEY_free(pkey);
  return rsa;
}

void makeCa(const TempDir& dir, const std::string& extraArgs) {
  std::string out;
  int rc = openssl(dir,
                   "req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -sha256 "
                   "-subj '/C=NL/O=Test Org/OU=A/OU=B/CN=Test CA' -set_serial 427 " +
                       extraArgs,
                   &out);
  ASSERT_EQ(rc, 0) << out;
  rc = openssl(dir, "x509 -in ca.pem -outform DER -out ca.der", &out);
  ASSERT_EQ(rc, 0) << out;
}

namespace {
// Every test process starts the library once, as the core library does.
struct LibraryStart : ::testing::Environment {
  void SetUp() override { initPkiLibrary(); }
};
const auto* const registered = ::testing::AddGlobalTestEnvironment(new LibraryStart);
}  // namespace

}  // namespace pkitest
