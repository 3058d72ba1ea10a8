// Shared helpers of the library's tests: temporary folders, the openssl tool, files and keys.
#pragma once
#include <string>
#include <vector>

#include <openssl/rsa.h>

#include <pki/buf.h>

namespace pkitest {

// A temporary folder of its own, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs the openssl tool with the arguments (a shell fragment) inside dir; output and status.
int openssl(const TempDir& dir, const std::string& args, std::string* output = nullptr);
// Runs "openssl req -verify -noout <args>" in dir and tells whether it printed its "verify OK" verdict:
// its exit status says nothing, it is 0 for a bad signature too.
bool opensslVerifiesRequest(const TempDir& dir, const std::string& args, std::string* output = nullptr);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
PKI_Buf bufOf(const std::string& bytes);
std::string strOf(const PKI_Buf& b);
std::vector<unsigned char> bytesOf(const PKI_Buf& b);
std::string hexOf(const PKI_Buf& b);

// A fresh RSA key (caller frees).
RSA* newRsa(int bits);
// A self-signed RSA certificate made by the openssl tool in dir: dir/ca.key, dir/ca.pem, dir/ca.der.
void makeCa(const TempDir& dir, const std::string& extraArgs = "");

}  // namespace pkitest
