#include "tq_tokens.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app.h"
#include "kmtvxe/kmtvxe.h"
#include "tq_frame.h"
#include "webapi/eventlog.h"
#include "webapi/resultcodes.h"
#include "webapi/textutil.h"

namespace webapi {
namespace {

// Room the core library has for each list of a slot (it takes no capacity), with a terminator.
constexpr size_t kListBuffer = 1000000;

int fail(const char* function, int line, int code) {
  std::string where = locationTag(line, "tq_webmthod", function);
  writeLog(code, kRecordError, resultMessage(code, &where));
  return code;
}

void succeed(const char* function, int line) {
  std::string where = locationTag(line, "tq_webmthod", function);
  writeLog(0, kRecordInformation, resultMessage(0, &where));
}

// The leading number of a kind text, as the C library reads it; false when there is none.
bool readKind(const std::string& text, int& kind) {
  const char* s = text.c_str();
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (end == s) return false;
  kind = (v < -1000 || v > 1000) ? -1 : static_cast<int>(v);
  return true;
}

struct Slot {
  std::string label, manufacturer, serial, info;
};

// checkToken and getSlotInfo of one slot, read afresh: 0 and the slot's texts, 1 when it holds no
// token (or its information cannot be had), or a code.
int readSlotTexts(int s, Slot& out) {
  auto checkToken = app().core.fn<checkToken_fn>("checkToken");
  auto getSlotInfo = app().core.fn<getSlotInfo_fn>("getSlotInfo");
  if (!checkToken || !getSlotInfo) return kNoCoreFunction;
  int present = 0, status = 0;
  if (checkToken(s, &present, &status) != 0) return kNoCoreFunction;
  if (status != 0 || !present) return 1;
  OutputBuffer label(513), manufacturer(513), model(513), serial(513);
  if (label.empty() || manufacturer.empty() || model.empty() || serial.empty()) return kNoMemory;
  if (getSlotInfo(s, label.data(), manufacturer.data(), model.data(), serial.data(), &status) != 0)
    return kNoCoreFunction;
  if (status != 0) return 1;
  out.label = trimWhite(label.text());
  out.manufacturer = trimWhite(manufacturer.text());
  out.serial = trimWhite(serial.text());
  out.info = out.label + "::" + out.serial;
  return 0;
}

// The five lists getCerts and getTokenPubKeys give for a slot.
struct CertLists {
  std::string certs, keyIds, pubKeys, subjects, tokenKeys;
};

// What the core library answered during the walks. Answers about the tokens (the slots, their fields
// and lists, the keys of the token logged in) are reused only by a walk that asks for it, and are
// forgotten whenever the program takes an export that may change what the tokens show. Answers about
// one certificate text depend on nothing else and are kept until the library is loaded again. A
// failed call is never kept: it is made again next time.
class CoreAnswers {
 public:
  void forgetTokens() { tokens_ = Tokens(); }
  void forgetAll() {
    forgetTokens();
    certs_.clear();
  }

  // getSlotCount: 0 with the count, or the walk's code.
  int slotCount(bool reuse, int& count) {
    if (!(reuse && tokens_.count)) {
      auto getSlotCount = app().core.fn<getSlotCount_fn>("getSlotCount");
      if (!getSlotCount) return kNoCoreFunction;
      int status = 0, n = 0;
      if (getSlotCount(&n, &status) != 0) return kNoCoreFunction;
      if (status != 0) return status;
      tokens_ = Tokens();
      tokens_.count = n;
    }
    count = *tokens_.count;
    return count == 0 ? kNoToken : 0;
  }

  // checkToken and getSlotInfo of one slot: 0 and the slot's texts, 1 to skip it, or 2000.
  int readSlot(bool reuse, int s, Slot& out) {
    SlotAnswers& a = tokens_.slots[s];
    if (!(reuse && a.read)) {
      a = SlotAnswers();
      int rc = readSlotTexts(s, a.slot);
      if (rc > 1) return rc;
      a.present = rc == 0;
      a.read = true;
    }
    if (!a.present) return 1;
    out = a.slot;
    return 0;
  }

  // getCerts and getTokenPubKeys of one slot: 0, or 2000 (2001 when there is no memory for them).
  int certLists(bool reuse, int s, const CertLists*& out) {
    std::optional<CertLists>& lists = tokens_.slots[s].lists;
    if (!(reuse && lists)) {
      lists.reset();
      auto getCerts = app().core.fn<getCerts_fn>("getCerts");
      auto getTokenPubKeys = app().core.fn<getTokenPubKeys_fn>("getTokenPubKeys");
      if (!getCerts || !getTokenPubKeys) return kNoCoreFunction;
      OutputBuffer certs(kListBuffer + 1), keyIds(kListBuffer + 1), pubKeys(kListBuffer + 1),
          subjects(kListBuffer + 1);
      if (certs.empty() || keyIds.empty() || pubKeys.empty() || subjects.empty()) return kNoMemory;
      int status = 0;
      if (getCerts(s, certs.data(), keyIds.data(), pubKeys.data(), subjects.data(), &status) != 0)
        return kNoCoreFunction;
      CertLists l{certs.text(), keyIds.text(), pubKeys.text(), subjects.text(), {}};
      OutputBuffer tokenKeys(kListBuffer + 1);
      if (tokenKeys.empty()) return kNoMemory;
      status = 0;
      if (getTokenPubKeys(s, tokenKeys.data(), &status) != 0) return kNoCoreFunction;
      l.tokenKeys = tokenKeys.text();
      lists = std::move(l);
    }
    out = &*lists;
    return 0;
  }

  // getKeysId(4): 0 with its status and list, or 2000.
  int keyIds(bool reuse, int& status, std::string& list) {
    if (!(reuse && tokens_.keyIds)) {
      tokens_.keyIds.reset();
      auto getKeysId = app().core.fn<getKeysId_fn>("getKeysId");
      if (!getKeysId) return kNoCoreFunction;
      OutputBuffer ids(8197);
      if (ids.empty()) return kNoMemory;
      int st = 0;
      if (getKeysId(4, ids.data(), &st) != 0) return kNoCoreFunction;
      tokens_.keyIds = std::make_pair(st, ids.text());
    }
    status = tokens_.keyIds->first;
    list = tokens_.keyIds->second;
    return 0;
  }

  // checkCertUsage: 0 with its status, or 2000.
  int usage(const std::string& cert, const std::string& usage, int& status) {
    CertAnswers& c = certificate(cert);
    auto it = c.usages.find(usage);
    if (it == c.usages.end()) {
      auto checkCertUsage = app().core.fn<checkCertUsage_fn>("checkCertUsage");
      if (!checkCertUsage) return kNoCoreFunction;
      int st = 0;
      if (checkCertUsage(cert.c_str(), usage.c_str(), &st) != 0) return kNoCoreFunction;
      it = c.usages.emplace(usage, st).first;
    }
    status = it->second;
    return 0;
  }

  // getCN, then (when it succeeded) getInfoCertificate with selector 1, whose status is not looked
  // at: 0 with getCN's status and both texts, or 2000.
  int names(const std::string& cert, int& status, std::string& cn, std::string& info) {
    CertAnswers& c = certificate(cert);
    if (!c.cn) {
      auto getCN = app().core.fn<getCN_fn>("getCN");
      if (!getCN) return kNoCoreFunction;
      OutputBuffer text(1025);
      if (text.empty()) return kNoMemory;
      int st = 0;
      if (getCN(cert.c_str(), text.data(), &st) != 0) return kNoCoreFunction;
      c.cn = std::make_pair(st, text.text());
    }
    status = c.cn->first;
    cn = c.cn->second;
    if (status != 0) return 0;
    if (!c.info) {
      auto getInfoCertificate = app().core.fn<getInfoCertificate_fn>("getInfoCertificate");
      if (!getInfoCertificate) return kNoCoreFunction;
      OutputBuffer text(8197);
      if (text.empty()) return kNoMemory;
      int st = 0;
      if (getInfoCertificate(cert.c_str(), 1, text.data(), &st) != 0) return kNoCoreFunction;
      c.info = text.text();
    }
    info = *c.info;
    return 0;
  }

 private:
  struct SlotAnswers {
    bool read = false, present = false;
    Slot slot;
    std::optional<CertLists> lists;
  };
  struct Tokens {
    std::optional<int> count;
    std::map<int, SlotAnswers> slots;
    std::optional<std::pair<int, std::string>> keyIds;
  };
  struct CertAnswers {
    std::optional<std::pair<int, std::string>> cn;
    std::optional<std::string> info;
    std::map<std::string, int> usages;
  };
  // Bounds what is kept of certificates; past it the table starts again.
  static constexpr size_t kCertsKept = 4096;

  CertAnswers& certificate(const std::string& cert) {
    if (certs_.size() >= kCertsKept && !certs_.count(cert)) certs_.clear();
    return certs_[cert];
  }

  Tokens tokens_;
  std::unordered_map<std::string, CertAnswers> certs_;
};

CoreAnswers& answers() {
  static CoreAnswers a;
  return a;
}

// Reads a filter entry that must be 0 or 1.
int readSwitch(const std::string& text, int& value) {
  return str2int(text, value, 0, 1) == 0 ? 0 : static_cast<int>(kBadTokenFilter);
}

// The "SN=..,MID=.." conditions of a kind-0 value; -1 when a name is neither.
int conditionsHold(const std::string& value, int sense, const Slot& slot, int snKind, int midKind) {
  for (const std::string& cond : splitString(value, ",")) {
    size_t eq = cond.find('=');
    std::string name = trimWhite(cond.substr(0, eq)), v = eq == std::string::npos ? "" : cond.substr(eq + 1);
    if (name == "SN") {
      if (!objIsValid(snKind, v, sense, slot.serial)) return 0;
    } else if (name == "MID") {
      if (!objIsValid(midKind, v, sense, slot.manufacturer)) return 0;
    } else {
      return -1;
    }
  }
  return 1;
}

bool hasConditions(const std::string& v) {
  return v.find("SN") != std::string::npos || v.find("MID") != std::string::npos;
}

// Adds a row; false when the table is full.
bool addRow(CertificateEntry row) {
  App& a = app();
  if (a.entryCount >= kMaxEntries) return false;
  a.entries[a.entryCount++] = std::move(row);
  a.rowsWritten = std::max(a.rowsWritten, a.entryCount);
  return true;
}

// Resets every row that holds a field (a row never written holds none).
void resetRows(std::string CertificateEntry::*field) {
  App& a = app();
  for (int i = 0; i < a.rowsWritten; ++i) {
    CertificateEntry& row = a.entries[i];
    if ((row.*field).empty()) continue;
    wipe(row.pin);
    row = CertificateEntry();
  }
}

void countToken(int slot) {
  if (slot >= app().tokenCount) ++app().tokenCount;
}

}  // namespace

void forgetTokenAnswers(const char* exportTaken) {
  // Exports whose calls leave what the tokens show as it was.
  static const std::set<std::string_view> kKeepTokens = {
      "getEventLog",        "getSlotCount",    "getSlotInfo",     "checkToken",    "getTokenSessionInfo",
      "fetchLastLogs",      "loginCountDown",  "getCN",           "getCertData",   "getInfoCertificate",
      "getCertExtension",   "getExtByName",    "checkCertUsage",  "normalize",     "getCerts",
      "getTokenCertsInfo",  "getPubKeys",      "getTokenPubKeys", "getCertById",   "getKeyPairs",
      "getKeysId",          "getPublicObject", "getSecKeyHandle", "setSignMech",   "sign",
      "checkSignMechanism", "genHash",         "genHashByToken",  "getRandom",     "genRandom",
      "setCryptMech",       "checkOrder",      "initENG",         "getCertOfKeyId"};
  if (!exportTaken) return answers().forgetTokens();
  if (std::strcmp(exportTaken, "initVXE") == 0) return answers().forgetAll();
  if (!kKeepTokens.count(exportTaken)) answers().forgetTokens();
}

void clearTokenFilterParams() {
  for (auto& e : app().tokenFilterParams) e.clear();
}

int getCertsInfo(const std::string* filter, const std::string& usage, bool includeKeys, bool reuse) {
  static const char kName[] = "getCertsInfo";
  App& a = app();
  writeLog(0, kRecordInformation, "getCertsInfo is started");
  int filterOn = 0;
  if (!filter[0].empty() && readSwitch(filter[0], filterOn) != 0)
    return fail(kName, __LINE__, kBadTokenFilter);
  resetRows(&CertificateEntry::certificate);
  a.entryCount = a.tokenCount = 0;
  CoreAnswers& core = answers();
  int count = 0;
  if (int rc = core.slotCount(reuse, count)) return fail(kName, __LINE__, rc);
  const bool certExports = a.core.fn<checkCertUsage_fn>("checkCertUsage") && a.core.fn<getCN_fn>("getCN") &&
                           a.core.fn<getInfoCertificate_fn>("getInfoCertificate");

  for (int s = 0; s < count; ++s) {
    Slot slot;
    int rc = core.readSlot(reuse, s, slot);
    if (rc == 1) continue;
    if (rc != 0) return fail(kName, __LINE__, rc);
    int sense = 0;
    std::vector<std::string> kinds, values;
    if (filterOn) {
      if (readSwitch(filter[1], sense) != 0) return fail(kName, __LINE__, kBadTokenFilter);
      kinds = splitString(filter[2], ";");
      values = splitString(filter[3], ";");
    }
    std::string tokenInfo = slot.info;
    bool tokenOnly = false;
    if (filterOn) {
      int first = 0;
      if (str2int(kinds[0], first, 0, 5) != 0) return fail(kName, __LINE__, kBadTokenFilter);
      if (first == 0 && !hasConditions(values[0])) {
        if (!objIsValid(0, values[0], sense, slot.serial)) continue;
        CertificateEntry row;
        row.tokenText = std::to_string(a.tokenCount) + ")" + tokenInfo;
        row.slotId = s;
        if (!addRow(row)) return fail(kName, __LINE__, kNoMemory);
        ++a.tokenCount;
        tokenOnly = true;
      }
    }
    std::vector<std::string> keysWithoutCert;
    if (!tokenOnly) {
      const CertLists* lists = nullptr;
      if (int rc = core.certLists(reuse, s, lists)) return fail(kName, __LINE__, rc);
      std::vector<std::string> certList = splitString(lists->certs, ";"),
                               keyList = splitString(lists->keyIds, ";"),
                               pubList = splitString(lists->pubKeys, ";"),
                               subjList = splitString(lists->subjects, ";");
      for (const std::string& k : splitString(lists->tokenKeys, ";")) {
        bool certified = false;
        for (const std::string& p : pubList) certified = certified || p == k;
        if (!certified) keysWithoutCert.push_back(k);
      }
      auto at = [](const std::vector<std::string>& v, size_t i) {
        return i < v.size() ? v[i] : std::string();
      };
      for (size_t i = 0; i < certList.size(); ++i) {
        const std::string& cert = certList[i];
        if (cert.empty()) continue;
        if (!certExports) return fail(kName, __LINE__, kNoCoreFunction);
        int status = 0;
        if (!usage.empty()) {
          if (int rc = core.usage(cert, usage, status)) return fail(kName, __LINE__, rc);
          if (status != 0) continue;
        }
        std::string cn, info;
        if (int rc = core.names(cert, status, cn, info)) return fail(kName, __LINE__, rc);
        if (status != 0) continue;
        if (filterOn) {
          bool pass = true;
          for (size_t k = 0; k < kinds.size() && pass; ++k) {
            int kind;
            if (!readKind(kinds[k], kind) || kind < 0 || kind > 5)
              return fail(kName, __LINE__, kBadFilterObject);
            // A kind without a value cannot be tested: the filter is malformed.
            if (k >= values.size()) return fail(kName, __LINE__, kBadTokenFilter);
            const std::string& v = values[k];
            const std::string candidates[] = {"",  cert, at(pubList, i), at(keyList, i), at(subjList, i),
                                              info};
            if (kind == 0) {
              int held = conditionsHold(v, sense, slot, 0, 6);
              if (held < 0) return fail(kName, __LINE__, kBadTokenFilter);
              pass = held == 1;
            } else {
              pass = objIsValid(kind, v, sense, candidates[kind]);
            }
          }
          if (!pass) continue;
        }
        CertificateEntry row;
        row.certificate = cert;
        row.publicKey = at(pubList, i);
        row.keyId = at(keyList, i);
        row.tokenText = std::to_string(a.tokenCount) + ")" + tokenInfo;
        row.displayText = std::to_string(a.entryCount) + ")" + cn + "-" + tokenInfo;
        row.slotId = s;
        if (!addRow(row)) return fail(kName, __LINE__, kNoMemory);
        countToken(s);
      }
    }
    if (a.edition.capi) continue;
    if (filterOn && kinds.size() == 1 && !keysWithoutCert.empty()) {
      int kind = -1;
      if (readKind(kinds[0], kind) && kind == 2) {
        for (const std::string& k : keysWithoutCert) {
          if (k.empty()) break;
          if (!objIsValid(2, values[0], sense, k)) continue;
          CertificateEntry row;
          row.publicKey = k;
          row.tokenText = std::to_string(a.tokenCount) + ")" + tokenInfo;
          row.slotId = s;
          if (!addRow(row)) return fail(kName, __LINE__, kNoMemory);
          countToken(s);
          break;
        }
      }
    }
    int listKeys = 1;
    if (filterOn && readSwitch(filter[5], listKeys) != 0) return fail(kName, __LINE__, kBadTokenFilter);
    // The core lists the keys of the token it is logged in to, whatever slot is asked: they belong to
    // that slot only.
    bool wanted = s == a.signSession.signerSlot || includeKeys;
    if (wanted && listKeys == 1 && s == a.signSession.loggedSlot) {
      int status = 0;
      std::string ids;
      if (int rc = core.keyIds(reuse, status, ids)) return fail(kName, __LINE__, rc);
      if (status == 0) {
        for (const std::string& id : splitString(ids, ";")) {
          if (id.empty()) break;
          CertificateEntry row;
          row.keyId = id;
          row.tokenText = std::to_string(a.tokenCount) + ")" + tokenInfo;
          row.displayText = std::to_string(a.entryCount) + ")" + id + "-" + tokenInfo;
          row.slotId = s;
          if (!addRow(row)) return fail(kName, __LINE__, kNoMemory);
        }
      }
    }
  }
  if (a.entryCount == 0 && a.tokenCount == 0) return fail(kName, __LINE__, kNoProperCertificate);
  if (a.tokenCount == 0 || a.entries[0].tokenText.empty()) return fail(kName, __LINE__, kTokenNotConnected);
  succeed(kName, __LINE__);
  return 0;
}

int tokenInfoOf(int slot, std::string& info) {
  Slot texts;
  int rc = readSlotTexts(slot, texts);
  info = rc == 0 ? texts.info : std::string();
  return rc;
}

bool rowStillHeld(const CertificateEntry& row) {
  // The core writes at most 4096 characters of each object; the rest is room to spare.
  constexpr size_t kObjectRoom = 8193;
  // The core's code for a key ID that no object of the token carries.
  constexpr int kCoreNoObject = 503;
  OutputBuffer cert(kObjectRoom);
  if (cert.empty()) return false;
  int status = 0;
  // The certificate alone costs one token call; a core without that export answers through the one
  // that reads the public key too.
  if (auto certOf = app().core.fn<getCertOfKeyId_fn>("getCertOfKeyId")) {
    if (certOf(row.slotId, row.keyId.c_str(), cert.data(), &status) != 0) return false;
  } else {
    auto getPublicObject = app().core.fn<getPublicObject_fn>("getPublicObject");
    OutputBuffer pubKey(kObjectRoom);
    if (!getPublicObject || pubKey.empty()) return false;
    if (getPublicObject(row.slotId, row.keyId.c_str(), cert.data(), pubKey.data(), &status) != 0)
      return false;
  }
  if (status == kCoreNoObject) return row.certificate.empty();
  return status == 0 && cert.text() == row.certificate;
}

int getTokensInfo(const std::string* filter) {
  static const char kName[] = "getTokensInfo";
  App& a = app();
  writeLog(0, kRecordInformation, "getTokensInfo is started");
  int filterOn = 0;
  if (!filter[0].empty() && readSwitch(filter[0], filterOn) != 0)
    return fail(kName, __LINE__, kBadTokenFilter);
  std::vector<std::string> kinds = splitString(filter[2], ";"), values = splitString(filter[3], ";");
  a.tokenCount = 0;
  int sense = 0;
  if (kinds.size() == 1 && filterOn && readSwitch(filter[1], sense) != 0)
    return fail(kName, __LINE__, kBadTokenFilter);
  resetRows(&CertificateEntry::tokenText);
  CoreAnswers& core = answers();
  int count = 0;
  if (int rc = core.slotCount(false, count)) return fail(kName, __LINE__, rc);
  for (int s = 0; s < count; ++s) {
    Slot slot;
    int rc = core.readSlot(false, s, slot);
    if (rc == 1) continue;
    if (rc != 0) return fail(kName, __LINE__, rc);
    if (filterOn) {
      int kind = 0;
      if (str2int(kinds[0], kind, 0, 1) != 0) return fail(kName, __LINE__, kBadFilterObject);
      bool keep;
      if (hasConditions(values[0])) {
        int held = conditionsHold(values[0], sense, slot, kind, 5);
        if (held < 0) return fail(kName, __LINE__, kBadTokenFilter);
        keep = held == 1;
      } else {
        keep = objIsValid(kind, values[0], sense, slot.serial);
      }
      if (!keep) continue;
    }
    if (a.tokenCount >= kMaxEntries) return fail(kName, __LINE__, kNoMemory);
    CertificateEntry& row = a.entries[a.tokenCount];
    row = CertificateEntry();
    row.tokenText = std::to_string(a.tokenCount) + ")" + slot.info;
    row.slotId = s;
    ++a.tokenCount;
    a.rowsWritten = std::max(a.rowsWritten, a.tokenCount);
  }
  if (a.tokenCount == 0) return fail(kName, __LINE__, kTokenNotConnected);
  succeed(kName, __LINE__);
  return 0;
}

}  // namespace webapi
