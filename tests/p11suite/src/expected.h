// The expected-results file of one module: what the module and its token offer, which functions it
// does not support, which mechanisms it lists and the suite exercises, and what the token holds.
//
//   [module]      cryptoki_major = 2, function_list_version = <major>.<minor> (default: any 2.x),
//                 manufacturer = <text>, description = <text>, removable = yes|no
//   [token]       login_required = yes|no, rng = yes|no, so_login = yes|no
//   [functions]   unsupported = C_X C_Y ...         (may repeat, or go on in indented lines)
//   [mechanisms]  CKM_NAME = listed | sign verify encrypt decrypt digest generate generate_key_pair
//   [objects]     object = <class> id=<hex> label=<text> key_type=rsa|ec|aes bits=<n>
//                 (class: private_key, public_key, certificate, secret_key, data)
//   [deviations]  <rule id> = <why the module breaks that rule for now>
//   [concurrency] C_X = CKR_A CKR_B: <why>   codes the call may answer under concurrent load besides
//                 those the standard explains (the suite reports each one it sees)
//   [removal]     C_X = CKR_A: <why>       the same, only while the token is removed and re-attached;
//                 sessions = <why>          a session may show another session's slot or flags then
//   [fixture]     read only by the suite's own CI fixture (how to make a token for this module)
#pragma once
#include <p11-kit/pkcs11.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace p11suite {

enum class Op { Sign, Verify, Encrypt, Decrypt, Digest, Generate, GenerateKeyPair };
const char* opName(Op op);
// The mechanism-info flag that announces the operation.
CK_FLAGS opFlag(Op op);

struct MechanismExpectation {
  CK_MECHANISM_TYPE type = 0;
  std::set<Op> ops;  // empty: only listed
};

struct ObjectExpectation {
  CK_OBJECT_CLASS cls = 0;
  std::string id;  // bytes of CKA_ID
  std::string label;
  std::optional<CK_KEY_TYPE> keyType;
  CK_ULONG bits = 0;  // 0: not checked
  std::string describe() const;
};

struct Tolerance {
  std::set<CK_RV> codes;
  std::string reason;
};

struct Expected {
  std::optional<CK_ULONG> cryptokiMajor;
  std::optional<CK_VERSION> functionListVersion;
  std::string manufacturer, description;
  bool removable = false;

  bool loginRequired = true;
  bool rng = false;
  bool soLogin = false;

  std::set<std::string> unsupported;
  std::vector<MechanismExpectation> mechanisms;
  std::vector<ObjectExpectation> objects;
  std::map<std::string, std::string> deviations;
  std::map<std::string, Tolerance> tolerated;           // by function name
  std::map<std::string, Tolerance> toleratedOnRemoval;  // by function name
  std::string sessionsMixedOnRemoval;                   // why, when tolerated
  std::map<std::string, std::string> fixture;

  bool supports(const std::string& function) const { return unsupported.count(function) == 0; }
  const MechanismExpectation* mechanism(CK_MECHANISM_TYPE type) const;
  bool exercises(CK_MECHANISM_TYPE type, Op op) const;
};

// The whole of a regular file of at most 16 MiB (a link to one is fine); false with the reason in why
// otherwise. A FIFO is refused rather than waited on, a folder rather than read as empty.
bool readRegularFile(const std::string& path, std::string& text, std::string& why);

// Reads the file; false with a message naming the line when it cannot be read or holds an unknown
// section, key, function, mechanism or operation.
bool loadExpected(const std::string& path, Expected& out, std::string& error);

}  // namespace p11suite
