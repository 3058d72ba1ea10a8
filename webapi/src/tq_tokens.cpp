#include "tq_tokens.h"

#include <cstdlib>
#include <vector>

#include "app.h"
#include "kmtvxe/kmtvxe.h"
#include "webapi/eventlog.h"
#include "webapi/resultcodes.h"
#include "webapi/textutil.h"

namespace webapi {
namespace {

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

// A zeroed buffer with room for the core's text and a terminator that is never overwritten.
struct TextBuffer {
  explicit TextBuffer(size_t n) : data(n + 1, 0) {}
  char* get() { return data.data(); }
  std::string str() {
    data.back() = 0;
    return data.data();
  }
  std::vector<char> data;
};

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

// checkToken and getSlotInfo of one slot: 0 and the slot's texts, 1 to skip it, or 2000.
int readSlot(int s, Slot& out) {
  auto checkToken = app().core.fn<checkToken_fn>("checkToken");
  auto getSlotInfo = app().core.fn<getSlotInfo_fn>("getSlotInfo");
  if (!checkToken || !getSlotInfo) return kNoCoreFunction;
  int present = 0, status = 0;
  if (checkToken(s, &present, &status) != 0) return kNoCoreFunction;
  if (status != 0 || !present) return 1;
  TextBuffer label(512), manufacturer(512), model(512), serial(512);
  status = 0;
  if (getSlotInfo(s, label.get(), manufacturer.get(), model.get(), serial.get(), &status) != 0)
    return kNoCoreFunction;
  if (status != 0) return 1;
  out.label = trimWhite(label.str());
  out.manufacturer = trimWhite(manufacturer.str());
  out.serial = trimWhite(serial.str());
  out.info = out.label + "::" + out.serial;
  return 0;
}

int slotCount(int& count) {
  auto getSlotCount = app().core.fn<getSlotCount_fn>("getSlotCount");
  if (!getSlotCount) return kNoCoreFunction;
  int status = 0;
  count = 0;
  if (getSlotCount(&count, &status) != 0) return kNoCoreFunction;
  if (status != 0) return status;
  return count == 0 ? kNoToken : 0;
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
  return true;
}

void countToken(int slot) {
  if (slot >= app().tokenCount) ++app().tokenCount;
}

}  // namespace

void clearTokenFilterParams() {
  for (auto& e : app().tokenFilterParams) e.clear();
}

int getCertsInfo(const std::string* filter, const std::string& usage, bool includeKeys) {
  static const char kName[] = "getCertsInfo";
  App& a = app();
  writeLog(0, kRecordInformation, "getCertsInfo is started");
  int filterOn = 0;
  if (!filter[0].empty() && readSwitch(filter[0], filterOn) != 0)
    return fail(kName, __LINE__, kBadTokenFilter);
  for (auto& row : a.entries)
    if (!row.certificate.empty()) {
      wipe(row.pin);
      row = CertificateEntry();
    }
  a.entryCount = a.tokenCount = 0;
  int count = 0;
  if (int rc = slotCount(count)) return fail(kName, __LINE__, rc);

  auto getCerts = a.core.fn<getCerts_fn>("getCerts");
  auto getTokenPubKeys = a.core.fn<getTokenPubKeys_fn>("getTokenPubKeys");
  auto checkCertUsage = a.core.fn<checkCertUsage_fn>("checkCertUsage");
  auto getCN = a.core.fn<getCN_fn>("getCN");
  auto getInfoCertificate = a.core.fn<getInfoCertificate_fn>("getInfoCertificate");
  auto getKeysId = a.core.fn<getKeysId_fn>("getKeysId");

  for (int s = 0; s < count; ++s) {
    Slot slot;
    int rc = readSlot(s, slot);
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
      if (!getCerts || !getTokenPubKeys) return fail(kName, __LINE__, kNoCoreFunction);
      TextBuffer certs(kListBuffer), keyIds(kListBuffer), pubKeys(kListBuffer), subjects(kListBuffer);
      int status = 0;
      if (getCerts(s, certs.get(), keyIds.get(), pubKeys.get(), subjects.get(), &status) != 0)
        return fail(kName, __LINE__, kNoCoreFunction);
      std::vector<std::string> certList = splitString(certs.str(), ";"),
                               keyList = splitString(keyIds.str(), ";"),
                               pubList = splitString(pubKeys.str(), ";"),
                               subjList = splitString(subjects.str(), ";");
      TextBuffer tokenKeys(kListBuffer);
      status = 0;
      if (getTokenPubKeys(s, tokenKeys.get(), &status) != 0) return fail(kName, __LINE__, kNoCoreFunction);
      for (const std::string& k : splitString(tokenKeys.str(), ";")) {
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
        if (!checkCertUsage || !getCN || !getInfoCertificate) return fail(kName, __LINE__, kNoCoreFunction);
        if (!usage.empty()) {
          status = 0;
          if (checkCertUsage(cert.c_str(), usage.c_str(), &status) != 0)
            return fail(kName, __LINE__, kNoCoreFunction);
          if (status != 0) continue;
        }
        TextBuffer cn(1024), info(8196);
        status = 0;
        if (getCN(cert.c_str(), cn.get(), &status) != 0) return fail(kName, __LINE__, kNoCoreFunction);
        if (status != 0) continue;
        if (getInfoCertificate(cert.c_str(), 1, info.get(), &status) != 0)
          return fail(kName, __LINE__, kNoCoreFunction);
        if (filterOn) {
          bool pass = true;
          for (size_t k = 0; k < kinds.size() && pass; ++k) {
            int kind;
            if (!readKind(kinds[k], kind) || kind < 0 || kind > 5)
              return fail(kName, __LINE__, kBadFilterObject);
            // A kind without a value cannot be tested: the filter is malformed.
            if (k >= values.size()) return fail(kName, __LINE__, kBadTokenFilter);
            const std::string& v = values[k];
            const std::string candidates[] = {
                "", cert, at(pubList, i), at(keyList, i), at(subjList, i), info.str()};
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
        row.displayText = std::to_string(a.entryCount) + ")" + cn.str() + "-" + tokenInfo;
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
      if (!getKeysId) return fail(kName, __LINE__, kNoCoreFunction);
      TextBuffer ids(8196);
      int status = 0;
      if (getKeysId(4, ids.get(), &status) != 0) return fail(kName, __LINE__, kNoCoreFunction);
      if (status == 0) {
        for (const std::string& id : splitString(ids.str(), ";")) {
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
  for (auto& row : a.entries)
    if (!row.tokenText.empty()) {
      wipe(row.pin);
      row = CertificateEntry();
    }
  int count = 0;
  if (int rc = slotCount(count)) return fail(kName, __LINE__, rc);
  for (int s = 0; s < count; ++s) {
    Slot slot;
    int rc = readSlot(s, slot);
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
  }
  if (a.tokenCount == 0) return fail(kName, __LINE__, kTokenNotConnected);
  succeed(kName, __LINE__);
  return 0;
}

}  // namespace webapi
