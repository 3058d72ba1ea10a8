/*
 * Carries out login, certificate selection, signing and logout by calling functions of the core,
 * with or without a panel. A signature passes through setTBS, which turns the input into s.tbsText
 * and a text to display, then relies on a login, and ends in doSign, which hands the row, PIN and
 * data to the core. The steps share their state through app().signSession and app().entries, so
 * their order matters: the session's hash and format fields come before setTBS, and a walk must
 * have filled the rows before one is used. Core calls answer twice, by return value and by status,
 * and both are tested.
 */
#include "tq_flows.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "app.h"
#include "kmtvxe/kmtvxe.h"
#include "tq_dialogs.h"
#include "tq_frame.h"
#include "tq_tokens.h"
#include "webapi/eventlog.h"
#include "webapi/resultcodes.h"
#include "webapi/textutil.h"

namespace webapi {
namespace {

// Indexed by s.signHashAlg. Entry 0 only keeps the numbering from 1 to 5, and setTBS checks that
// range before it reads the table.
const char* const kFileHeaders[] = {
    "",
    " Message Digest Algorithm: MD5\n ---------------------------------------- \nTBS Digest: ",
    " Message Digest Algorithm: SHA1\n ---------------------------------------- \n TBS Digest: ",
    " Message Digest Algorithm: SHA256\n ---------------------------------------- \n TBS Digest: ",
    " Message Digest Algorithm: SHA384\n ---------------------------------------- \n TBS Digest: ",
    " Message Digest Algorithm: SHA512\n ---------------------------------------- \n TBS Digest: ",
};
// Same numbering as above, for data that is not a file. The index is whichever of signHashAlg and
// tbsHashAlg setTBS settles on.
const char* const kDigestHeaders[] = {
    "",
    " Message Digest Algorithm: MD5\n ---------------------------------------- \n Hash OID: "
    "3020300C06082A864886f70D020505000410 \n ---------------------------------------- \n TBS Digest: ",
    " Message Digest Algorithm: SHA1\n ---------------------------------------- \n Hash OID: "
    "3021300906052b0E03021A05000414 \n ---------------------------------------- \n TBS Digest: ",
    " Message Digest Algorithm: SHA256\n ---------------------------------------- \n Hash OID: "
    "3031300D060960864801650304020105000420 \n ---------------------------------------- \n TBS Digest: ",
    " Message Digest Algorithm: SHA384\n ---------------------------------------- \n Hash OID: "
    "3041300D060960864801650304020205000430 \n ---------------------------------------- \n TBS Digest: ",
    " Message Digest Algorithm: SHA512\n ---------------------------------------- \n Hash OID: "
    "3051300D060960864801650304020305000440 \n ---------------------------------------- \n TBS Digest: ",
};
const char kSeparator[] = "\n ---------------------------------------- \n";

// Types 3 and 4 tell the user how the data is encoded, and other types get the general heading.
// After a digest block the heading stays on the line of the text, otherwise the text starts on a
// new line.
std::string plainHeader(int tbsType, bool afterDigest) {
  if (tbsType == 3) return afterDigest ? " TBS AS BASE64 Format: " : " TBS AS BASE64 Format: \n";
  if (tbsType == 4) return afterDigest ? " TBS AS Hex Format: " : " TBS AS Hex Format: \n";
  return afterDigest ? " TBS: " : " TBS: \n";
}

// Counted in bytes: a path of 259 passes, one of 260 is answered with kFileAccess.
constexpr size_t kMaxPath = 259;
// In bytes, and applied by doSign to sign format 2; a file of exactly this size is still accepted.
constexpr uint64_t kMaxSignedFile = 50000000;

// Logs the code and gives it back, so that an exit can log and return in one statement. A 0 is
// logged too, as information. Callers pass their own __LINE__, which makes the record point at the
// exit taken.
int logged(const char* function, int line, int code) {
  std::string where = locationTag(line, "tq_webmthod", function);
  writeLog(code, code == 0 ? kRecordInformation : kRecordError, resultMessage(code, &where));
  return code;
}

void setOutcome(int code) {
  SignSession& s = app().signSession;
  s.resultCode = code;
  s.statusMessage = resultMessage(code);
}

// Data not marked as plain text is read as base64. The bytes come back in a string that may
// contain zeros, which is why setTBS looks for one in a path.
std::string decoded(bool plainText, const std::string& tbs) {
  if (plainText) return tbs;
  std::vector<uint8_t> bytes = base64ToBytes(tbs);
  return std::string(bytes.begin(), bytes.end());
}

// A private copy of a regular file in the temporary folder, made new with owner-only permissions.
int copyToTemp(const std::string& path, std::string& copy) {
  // stat follows symbolic links, so a link to a regular file is accepted, while a folder or a
  // device gives kFileAccess.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kFileAccess;
  std::string name = path.substr(path.find_last_of("/\\") + 1);
  // The copy keeps the file's extension: "report.pdf" leads to a name ending in ".pdf". An
  // extension of more than 32 bytes, dot included, is dropped.
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  if (ext.size() > 32 || ext.find_first_of("/\\") != std::string::npos) ext.clear();
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/mirabexwebapi_XXXXXX" + ext;
  // mkstemps replaces the six X in place, so it needs a writable buffer with a closing zero. Its
  // second argument says how many characters follow them.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back(0);
  int out = mkstemps(buf.data(), static_cast<int>(ext.size()));
  if (out < 0) return kFileAccess;
  // The file exists from here on, so a failure below has to remove it again.
  copy = buf.data();
  int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = in >= 0;
  char block[65536];
  while (ok) {
    ssize_t n = read(in, block, sizeof block);
    if (n == 0) break;
    // End of file leaves the loop with ok still true. A read error (-1) or a write of fewer bytes
    // than were read makes it false, and the partial copy is deleted below.
    ok = n > 0 && write(out, block, static_cast<size_t>(n)) == n;
  }
  if (in >= 0) close(in);
  // close stands first in the expression so that it runs even when ok is already false. Its own
  // failure counts as well, because a write error may show up only there.
  ok = (close(out) == 0) && ok;
  if (!ok) {
    unlink(copy.c_str());
    copy.clear();
    return kFileAccess;
  }
  return 0;
}

}  // namespace

// For these kinds setTBS prepares a display text with the digest and accepts a file path even when
// originCheck is off.
bool isDialogKind(int k) { return k == 1 || k == 3 || k == 58185 || k == 58186; }
// For these kinds setTBS normalizes text that has no hash set. Kinds 1 and 58185 are in both
// lists.
bool isNormalizeKind(int k) { return k == 0 || k == 1 || k == 58085 || k == 58185; }

// tbsText is a path to delete only while tbsIsTempFile is set; otherwise it holds the data itself.
// Resetting the flag makes a second call do nothing.
void removeTbsCopy() {
  SignSession& s = app().signSession;
  if (s.tbsIsTempFile && !s.tbsText.empty()) unlink(s.tbsText.c_str());
  s.tbsIsTempFile = false;
}

// Prepares the data for doSign and, for the panel kinds, the text the user sees. It uses
// signHashAlg, signFormat and signMechanism from the session, so those have to be set first.
int setTBS(bool plainText, int tbsType, int tbsHashAlg, int kind, const std::string& tbs,
           std::string& display) {
  static const char kName[] = "setTBS";
  App& a = app();
  SignSession& s = a.signSession;
  // This has to come before tbsText is cleared, because tbsText holds the only name of the
  // previous copy.
  removeTbsCopy();
  s.tbsText.clear();
  display.clear();
  // With type 2 the input names a file. The session then receives the path of a temporary copy,
  // not the file's contents.
  if (tbsType == 2) {
    if (tbsHashAlg != 0) return logged(kName, __LINE__, kBadTbsHashAlg);
    std::string path = decoded(plainText, tbs);
    // A page names a file to read only where the user sees the path before the PIN, or when pages
    // are held to the configured origins.
    if (path.empty() || path.size() > kMaxPath || path.find('\0') != std::string::npos ||
        !(isDialogKind(kind) || a.config.originCheck))
      return logged(kName, __LINE__, kFileAccess);
    std::string copy;
    if (int rc = copyToTemp(path, copy)) return logged(kName, __LINE__, rc);
    // Path and flag are stored before the hashing, so that if a later step fails the next
    // removeTbsCopy still finds the file.
    s.tbsText = copy;
    s.tbsIsTempFile = true;
    if (isDialogKind(kind)) {
      // The digest is taken from the copy, which is also what doSign passes on, so the digest
      // shown matches the signed file even if the original changes meanwhile.
      auto genHash = a.core.fn<genHash_fn>("genHash");
      std::vector<unsigned char> digest(512, 0);
      std::vector<char> hex(4097, 0);
      int status = 0;
      if (!genHash || genHash(s.signHashAlg, 0, reinterpret_cast<const unsigned char*>(copy.c_str()),
                              static_cast<int>(copy.size()), digest.data(), hex.data(), &status) != 0)
        return logged(kName, __LINE__, kNoCoreFunction);
      if (status != 0) return logged(kName, __LINE__, status);
      // Guards the table index below: 0 or 6 stops here because only 1 to 5 have a heading.
      if (s.signHashAlg < 1 || s.signHashAlg > 5) return logged(kName, __LINE__, kBadTbsHashAlg);
      display = kFileHeaders[s.signHashAlg] + std::string(hex.data()) + kSeparator + " File Path:  " + path;
    }
    return logged(kName, __LINE__, 0);
  }
  if (s.signHashAlg < 0 || tbsHashAlg < 0) return logged(kName, __LINE__, kNoSignMech);
  std::string text = decoded(plainText, tbs);
  s.tbsText = text;
  // With neither hash set there is no digest to show, so the text itself is displayed. The display
  // is built before normalizing: the user sees the text as it was given, while tbsText ends up
  // with the normalized form.
  if (s.signHashAlg == 0 && tbsHashAlg == 0) {
    display = plainHeader(tbsType, false) + text;
    if (isNormalizeKind(kind)) {
      auto normalize = a.core.fn<normalize_fn>("normalize");
      // normalize gets no length, so it works on text ending at the first zero. The output has
      // room for as many bytes as the input plus the closing zero.
      std::vector<char> out(text.size() + 1, 0);
      int status = 0;
      if (!normalize || normalize(text.c_str(), out.data(), &status) != 0)
        return logged(kName, __LINE__, kNoCoreFunction);
      if (status != 0) return logged(kName, __LINE__, status);
      s.tbsText = out.data();
    }
    return logged(kName, __LINE__, 0);
  }
  // Other kinds skip this block, so they come back with an empty display and without the mechanism
  // check.
  if (isDialogKind(kind)) {
    // signHashAlg takes precedence when it is set: 3 with a tbsHashAlg of 0 gives 3, while 0 with
    // a tbsHashAlg of 2 gives 2.
    int alg = s.signHashAlg > 0 ? s.signHashAlg : tbsHashAlg;
    if (alg < 1 || alg > 5) return logged(kName, __LINE__, kBadTbsHashAlg);
    auto check = a.core.fn<checkSignMechanism_fn>("checkSignMechanism");
    std::vector<char> digest(4097, 0), info(257, 0);
    int status = 0;
    if (!check || check(tbsType, tbsHashAlg, reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()), s.signFormat, s.signHashAlg, s.signMechanism,
                        digest.data(), info.data(), &status) != 0)
      return logged(kName, __LINE__, kNoCoreFunction);
    if (status != 0) return logged(kName, __LINE__, status);
    display = kDigestHeaders[alg] + std::string(digest.data());
    // The text follows its digest only when it came without a hash of its own; with tbsHashAlg
    // set, the digest block stands alone.
    if (tbsHashAlg == 0 && s.signHashAlg > 0) display += kSeparator + plainHeader(tbsType, true) + text;
  }
  return logged(kName, __LINE__, 0);
}

// Signs s.tbsText with the key of entries[row] and leaves the result in the session. The index is
// not checked here, so the caller must pass a valid row, and setTBS must have run before.
void doSign(int row) {
  App& a = app();
  SignSession& s = a.signSession;
  CertificateEntry& entry = a.entries[row];
  // Every exit passes through here, failures included. Since the two types go back to -1, the
  // caller has to set them again for the next signature.
  auto finish = [&](int code) {
    s.tbsType = s.tbsHashAlg = -1;
    s.resetSignMech = true;
    s.signerSlot = entry.slotId;
    setOutcome(code);
  };
  if (s.signFormat == 2 || s.signFormat == 3) {
    auto initENG = a.core.fn<initENG_fn>("initENG");
    int status = 0;
    if (!initENG || initENG(a.programFolder.c_str(), &status) != 0) return finish(kNoCoreFunction);
    if (status != 0) {
      // A first attempt refused by status is followed by one more. status is zeroed so that the
      // earlier refusal is not read as the answer to the second call.
      status = 0;
      if (initENG("", &status) != 0) return finish(kNoCoreFunction);
      if (status != 0) return finish(status);
    }
  }
  std::string tbs = s.tbsText;
  // For type 2 tbs holds a path, and normalizing it could make it name another file.
  if (s.normalizeTbs && s.tbsType != 2) {
    auto normalize = a.core.fn<normalize_fn>("normalize");
    std::vector<char> out(tbs.size() + 1, 0);
    int status = 0;
    if (!normalize || normalize(tbs.c_str(), out.data(), &status) != 0) return finish(kNoCoreFunction);
    if (status != 0) return finish(status);
    tbs = out.data();
  }
  // The request to normalize is used up here; the next signature has to ask for it again.
  s.normalizeTbs = false;
  uint64_t length = tbs.size();
  if (s.tbsType == 2 && (s.signFormat == 2 || s.signFormat == 3)) {
    struct stat st {};
    if (stat(tbs.c_str(), &st) != 0) return finish(kFileAccess);
    if (s.signFormat == 2 && static_cast<uint64_t>(st.st_size) > kMaxSignedFile) return finish(kFileTooLarge);
    // The file's size sizes the output; the core still gets the path and its length.
    if (s.signFormat == 2) length = static_cast<uint64_t>(st.st_size);
  }
  // The core takes the length as an int, and the cast below would not hold a larger value.
  if (tbs.size() > 0x7FFFFFFF) return finish(kBadDataLength);
  // The room grows with the input: in formats 2 and 3, 1000000 bytes give 23000000. In the others,
  // 100 bytes give 8296 and 5000 bytes give 9096, since the addition drops from 8196 to 4096 once
  // the length reaches 4096.
  uint64_t room = (s.signFormat == 2 || s.signFormat == 3) ? 3 * length + 20000000
                                                           : length + (length >= 4096 ? 4096 : 8196);
  OutputBuffer out, check;
  // A file at the size limit asks for about 170000000 bytes, so a failed allocation is expected as
  // a possible result and reported.
  if (!out.allocate(room + 1) || !check.allocate(1024)) return finish(kNoMemory);
  auto sign = a.core.fn<sign_fn>("sign");
  int status = 0;
  // A missing function yields -1 and so ends the same way as a failed call.
  int rc = sign ? sign(s.resetSignMech ? 1 : 0, entry.slotId, entry.pin.c_str(), entry.keyId.c_str(),
                       s.tbsType, s.tbsHashAlg, reinterpret_cast<const unsigned char*>(tbs.data()),
                       static_cast<int>(tbs.size()), check.data(), out.data(), &status)
                : -1;
  if (rc != 0) return finish(kNoCoreFunction);
  finish(status);
  // Only a status of 0 stores a signature, so a caller has to look at resultCode before using that
  // field.
  if (status == 0) {
    s.signerCertificate = entry.certificate;
    s.signature = out.text();
  }
}

// With loginType 1 the user picks token and PIN in the login panel; any other value logs in to the
// given slot with the given PIN and shows nothing.
int loginTokenMgr(int loginType, int userType, int slot, const std::string& pin) {
  static const char kName[] = "loginTokenMgr";
  App& a = app();
  SignSession& s = a.signSession;
  const std::string* f = a.tokenFilterParams;
  int on = 0;
  if (!f[0].empty() && str2int(f[0], on, 0, 1) != 0) return logged(kName, __LINE__, kBadTokenFilter);
  // A slot of -1 names no token, so there is no session to ask about. For a real slot, a login
  // that is already in place ends the request before anything is changed.
  if (slot != -1) {
    auto info = a.core.fn<getTokenSessionInfo_fn>("getTokenSessionInfo");
    int block[10] = {0};
    int status = 0;
    if (!info || info(slot, block, &status) != 0) return logged(kName, __LINE__, kNoCoreFunction);
    if (status != 0) return logged(kName, __LINE__, status);
    if (block[2] == 3) return logged(kName, __LINE__, kAlreadyLoggedIn);
  }
  // The earlier login's PIN is dropped only after the checks above, so a request they refuse
  // leaves it in place.
  wipe(s.loginPin);
  s.signerSlot = -1;
  if (loginType == 1) {
    s.loginUserType = userType;
    int rc;
    {
      // The inner block limits the life of the wait panel, which is gone before the login panel
      // opens.
      auto wait = showWaitPanel();
      if (!wait) return logged(kName, __LINE__, kDialogFailed);
      int kind = -1;
      // The counterpart of tokensOnlyWalk, which the panel's Refresh uses. With "1" in field 0, a
      // single "0" in field 2 and fields 4 and 5 empty, only the tokens are walked; a "2" in field
      // 2 brings in the certificates.
      bool certWalk =
          on == 1 &&
          ((f[2].find(';') == std::string::npos && !(str2int(f[2], kind, 0, 5) == 0 && kind == 0)) ||
           f[2].find(';') != std::string::npos || !f[4].empty() || !f[5].empty());
      rc = certWalk ? getCertsInfo(f, f[4], false) : getTokensInfo(f);
    }
    if (rc != 0) return logged(kName, __LINE__, rc);
    // The panel reports through resultCode, so the value of an earlier request must not remain
    // there.
    s.resultCode = 0;
    if (int run = runPanel(Panel::Login)) return logged(kName, __LINE__, run);
    return logged(kName, __LINE__, s.resultCode);
  }
  auto login = a.core.fn<login_fn>("login");
  int status = 0;
  if (!login || login(userType, slot, pin.c_str(), &status) != 0)
    return logged(kName, __LINE__, kNoCoreFunction);
  // pinLogin records the same three fields after a panel login, so doRAGUISign can recognize a
  // kept login from either way. signerSlot stays at -1 here.
  if (status == 0) {
    s.loggedSlot = slot;
    s.loggedUserType = userType;
    s.loginPin = pin;
  }
  return logged(kName, __LINE__, status);
}

// The code returned covers the walk and the showing of the panel. A close by the user is recorded
// in the session by closeAction.
int doGUISelectCertificate(const std::string& usage, std::string& certificate) {
  App& a = app();
  int rc;
  {
    auto wait = showWaitPanel();
    if (!wait) return logged("doGUISelectCertificate", __LINE__, kDialogFailed);
    rc = getCertsInfo(a.tokenFilterParams, usage, false);
  }
  if (rc != 0) return rc;
  // The panel's Refresh walks again with this usage, so it has to be stored before the panel
  // opens.
  a.signSession.usage = usage;
  if (int run = runPanel(Panel::SelectCertificate)) return logged("doGUISelectCertificate", __LINE__, run);
  certificate = a.signSession.signerCertificate;
  return logged("doGUISelectCertificate", __LINE__, 0);
}

// The panel's Sign button leads straight to doSign, so the session's data and type fields must be
// ready before this call.
int doGUISign(const std::string& keyId, const std::string& display) {
  return runPanel(Panel::Signature, keyId, display);
}

// Signs with one given certificate: it prepares the data, finds the row holding that certificate,
// and then either signs at once under a kept login or opens the signature panel.
int doRAGUISign(int tbsType, const std::string& usage, int tbsHashAlg, bool normalize, const std::string& tbs,
                const std::string& certificate, int& slot) {
  static const char kName[] = "doRAGUISign";
  App& a = app();
  SignSession& s = a.signSession;
  // doSign reads these from the session and resets them when it ends, so they are set anew for
  // each signature.
  s.normalizeTbs = normalize;
  s.tbsType = tbsType;
  s.tbsHashAlg = tbsHashAlg;
  std::string display;
  // Kind 1 is in both kind lists, so a display text is built and text without a hash is
  // normalized.
  if (int rc = setTBS(true, tbsType, tbsHashAlg, 1, tbs, display)) return rc;
  auto findRow = [&]() {
    for (int i = 0; i < a.entryCount; ++i)
      if (a.entries[i].certificate == certificate) return i;
    return -1;
  };
  int row = findRow();
  // A row can be there without its key ID, which both the panel and doSign use. The certificates
  // are then walked and the row is looked up again, since its index may have changed.
  if (row < 0 || a.entries[row].keyId.empty()) {
    if (int rc = getCertsInfo(a.tokenFilterParams, usage, false)) return rc;
    row = findRow();
    s.usage = usage;
  }
  if (row < 0) return logged(kName, __LINE__, kNoProperCertificate);
  auto info = a.core.fn<getTokenSessionInfo_fn>("getTokenSessionInfo");
  int block[10] = {0};
  int status = 0;
  if (!info || info(a.entries[row].slotId, block, &status) != 0)
    return logged(kName, __LINE__, kNoCoreFunction);
  if (status != 0) return logged(kName, __LINE__, status);
  // The core signs with the key of the token logged in to last: the kept login must be the row's.
  if (block[2] == 3 && a.config.keepSession && a.entries[row].slotId == s.loggedSlot) {
    // The row may come from a walk older than another process's change to the token.
    if (!rowStillHeld(a.entries[row])) {
      if (int rc = getCertsInfo(a.tokenFilterParams, usage, false)) return rc;
      // The new walk may have moved or dropped the row, so the old index must not reach doSign.
      if ((row = findRow()) < 0) return logged(kName, __LINE__, kNoProperCertificate);
    }
    doSign(row);
    return logged(kName, __LINE__, s.resultCode);
  }
  // The key ID lets the panel preselect this row, so the user has only the PIN to enter.
  if (int rc = doGUISign(a.entries[row].keyId, display)) return logged(kName, __LINE__, rc);
  if (s.dialogClosed && s.resultCode == 0) return logged(kName, __LINE__, kDialogClosed);
  if (s.resultCode != 0) return logged(kName, __LINE__, s.resultCode);
  slot = a.entries[row].slotId;
  return logged(kName, __LINE__, 0);
}

int logoutToken(int logoutAfter, int result) {
  static const char kName[] = "logoutToken";
  App& a = app();
  // The login survives only if the operation succeeded, the caller did not ask for a logout and
  // sessions are kept. Any non-zero result therefore logs out, whatever the configuration says.
  if (result == 0 && logoutAfter == 0 && a.config.keepSession) return kLogoutKept;
  auto getSlotCount = a.core.fn<getSlotCount_fn>("getSlotCount");
  auto logout = a.core.fn<logout_fn>("logout");
  // Whatever the core answers, nothing typed stays in memory after a logout.
  wipe(a.signSession.loginPin);
  for (auto& row : a.entries) wipe(row.pin);
  int count = 0, status = 0;
  if (!getSlotCount || getSlotCount(&count, &status) != 0) return logged(kName, __LINE__, kNoCoreFunction);
  if (status != 0) return logged(kName, __LINE__, status);
  if (count == 0) return logged(kName, __LINE__, kNoToken);
  // All slots are logged out, not just the one last used. A non-zero status is logged and the loop
  // goes on, while a non-zero return value stops it and leaves the later slots as they are.
  for (int slot = 0; slot < count; ++slot) {
    if (!logout) return logged(kName, __LINE__, kNoCoreFunction);
    // Reset for each slot, so that one slot's status is not read as the next one's.
    status = 0;
    int rc = logout(slot, &status);
    if (rc != 0) return logged(kName, __LINE__, rc);
    if (status != 0) {
      std::string where = locationTag(__LINE__, "tq_webmthod", kName);
      writeLog(status, kRecordInformation, resultMessage(status, &where));
    }
  }
  return 0;
}

}  // namespace webapi
