// A stand-in for the core library: every export the web API program takes by name, with results
// scripted by "fakecore.cfg" beside the loaded file and every call appended to "fakecore.log".
//
// Script lines: "<export>\t<key>=<value>\t..." (escapes \n \t \\ in values). Lines of one export are
// used in call order; the last one keeps answering. Keys: "ret" (return value), "status" (the result
// code), and the export's outputs; an output key may carry a slot suffix ("certs.1") that wins for
// that slot.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#define KMTVXE_BUILDING
#include "kmtvxe/kmtvxe.h"

namespace {

using Line = std::map<std::string, std::string>;

// The parsed script, shared by the whole process. Both maps are keyed by export name; "used"
// counts calls even for an export that has no script line. The folder ends in a slash, or is
// empty, so file names are appended to it directly.
struct Script {
  std::map<std::string, std::vector<Line>> lines;
  std::map<std::string, size_t> used;
  std::string folder;
  bool loaded = false;
};

// Held for the whole life of a Call, so reading the script, picking a line and appending to the
// log are one step per call. It is not recursive: an export that built a second Call while its
// first is alive would block itself.
std::mutex gMutex;
Script gScript;

// Turns each backslash pair into one character: n, t and r give their control characters, and
// another character stands for itself. A single backslash at the end of the text has no partner
// and is kept.
std::string unescape(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      // Stepping over the second character keeps it from starting a new pair: backslash,
      // backslash, n gives a backslash and then an n, not a line feed.
      char c = v[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    } else {
      out += v[i];
    }
  }
  return out;
}

// Tabs and line feeds inside a value would otherwise look like the end of a field or of a record,
// so a log record stays on one line with its fields apart.
std::string escape(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out;
}

// Runs under gMutex from the Call constructor. The flag is set before the file is opened, so a
// missing script is not tried again: the maps stay empty and the calls answer with their defaults.
// The script must therefore be in place before the first call, and later edits go unseen.
void load() {
  if (gScript.loaded) return;
  gScript.loaded = true;
  Dl_info info{};
  // The address of a function in this library makes dladdr report the library's own path, so the
  // script is found beside it whatever the current folder is.
  dladdr(reinterpret_cast<void*>(&load), &info);
  std::string self = info.dli_fname ? info.dli_fname : "";
  // "/tmp/x/core.so" gives "/tmp/x/". Without a slash rfind returns npos, npos + 1 wraps to 0, and
  // the empty folder means the current one.
  gScript.folder = self.substr(0, self.rfind('/') + 1);
  std::ifstream in(gScript.folder + "fakecore.cfg");
  std::string text;
  while (std::getline(in, text)) {
    if (text.empty() || text[0] == '#') continue;
    std::vector<std::string> fields;
    size_t start = 0;
    // The part after the last tab is pushed before the loop ends, so there is at least one field
    // and fields[0] below exists.
    for (;;) {
      size_t tab = text.find('\t', start);
      fields.push_back(text.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    Line l;
    for (size_t i = 1; i < fields.size(); ++i) {
      // The first equals sign ends the key, so a value may hold more of them: "csr=QUI=" gives
      // "QUI=" for csr. Unescaping comes after the splitting, so an escaped tab in a value cannot
      // start a field. A field without the sign is skipped.
      size_t eq = fields[i].find('=');
      if (eq != std::string::npos) l[fields[i].substr(0, eq)] = unescape(fields[i].substr(eq + 1));
    }
    // A line with an export name alone is stored too, as an empty Line. It takes its turn in the
    // call order and answers with defaults.
    gScript.lines[fields[0]].push_back(l);
  }
}

// One call: its script line, and its log record.
class Call {
 public:
  // The lock is a member, so it is taken before this body runs; load and the counters rely on
  // that.
  explicit Call(const char* name) : name_(name), lock_(gMutex) {
    load();
    auto& v = gScript.lines[name_];
    size_t& n = gScript.used[name_];
    // With three lines, the calls with n = 0, 1 and 2 take their own line, and n = 3 and above
    // take index 2. The line is copied, so the call keeps its own answer.
    if (!v.empty()) line_ = v[n < v.size() ? n : v.size() - 1];
    ++n;
    record_ = name_;
  }
  // The record is written when the Call ends, after the outputs are filled. The temporary stream
  // is flushed and closed within this statement, so a test can read the log as soon as the export
  // returns. The lock is released after this body, which keeps records of parallel calls apart.
  ~Call() { std::ofstream(gScript.folder + "fakecore.log", std::ios::app) << record_ << "\n"; }
  // Adds one field in the order of the calls and returns the object, so arguments can be chained
  // up to finish. The value is escaped, the key is written as it is.
  Call& arg(const char* k, const std::string& v) {
    record_ += std::string("\t") + k + "=" + escape(v);
    return *this;
  }
  // Building a std::string from a null pointer is undefined, so null is logged as "(null)", which
  // also tells it apart from an empty string.
  Call& arg(const char* k, const char* v) { return arg(k, std::string(v ? v : "(null)")); }
  Call& arg(const char* k, long v) { return arg(k, std::to_string(v)); }
  // With the default slot the suffixed name is "<key>.-2", so a script that does not use that
  // suffix is asked for the plain key.
  bool has(const std::string& key, int slot = -2) const {
    return line_.count(key + "." + std::to_string(slot)) || line_.count(key);
  }
  // With "label.1=A" and "label=B", slot 1 gets A and slot 2 gets B. A key that is present with an
  // empty value returns the empty text, not the default.
  std::string get(const std::string& key, int slot = -2, const std::string& dflt = "") const {
    auto it = line_.find(key + "." + std::to_string(slot));
    if (it != line_.end()) return it->second;
    it = line_.find(key);
    return it == line_.end() ? dflt : it->second;
  }
  // Unlike get, an empty value counts as missing here and gives the default. A value that is given
  // must start with a number, since std::stol throws otherwise.
  long num(const std::string& key, int slot = -2, long dflt = 0) const {
    std::string v = get(key, slot);
    return v.empty() ? dflt : std::stol(v);
  }
  // Writes an output text (with its zero) when the script gives one.
  void text(const std::string& key, char* out, int slot = -2) const {
    // A key that the script lacks leaves the caller's buffer as it was, while an empty value
    // writes a single zero. No buffer size is known here, so the scripted text and its zero have
    // to fit the caller's buffer.
    if (out && has(key, slot)) {
      std::string v = get(key, slot);
      std::memcpy(out, v.c_str(), v.size() + 1);
    }
  }
  // Both numbers default to 0, so an export without a script line returns 0 and reports status 0.
  // This has to follow the arg calls in a chain, because it returns a plain number.
  int finish(int* status) const {
    if (status) *status = static_cast<int>(num("status"));
    return static_cast<int>(num("ret"));
  }

 private:
  std::string name_;
  std::lock_guard<std::mutex> lock_;
  Line line_;
  std::string record_;
};

}  // namespace

namespace {

// Slots logged in through the library and not logged out since.
std::set<int>& loggedSlots() {
  // Filled by login, emptied by logout and read by getTokenSessionInfo. The set lives in the
  // function, so it is built on first use and then lasts across calls.
  static std::set<int> slots;
  return slots;
}

}  // namespace

extern "C" {

#ifndef FAKE_WITHOUT_INIT
// A build with FAKE_WITHOUT_INIT lacks this export and setSignMech, so a lookup of either name
// finds nothing.
KMTVXE_API int initVXE(int* status) { return Call("initVXE").finish(status); }
KMTVXE_API int setSignMech(int format, int hashAlg, int mech, const PssParams* pss, int* status) {
  Call c("setSignMech");
  c.arg("format", format).arg("hash", hashAlg).arg("mech", mech);
  // These two fields appear in the log when parameters were passed, so their absence shows a null
  // pointer.
  if (pss) c.arg("salt", pss->saltLen).arg("mgf", pss->mgfHashAlg);
  return c.finish(status);
}
#endif

KMTVXE_API int setCryptoki(const char* modulePath, const char* configText, int* status) {
  return Call("setCryptoki").arg("module", modulePath).arg("config", configText).finish(status);
}
KMTVXE_API int initENG(const char* dir, int* status) {
  return Call("initENG").arg("dir", dir).finish(status);
}
KMTVXE_API int getEventLog(int code, char* message, int* status) {
  Call c("getEventLog");
  c.arg("code", code);
  // The script key carries the code, as in "text.513=some words". Without it code 513 answers
  // "core text 513", so a test can tell which code was asked for.
  std::string text = c.get("text." + std::to_string(code), -2, "core text " + std::to_string(code));
  // Writes at most 4096 bytes with the zero, so a longer text is cut to 4095 characters. The
  // caller's buffer must have that room.
  if (message) std::snprintf(message, 4096, "%s", text.c_str());
  return c.finish(status);
}
KMTVXE_API int getSlotCount(int* count, int* status) {
  Call c("getSlotCount");
  if (count) *count = static_cast<int>(c.num("count"));
  return c.finish(status);
}
KMTVXE_API int getSlotInfo(int slot, char* label, char* manufacturerId, char* model, char* serialNumber,
                           int* status) {
  Call c("getSlotInfo");
  c.arg("slot", slot);
  // Each output is looked up by slot, so one line can describe several tokens: "label.0=A" and
  // "label.1=B". An output the script does not give keeps what the caller had in its buffer.
  c.text("label", label, slot);
  c.text("manufacturer", manufacturerId, slot);
  c.text("model", model, slot);
  c.text("serial", serialNumber, slot);
  return c.finish(status);
}
KMTVXE_API int checkToken(int slot, int* present, int* status) {
  Call c("checkToken");
  c.arg("slot", slot);
  // A token counts as present unless the script says otherwise; "present.2=0" empties slot 2
  // alone.
  if (present) *present = static_cast<int>(c.num("present", slot, 1));
  return c.finish(status);
}
KMTVXE_API int getTokenSessionInfo(int slot, int* info, int* status) {
  Call c("getTokenSessionInfo");
  c.arg("slot", slot);
  // The array needs room for four numbers. Each has a default that the script can replace, for one
  // slot or for all: "state.1=2" keeps slot 1 at 2 even after a login.
  if (info) {
    info[0] = static_cast<int>(c.num("slotid", slot, slot));
    info[1] = static_cast<int>(c.num("flags", slot, 6));
    // A slot logged in through this library is in a user session, as a module's would be.
    info[2] = static_cast<int>(c.num("state", slot, loggedSlots().count(slot) ? 3 : 2));
    info[3] = static_cast<int>(c.num("deverr", slot, 0));
  }
  return c.finish(status);
}
// A caller may ask for the length with a null buffer first and fetch the bytes in a second call.
// Each of these uses up a script line, so a script with several lines has to count both.
KMTVXE_API int fetchLastLogs(int a1, int a2, int a3, char* buffer, int* length, int, int, int* status) {
  Call c("fetchLastLogs");
  c.arg("a1", a1).arg("a2", a2).arg("a3", a3).arg("buffer", buffer ? 1 : 0);
  std::string logs = c.get("logs");
  // "length" replaces the reported number alone; the bytes copied below still follow "logs". The
  // copy adds no zero at the end.
  if (length) *length = static_cast<int>(c.has("length") ? c.num("length") : static_cast<long>(logs.size()));
  if (buffer) std::memcpy(buffer, logs.data(), logs.size());
  return c.finish(status);
}
KMTVXE_API int login(int userType, int slot, const char* pin, int* status) {
  int rc = Call("login").arg("user", userType).arg("slot", slot).arg("pin", pin).finish(status);
  // The slot is remembered when both the return value and the status are 0. A null status leaves
  // the decision to the return value.
  if (rc == 0 && (!status || *status == 0)) loggedSlots().insert(slot);
  return rc;
}
KMTVXE_API int logout(int slot, int* status) {
  // The slot is forgotten whatever the script then answers. Erasing one that was not logged in
  // does nothing.
  loggedSlots().erase(slot);
  return Call("logout").arg("slot", slot).finish(status);
}
KMTVXE_API int initializeToken(int slot, const char* label, const char* soPin, int* status) {
  return Call("initializeToken").arg("slot", slot).arg("label", label).arg("sopin", soPin).finish(status);
}
KMTVXE_API int initializeUserPIN(int slot, const char* userPin, const char* soPin, int* status) {
  return Call("initializeUserPIN").arg("slot", slot).arg("pin", userPin).arg("sopin", soPin).finish(status);
}
KMTVXE_API int changePIN(const char* oldPin, const char* newPin, int* status) {
  return Call("changePIN").arg("old", oldPin).arg("new", newPin).finish(status);
}
KMTVXE_API int loginCountDown(int slot, int userType, int* remaining, int* status) {
  Call c("loginCountDown");
  c.arg("slot", slot).arg("user", userType);
  // Looked up without the slot, so "remaining" is the same for all slots on a line; the log shows
  // which slot and user were asked about.
  if (remaining) *remaining = static_cast<int>(c.num("remaining"));
  return c.finish(status);
}
KMTVXE_API int getCN(const char* certificate, char* commonName, int* status) {
  Call c("getCN");
  c.arg("cert", certificate);
  // The common name of a fake certificate "cert:<cn>" is its text after the colon.
  std::string cert = certificate ? certificate : "";
  // The order is the key "cn.<certificate>", then the text after "cert:", then the plain "cn". So
  // "cert:Ann" gives "Ann" even when the line has "cn=Bob", while a certificate without that
  // prefix gives "Bob". Searching backwards from position 0 tests for the prefix.
  std::string cn = c.get("cn." + cert, -2, cert.rfind("cert:", 0) == 0 ? cert.substr(5) : c.get("cn"));
  if (commonName) std::memcpy(commonName, cn.c_str(), cn.size() + 1);
  return c.finish(status);
}
KMTVXE_API int getCertData(const char* certificate, int form, char* subject, char* pubKey, char* keyId,
                           int* status) {
  Call c("getCertData");
  c.arg("cert", certificate).arg("form", form);
  c.text("subject", subject);
  c.text("pubkey", pubKey);
  c.text("keyid", keyId);
  return c.finish(status);
}
KMTVXE_API int getInfoCertificate(const char* certificate, int form, char* information, int* status) {
  Call c("getInfoCertificate");
  c.arg("cert", certificate).arg("form", form);
  // Without "info" the answer names the certificate, "info of cert:Ann", so a test sees that the
  // right one was passed on.
  std::string info = c.get("info", -2, std::string("info of ") + (certificate ? certificate : ""));
  if (information) std::memcpy(information, info.c_str(), info.size() + 1);
  return c.finish(status);
}
KMTVXE_API int getCertExtension(int form, const char* certificate, char* extensions, int* status) {
  Call c("getCertExtension");
  c.arg("form", form).arg("cert", certificate);
  c.text("extensions", extensions);
  return c.finish(status);
}
KMTVXE_API int getExtByName(const char* extensions, const char* name, char* value, int* status) {
  Call c("getExtByName");
  c.arg("extensions", extensions).arg("name", name);
  c.text("value", value);
  return c.finish(status);
}
KMTVXE_API int checkCertUsage(const char* certificate, const char* profile, int* status) {
  Call c("checkCertUsage");
  c.arg("cert", certificate).arg("profile", profile);
  int rc = c.finish(status);
  std::string cert = certificate ? certificate : "";
  // A status for one certificate overrides the general one, so it must come after finish has
  // written that. With "status=0" and "status.cert:B=7", cert:B reports 7 and others 0. A key ends
  // at the first equals sign, so a certificate that holds one cannot be named this way.
  if (status && c.has("status." + cert)) *status = static_cast<int>(c.num("status." + cert));
  return rc;
}
KMTVXE_API int normalize(const char* input, char* output, int* status) {
  Call c("normalize");
  c.arg("input", input);
  // The output is worked out here rather than scripted: control bytes below 0x20 and 0x7f are
  // dropped, so a, tab, b gives "ab". The unsigned comparison keeps bytes from 0x80 up, and with
  // them UTF-8 text. The result is never longer than the input.
  if (input && output) {
    size_t n = 0;
    for (const char* p = input; *p; ++p)
      if (static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7f) output[n++] = *p;
    output[n] = 0;
  }
  return c.finish(status);
}
// Returns at once and leaves the callback uncalled. There is no status output, so the return value
// is read directly instead of through finish.
KMTVXE_API int waitForSlotEvent(int slot, const char* serial, const char* authId, SlotEventCallback, void*) {
  Call c("waitForSlotEvent");
  c.arg("slot", slot).arg("serial", serial).arg("auth", authId);
  return static_cast<int>(c.num("ret"));
}
KMTVXE_API int getCerts(int slot, char* certs, char* keyIds, char* pubKeys, char* subjects, int* status) {
  Call c("getCerts");
  c.arg("slot", slot);
  c.text("certs", certs, slot);
  c.text("keyids", keyIds, slot);
  c.text("pubkeys", pubKeys, slot);
  c.text("subjects", subjects, slot);
  return c.finish(status);
}
KMTVXE_API int getTokenCertsInfo(int slot, char* keyIds, char* pubKeys, char* subjects, int* status) {
  Call c("getTokenCertsInfo");
  c.arg("slot", slot);
  c.text("keyids", keyIds, slot);
  c.text("pubkeys", pubKeys, slot);
  c.text("subjects", subjects, slot);
  return c.finish(status);
}
KMTVXE_API int getPubKeys(int slot, char* subjects, char* pubKeys, int* status) {
  Call c("getPubKeys");
  c.arg("slot", slot);
  c.text("subjects", subjects, slot);
  c.text("pubkeys", pubKeys, slot);
  return c.finish(status);
}
KMTVXE_API int getTokenPubKeys(int slot, char* pubKeys, int* status) {
  Call c("getTokenPubKeys");
  c.arg("slot", slot);
  c.text("pubkeys", pubKeys, slot);
  return c.finish(status);
}
// No slot is passed, so the plain key "cert" answers whatever public key is asked for; different
// answers need several script lines in call order.
KMTVXE_API int getCertById(const char* pubKey, char* cert, int* status) {
  Call c("getCertById");
  c.arg("pubkey", pubKey);
  c.text("cert", cert);
  return c.finish(status);
}
KMTVXE_API int getKeyPairs(char* keyIds, int* status) {
  Call c("getKeyPairs");
  c.text("keyids", keyIds);
  return c.finish(status);
}
KMTVXE_API int getKeysId(int filter, char* keyIds, int* status) {
  Call c("getKeysId");
  c.arg("filter", filter);
  c.text("keyids", keyIds);
  return c.finish(status);
}
KMTVXE_API int getPublicObject(int slot, const char* keyId, char* cert, char* pubKey, int* status) {
  Call c("getPublicObject");
  c.arg("slot", slot).arg("keyid", keyId);
  c.text("cert", cert);
  c.text("pubkey", pubKey);
  return c.finish(status);
}
KMTVXE_API int getSecKeyHandle(char* labels, unsigned int* handles, int* status) {
  Call c("getSecKeyHandle");
  c.text("labels", labels);
  // Reads handle0, handle1 and so on up to the first gap, and at most 100. With handle0 and
  // handle2 scripted, just the first entry is written.
  if (handles)
    for (int i = 0; i < 100 && c.has("handle" + std::to_string(i)); ++i)
      handles[i] = static_cast<unsigned>(c.num("handle" + std::to_string(i)));
  return c.finish(status);
}
KMTVXE_API int genKeyPair(const char* label, int keyBits, int x931, int extractable, int sensitive,
                          unsigned long* prv, unsigned long* pub, char* keyIdHex, int* status) {
  Call c("genKeyPair");
  c.arg("label", label)
      .arg("bits", keyBits)
      .arg("x931", x931)
      .arg("extractable", extractable)
      .arg("sensitive", sensitive);
  // Both handles default to 0, while a missing "keyid" leaves its buffer alone.
  if (prv) *prv = static_cast<unsigned long>(c.num("prv"));
  if (pub) *pub = static_cast<unsigned long>(c.num("pub"));
  c.text("keyid", keyIdHex);
  return c.finish(status);
}
KMTVXE_API int genSymmetricKey(int mech, const char* label, int len, int extractable, int sensitive,
                               unsigned long* handle, int* status) {
  Call c("genSymmetricKey");
  c.arg("mech", mech)
      .arg("label", label)
      .arg("len", len)
      .arg("extractable", extractable)
      .arg("sensitive", sensitive);
  if (handle) *handle = static_cast<unsigned long>(c.num("handle"));
  return c.finish(status);
}
KMTVXE_API int deleteObj(int type, const char* keyId, unsigned long handle, int* status) {
  return Call("deleteObj").arg("type", type).arg("keyid", keyId).arg("handle", long(handle)).finish(status);
}
KMTVXE_API int injectCert(const char* certificate, char* information, int* status) {
  Call c("injectCert");
  c.arg("cert", certificate);
  c.text("info", information);
  return c.finish(status);
}
KMTVXE_API int import(int slot, int sessionType, int objectType, const char* object, const char* password,
                      char* keyId, int* keyIdLen, int* status) {
  Call c("import");
  c.arg("slot", slot).arg("session", sessionType).arg("type", objectType).arg("object", object);
  c.arg("password", password);
  c.text("keyid", keyId);
  // The length leaves out the closing zero and is set even when keyId is null. Without a scripted
  // "keyid" it is 0.
  if (keyIdLen) *keyIdLen = static_cast<int>(c.get("keyid").size());
  return c.finish(status);
}
KMTVXE_API int sign(unsigned char reset, int slot, const char* pin, const char* keyId, int tbsType,
                    int tbsHashAlg, const unsigned char* tbs, int tbsLen, char* checkOut, char* signatureOut,
                    int* status) {
  Call c("sign");
  c.arg("reset", reset).arg("slot", slot).arg("pin", pin).arg("keyid", keyId).arg("tbstype", tbsType);
  c.arg("tbshash", tbsHashAlg).arg("len", tbsLen);
  // Built from pointer and length, so zero bytes in the data reach the log. A length of 0 or less
  // gives an empty text, and a null pointer gives "(null)".
  c.arg("tbs", tbs ? std::string(reinterpret_cast<const char*>(tbs), tbsLen > 0 ? tbsLen : 0) : "(null)");
  c.text("check", checkOut);
  // The default names the key, so key "k1" gives "SIG(k1)" and a test can see which one signed.
  std::string sig = c.get("signature", -2, "SIG(" + std::string(keyId ? keyId : "") + ")");
  // No zero is added and no length is reported, so the caller has to prepare its buffer to find
  // the end.
  if (signatureOut) std::memcpy(signatureOut, sig.data(), sig.size());
  return c.finish(status);
}
KMTVXE_API int checkSignMechanism(int tbsType, int tbsHashAlg, const unsigned char* tbs, int tbsLen,
                                  int format, int signHashAlg, int mech, char* digestOut, char* digestInfoOut,
                                  int* status) {
  Call c("checkSignMechanism");
  c.arg("tbstype", tbsType).arg("tbshash", tbsHashAlg).arg("len", tbsLen).arg("format", format);
  c.arg("hash", signHashAlg).arg("mech", mech);
  (void)tbs;
  c.text("digest", digestOut);
  c.text("digestinfo", digestInfoOut);
  return c.finish(status);
}
KMTVXE_API int genHash(int hashAlg, int dataType, const unsigned char* data, int len, unsigned char* digest,
                       char* hexDigest, int* status) {
  Call c("genHash");
  c.arg("hash", hashAlg).arg("type", dataType).arg("len", len);
  // Type 0 takes the data as a zero-ended path and ignores len; other types log exactly len bytes.
  // The binary digest is left untouched: "hex" is the output that gets filled.
  if (dataType == 0 && data) c.arg("path", reinterpret_cast<const char*>(data));
  if (dataType != 0 && data && len > 0) c.arg("data", std::string(reinterpret_cast<const char*>(data), len));
  (void)digest;
  c.text("hex", hexDigest);
  return c.finish(status);
}
KMTVXE_API int genHashByToken(int slot, int hashAlg, const unsigned char*, int len, unsigned char*,
                              char* hexDigest, int* status) {
  Call c("genHashByToken");
  c.arg("slot", slot).arg("hash", hashAlg).arg("len", len);
  c.text("hex", hexDigest);
  return c.finish(status);
}
KMTVXE_API int getRandom(char* randomHex, int size, int* status) {
  Call c("getRandom");
  c.arg("size", size);
  // The size is logged but does not shape the answer, so the scripted "hex" must have the length
  // the caller expects.
  c.text("hex", randomHex);
  return c.finish(status);
}
KMTVXE_API int genRandom(int slot, int size, char* randomHex, int* status) {
  Call c("genRandom");
  c.arg("slot", slot).arg("size", size);
  c.text("hex", randomHex);
  return c.finish(status);
}
KMTVXE_API int setCryptMech(int op, int type, int format, int mech, int cipher, const int* params,
                            const unsigned char* text, int* status) {
  // The three parameters are logged as one field, "1,2,3", and are read without a check: params
  // must point to at least three numbers.
  return Call("setCryptMech")
      .arg("op", op)
      .arg("type", type)
      .arg("format", format)
      .arg("mech", mech)
      .arg("cipher", cipher)
      .arg("params",
           std::to_string(params[0]) + "," + std::to_string(params[1]) + "," + std::to_string(params[2]))
      .arg("text", reinterpret_cast<const char*>(text))
      .finish(status);
}
KMTVXE_API int doCrypt(int op, unsigned long keyHandle, int slot, const char*, const char* keyId, const char*,
                       int inputType, const unsigned char* input, int inputLen, unsigned char* out,
                       int* outLen, unsigned char* outBase64, int* outBase64Len, int* status) {
  Call c("doCrypt");
  c.arg("op", op).arg("handle", long(keyHandle)).arg("slot", slot).arg("keyid", keyId).arg("type", inputType);
  // "room" is the output size the caller offers, so it has to be logged before outLen is
  // overwritten below; -1 marks a null pointer.
  c.arg("len", inputLen).arg("room", outLen ? *outLen : -1).arg("b64", outBase64 ? 1 : 0);
  if (input && inputLen > 0) c.arg("input", std::string(reinterpret_cast<const char*>(input), inputLen));
  std::string o = c.get("out"), b = c.get("outb64");
  // The whole scripted value is copied without a closing zero, so it must fit the offered room.
  // The length is set even when out is null: "out=abcd" reports 4.
  if (out) std::memcpy(out, o.data(), o.size());
  if (outLen) *outLen = static_cast<int>(o.size());
  if (outBase64) std::memcpy(outBase64, b.data(), b.size());
  if (outBase64Len) *outBase64Len = static_cast<int>(b.size());
  return c.finish(status);
}
KMTVXE_API int genCSR(const char* keyId, const char* const* subject, const char* const* alt, int bits,
                      int x931, int extractable, int reset, char* csrBase64, char* csrPem, int* status) {
  Call c("genCSR");
  std::string s, a;
  // Joins the 16 subject entries with bars, and the 6 alternative ones below. Empty entries show
  // as bars side by side, which keeps positions countable. The entries must not be null.
  for (int i = 0; i < 16; ++i) s += std::string(i ? "|" : "") + subject[i];
  for (int i = 0; i < 6; ++i) a += std::string(i ? "|" : "") + alt[i];
  c.arg("keyid", keyId)
      .arg("bits", bits)
      .arg("x931", x931)
      .arg("extractable", extractable)
      .arg("reset", reset);
  c.arg("subject", s).arg("alt", a);
  c.text("csr", csrBase64);
  c.text("pem", csrPem);
  return c.finish(status);
}
KMTVXE_API int exGenCSR(const char* keyId, const char* const*, const char* const*, int bits, int, int,
                        int reset, const char*, const char*, char* csrBase64, char* csrPem, int* status) {
  Call c("exGenCSR");
  c.arg("keyid", keyId).arg("bits", bits).arg("reset", reset);
  c.text("csr", csrBase64);
  c.text("pem", csrPem);
  return c.finish(status);
}
KMTVXE_API int genCertIssueReq(int phase, const char* const* fields, const char* csr, const char* usage,
                               int duration, int slot, const char* raCert, char* tbs, int* tbsLen,
                               char* order, int* orderLen, int* status) {
  Call c("genCertIssueReq");
  // Logs the first and the last of 40 fields, enough to show that the whole array arrived; it must
  // hold that many.
  c.arg("phase", phase).arg("slot", slot).arg("field0", fields[0]).arg("field39", fields[39]).arg("csr", csr);
  // tbs is both input and output. Its incoming text is logged here, before the scripted one
  // replaces it, so tbs and tbsLen must point to valid data on entry.
  c.arg("usage", usage).arg("duration", duration).arg("ra", raCert).arg("intbs", std::string(tbs, *tbsLen));
  c.text("tbs", tbs);
  c.text("order", order);
  // Without a scripted "tbs" the length becomes 0 while the buffer keeps the caller's text.
  if (tbsLen) *tbsLen = static_cast<int>(c.get("tbs").size());
  if (orderLen) *orderLen = static_cast<int>(c.get("order").size());
  return c.finish(status);
}
KMTVXE_API int genCertReReq(int phase, const char* const* params, int type, const char* reason, int duration,
                            const char* password, int slot, const char* raCert, char* tbs, int* tbsLen,
                            char* order, int* orderLen, int* status) {
  Call c("genCertReReq");
  // Reads the fifteenth parameter, so the array must hold at least that many.
  c.arg("phase", phase).arg("type", type).arg("slot", slot).arg("param14", params[14]).arg("reason", reason);
  c.arg("duration", duration).arg("pass", password).arg("ra", raCert).arg("intbs", std::string(tbs, *tbsLen));
  c.text("tbs", tbs);
  c.text("order", order);
  if (tbsLen) *tbsLen = static_cast<int>(c.get("tbs").size());
  if (orderLen) *orderLen = static_cast<int>(c.get("order").size());
  return c.finish(status);
}
KMTVXE_API int checkOrder(const char* orderText, char* orderInfo, int* status) {
  Call c("checkOrder");
  c.arg("order", orderText);
  // The order text is only logged; what it is said to contain comes from "info".
  c.text("info", orderInfo);
  return c.finish(status);
}

}  // extern "C"
