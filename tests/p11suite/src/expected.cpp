/*
 * Reads an INI file that says what a token module should offer and turns it into an Expected,
 * which then answers questions about mechanisms and operations. loadExpected reads the file whole
 * and hands the text to inih, which calls Parser::handle for each entry; handle passes it by
 * section to a method that checks the words and writes straight into the result. Small tables map
 * the file's words to PKCS#11 constants, and some of them also serve to print names. The first
 * message kept by Parser is joined to the line number from inih to form the error.
 */
#include "expected.h"

#include <ini.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include "names.h"
#include "plat/filetext.h"

namespace p11suite {

namespace {

// Expected files and PIN files are small; a larger file is a wrong path, not something to read whole.
constexpr size_t kMaxFileBytes = size_t{16} << 20;

// Ties an operation to its word in the file and its mechanism flag. The parser, opName and opFlag
// all search this table, so a new Op needs a row here to be readable, printable and checkable.
struct OpWord {
  Op op;
  const char* word;
  CK_FLAGS flag;
};
const OpWord kOps[] = {
    {Op::Sign, "sign", CKF_SIGN},
    {Op::Verify, "verify", CKF_VERIFY},
    {Op::Encrypt, "encrypt", CKF_ENCRYPT},
    {Op::Decrypt, "decrypt", CKF_DECRYPT},
    {Op::Digest, "digest", CKF_DIGEST},
    {Op::Generate, "generate", CKF_GENERATE},
    {Op::GenerateKeyPair, "generate_key_pair", CKF_GENERATE_KEY_PAIR},
};

struct ClassWord {
  CK_OBJECT_CLASS cls;
  const char* word;
};
const ClassWord kClasses[] = {
    {CKO_PRIVATE_KEY, "private_key"},
    {CKO_PUBLIC_KEY, "public_key"},
    {CKO_CERTIFICATE, "certificate"},
    {CKO_SECRET_KEY, "secret_key"},
    {CKO_DATA, "data"},
};

struct KeyTypeWord {
  CK_KEY_TYPE type;
  const char* word;
};
const KeyTypeWord kKeyTypes[] = {{CKK_RSA, "rsa"}, {CKK_EC, "ec"}, {CKK_AES, "aes"}};

// Splits at any run of white space, so blank text gives an empty list and no word can contain a
// space.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Returns whether value was understood, not what it says; the answer goes to out, which stays
// untouched for any other word. Case matters.
bool yesNo(const std::string& value, bool& out) {
  if (value == "yes" || value == "true") {
    out = true;
    return true;
  }
  if (value == "no" || value == "false") {
    out = false;
    return true;
  }
  return false;
}

// Two digits make one byte, so "0a1f" gives the bytes 10 and 31, and an odd length is refused.
// Empty text succeeds with an empty result.
bool parseHex(const std::string& text, std::string& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = text.substr(i, 2);
    long v = std::strtol(pair.c_str(), &end, 16);
    if (*end != '\0') return false;
    out += static_cast<char>(v);
  }
  return true;
}

// The methods return true when an entry is accepted. Values are stored as they are read, so after
// a failure out can hold part of the file.
struct Parser {
  Expected& out;
  std::string error;

  // Only the first message is kept: inih goes on after a refused entry by default but returns the
  // line of the first fault, and the two must match. Returning false lets callers fail and return
  // in one statement.
  bool fail(const std::string& message) {
    if (error.empty()) error = message;
    return false;
  }

  bool module(const std::string& key, const std::string& value) {
    if (key == "cryptoki_major") {
      char* end = nullptr;
      unsigned long v = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0') return fail("cryptoki_major is not a number: " + value);
      out.cryptokiMajor = v;
      return true;
    }
    if (key == "function_list_version") {
      unsigned major = 0, minor = 0;
      char dot = 0, extra = 0;
      // Exactly three conversions must succeed. "2.40" gives 2, the dot and 40; "2" stops after
      // one, and "2.40x" fills extra and makes four. The limit of 255 keeps both numbers within a
      // CK_BYTE.
      if (std::sscanf(value.c_str(), "%u%c%u%c", &major, &dot, &minor, &extra) != 3 || dot != '.' ||
          major > 255 || minor > 255)
        return fail("function_list_version is <major>.<minor>: " + value);
      out.functionListVersion = CK_VERSION{static_cast<CK_BYTE>(major), static_cast<CK_BYTE>(minor)};
      return true;
    }
    if (key == "manufacturer") return out.manufacturer = value, true;
    if (key == "description") return out.description = value, true;
    if (key == "removable") return yesNo(value, out.removable) || fail("removable is yes or no");
    return fail("unknown key in [module]: " + key);
  }

  bool token(const std::string& key, const std::string& value) {
    bool* flag = key == "login_required" ? &out.loginRequired
                 : key == "rng"          ? &out.rng
                 : key == "so_login"     ? &out.soLogin
                                         : nullptr;
    // Each known key selects the field it sets, so a null pointer means the key is unknown.
    if (!flag) return fail("unknown key in [token]: " + key);
    return yesNo(value, *flag) || fail(key + " is yes or no");
  }

  bool functions(const std::string& key, const std::string& value) {
    if (key != "unsupported") return fail("unknown key in [functions]: " + key);
    for (const auto& name : words(value)) {
      if (!isFunctionName(name)) return fail("not a PKCS#11 function: " + name);
      out.unsupported.insert(name);
    }
    return true;
  }

  // The key is the mechanism's name and the value its operations, such as "sign verify".
  bool mechanisms(const std::string& key, const std::string& value) {
    auto type = mechanismByName(key);
    if (!type) return fail("unknown mechanism: " + key);
    MechanismExpectation m;
    m.type = *type;
    for (const auto& w : words(value)) {
      // "listed" adds no operation: the entry then expects the mechanism to exist without asking
      // for any use of it.
      if (w == "listed") continue;
      bool known = false;
      for (const auto& o : kOps)
        if (w == o.word) {
          m.ops.insert(o.op);
          known = true;
        }
      if (!known) return fail("unknown operation for " + key + ": " + w);
    }
    // A mechanism named twice keeps one entry with the operations of both, so "sign" and later
    // "verify" equal "sign verify". mechanism() relies on this, as it returns the first match.
    for (auto& existing : out.mechanisms)
      if (existing.type == m.type) {
        existing.ops.insert(m.ops.begin(), m.ops.end());
        return true;
      }
    out.mechanisms.push_back(m);
    return true;
  }

  // The value is a class followed by key=value words, for example "private_key label=test
  // key_type=rsa bits=2048". Each such entry adds one object, and nothing is added if a word is
  // refused.
  bool objects(const std::string& key, const std::string& value) {
    if (key != "object") return fail("unknown key in [objects]: " + key);
    auto w = words(value);
    if (w.empty()) return fail("object without a class");
    ObjectExpectation o;
    bool known = false;
    for (const auto& c : kClasses)
      if (w[0] == c.word) {
        o.cls = c.cls;
        known = true;
      }
    if (!known) return fail("unknown object class: " + w[0]);
    for (size_t i = 1; i < w.size(); ++i) {
      // The split is at the first equals sign, so the value may contain more of them. A label
      // cannot contain spaces, because the words were already separated there.
      auto eq = w[i].find('=');
      if (eq == std::string::npos) return fail("expected key=value: " + w[i]);
      const std::string k = w[i].substr(0, eq), v = w[i].substr(eq + 1);
      if (k == "id") {
        if (!parseHex(v, o.id)) return fail("id is hex: " + v);
      } else if (k == "label") {
        o.label = v;
      } else if (k == "key_type") {
        bool typeKnown = false;
        for (const auto& t : kKeyTypes)
          if (v == t.word) {
            o.keyType = t.type;
            typeKnown = true;
          }
        if (!typeKnown) return fail("unknown key_type: " + v);
      } else if (k == "bits") {
        // strtoul gives 0 when there are no digits, so zero doubles as the sign of a bad number.
        o.bits = std::strtoul(v.c_str(), nullptr, 10);
        if (o.bits == 0) return fail("bits is a number: " + v);
      } else {
        return fail("unknown object attribute: " + k);
      }
    }
    out.objects.push_back(o);
    return true;
  }

  // The form is return value names, a colon and a reason, as in "CKR_DEVICE_ERROR: the reader was
  // pulled". Both module sections that tolerate codes share this method and differ only in the map
  // they fill.
  bool tolerance(std::map<std::string, Tolerance>& into, const std::string& key, const std::string& value) {
    if (!isFunctionName(key)) return fail("not a PKCS#11 function: " + key);
    const auto colon = value.find(':');
    Tolerance& t = into[key];
    // Without a colon, substr takes the whole value, so a misspelt return value is reported before
    // the missing reason. Repeating a function adds to its codes.
    for (const auto& name : words(value.substr(0, colon))) {
      auto rv = rvByName(name);
      if (!rv) return fail("unknown return value: " + name);
      t.codes.insert(*rv);
    }
    if (colon == std::string::npos || value.find_first_not_of(' ', colon + 1) == std::string::npos)
      return fail("say why " + key + " may answer " + value);
    // Skips the spaces after the colon; the check above has made sure that something else follows.
    t.reason = value.substr(value.find_first_not_of(' ', colon + 1));
    return true;
  }

  bool handle(const std::string& section, const std::string& key, const std::string& value) {
    if (section == "module") return module(key, value);
    if (section == "token") return token(key, value);
    if (section == "functions") return functions(key, value);
    if (section == "mechanisms") return mechanisms(key, value);
    if (section == "objects") return objects(key, value);
    if (section == "deviations") return out.deviations[key] = value, true;
    if (section == "concurrency") return tolerance(out.tolerated, key, value);
    // This must come before the general removal line, which would take "sessions" for a function
    // name and refuse it.
    if (section == "removal" && key == "sessions") return out.sessionsMixedOnRemoval = value, true;
    if (section == "removal") return tolerance(out.toleratedOnRemoval, key, value);
    if (section == "fixture") return out.fixture[key] = value, true;
    return fail("unknown section [" + section + "]");
  }
};

}  // namespace

const char* opName(Op op) {
  for (const auto& o : kOps)
    if (o.op == op) return o.word;
  return "?";
}

// An operation without a table row gives 0, a mask that matches no flag.
CK_FLAGS opFlag(Op op) {
  for (const auto& o : kOps)
    if (o.op == op) return o.flag;
  return 0;
}

// Names the object for messages by class, then by ID and label where these were given; a class
// outside the table shows as "?".
std::string ObjectExpectation::describe() const {
  std::string text = "?";
  for (const auto& c : kClasses)
    if (c.cls == cls) text = c.word;
  if (!id.empty()) text += " id=" + hexBytes(id);
  if (!label.empty()) text += " label=" + label;
  return text;
}

// The pointer leads to the entry inside this Expected, so it must not be used after that is gone
// or reloaded.
const MechanismExpectation* Expected::mechanism(CK_MECHANISM_TYPE type) const {
  for (const auto& m : mechanisms)
    if (m.type == type) return &m;
  return nullptr;
}

// False both for a mechanism the file does not name and for one named without this operation.
bool Expected::exercises(CK_MECHANISM_TYPE type, Op op) const {
  const auto* m = mechanism(type);
  return m && m->ops.count(op);
}

// text is set only on success and why only on failure, so a caller's earlier text survives a
// failed read.
bool readRegularFile(const std::string& path, std::string& text, std::string& why) {
  plat::FileText file = plat::readFileText(path, kMaxFileBytes);
  switch (file.fault) {
    case plat::FileText::Fault::None:
      text = std::move(file.text);
      return true;
    case plat::FileText::Fault::CannotOpen:
    case plat::FileText::Fault::CannotRead:
      why = std::strerror(file.error);
      break;
    case plat::FileText::Fault::NotRegular:
    case plat::FileText::Fault::Refused:  // no judge is given
      why = S_ISDIR(file.status.st_mode) ? "it is a folder, not a file" : "it is not a regular file";
      break;
    case plat::FileText::Fault::TooLarge:
      why = "it is larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB";
      break;
  }
  return false;
}

// The result is cleared first, so nothing from an earlier load remains, even if the file cannot be
// read.
bool loadExpected(const std::string& path, Expected& out, std::string& error) {
  out = Expected();
  Parser parser{out, {}};
  // inih takes a plain C callback, so the lambda captures nothing and gets the parser through the
  // user pointer. inih counts zero as a refused entry, hence the conversion from bool.
  auto handler = [](void* user, const char* section, const char* name, const char* value) -> int {
    return static_cast<Parser*>(user)->handle(section, name, value) ? 1 : 0;
  };
  std::string text, why;
  if (!readRegularFile(path, text, why)) {
    error = path + ": cannot be read: " + why;
    return false;
  }
  const int rc = ini_parse_string(text.c_str(), handler, &parser);
  // rc is also nonzero for a line inih itself cannot parse; no method has left a message then, and
  // "not understood" stands in.
  if (!parser.error.empty() || rc != 0) {
    // ini_parse gives the line of the first fault.
    error = path + ": line " + std::to_string(rc) + ": " +
            (parser.error.empty() ? "not understood" : parser.error);
    return false;
  }
  return true;
}

}  // namespace p11suite
