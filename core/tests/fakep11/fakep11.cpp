// A scriptable PKCS#11 module for what a real module cannot be made to show: vendor entries,
// chosen manufacturer strings, large slot IDs and injected failures. Test code only.
//
// FAKEP11_SCRIPT names a script file, read at C_Initialize (and SetConfigurationStatic); lines:
//   slot <id> <token 0|1> <manufacturer> <description>   (fields separated by '|' after "slot <id> <0|1>")
//   pin <slot id> <pin>                  user PIN of a token (default "1234")
//   object <handle> <class> <id hex>     an object present on every token
//   fail <function> <rv hex> [times]     the function answers rv (times: that many calls, else always)
//   attempts <n>                         C_GetLoginAttemptRemaining writes n
//   logs <hex>                           bytes C_FetchLastLogs hands out
//   setconfig <rv hex>                   result of SetConfigurationStatic
//   nowait                               the function list has no C_WaitForSlotEvent entry
//   events <path>                        C_WaitForSlotEvent takes "insert <slot id>" / "remove <slot id>"
//                                        lines appended to that file, one event a line, and blocks meanwhile
// FAKEP11_LOG names a file that receives one line per call.
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// Plays a PKCS#11 module whose answers come from a text script. C_GetFunctionList hands out one
// static table in which the modelled entries point to functions here and the rest answer "not
// supported". loadScript rebuilds slots, objects and failures; the modelled entries first look for
// an injected failure and then work on this shared state and the session table. One mutex guards
// it all, and callLog leaves the trace that a test can read back. C_Initialize has to succeed
// before slots can be listed or events taken.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Starts from the script but changes at run time: slot events flip token, and C_SetPIN replaces
// pin until the script is loaded again.
struct Slot {
  CK_SLOT_ID id;
  bool token = true;
  std::string manufacturer, description, pin = "1234";
};
struct Object {
  CK_OBJECT_HANDLE handle;
  CK_OBJECT_CLASS cls;
  std::string id;
};
// Login is recorded per session, though C_Login and C_Logout update all sessions of the slot
// together. results holds the handles of the current search that have not been fetched yet.
struct Session {
  CK_SLOT_ID slot;
  bool loggedIn = false;
  CK_USER_TYPE user = 0;
  bool finding = false;
  std::vector<CK_OBJECT_HANDLE> results;
};
// A positive times is counted down to 0; the entry then stays in the table without effect.
struct Fail {
  CK_RV rv;
  int times;  // -1: always
};

// A host's detached watching thread may still call in while the process runs its exit handlers. Under
// ThreadSanitizer the state is never destroyed, so that this shows as no race; elsewhere it is destroyed
// as usual, so that the leak checker sees a module unloaded by dlclose give back what it held.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FAKEP11_KEEP_STATE 1
#endif
#endif
#ifdef FAKEP11_KEEP_STATE
// The map types get aliases before they are used with this macro, because the comma in a template
// argument list would split the macro's arguments.
#define FAKEP11_STATE(type, name) type& name = *new type
#else
#define FAKEP11_STATE(type, name) type name
#endif
using FailTable = std::map<std::string, Fail>;
using SessionTable = std::map<CK_SESSION_HANDLE, Session>;
FAKEP11_STATE(std::recursive_mutex, mu);
bool initialized = false;
FAKEP11_STATE(std::vector<Slot>, slots);
FAKEP11_STATE(std::vector<Object>, objects);
FAKEP11_STATE(FailTable, fails);
FAKEP11_STATE(SessionTable, sessions);
// Starts at 1, so 0 is never a valid handle, and is not reset by C_Finalize, so a handle from
// before a restart is not given out again.
CK_SESSION_HANDLE nextSession = 1;
// Like logBytes and setConfigRv, this is not reset by loadScript: a script without the matching
// line keeps the earlier value.
int attempts = 3;
FAKEP11_STATE(std::string, logBytes);
CK_RV setConfigRv = CKR_OK;
FAKEP11_STATE(std::string, configText);
// Plain storage: the watching thread may still poll while the process runs its exit handlers.
char eventsPath[4096] = "";
bool noWaitEntry = false;
// Counts the non-empty lines of the events file already delivered. The file itself is never
// altered here, so lines must only be appended to it while a test runs.
size_t eventsTaken = 0;

// Opens, appends and closes for each line, so that a test reading the file sees every call that
// has been logged so far. Without FAKEP11_LOG nothing is recorded.
void callLog(const std::string& line) {
  const char* p = std::getenv("FAKEP11_LOG");
  if (!p) return;
  std::ofstream(p, std::ios::app) << line << "\n";
}

// Turns "616263" into "abc". A last odd digit is dropped, and a pair that does not start with a
// hex digit makes std::stoi throw.
std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Clears the tables first, so loading twice does not double the slots. A reload also undoes PIN
// changes and token events and renews the remaining counts of injected failures. Sessions are left
// alone. Callers hold mu.
void loadScript() {
  slots.clear();
  objects.clear();
  fails.clear();
  eventsPath[0] = 0;
  noWaitEntry = false;
  const char* p = std::getenv("FAKEP11_SCRIPT");
  if (!p) return;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::string kw;
    ls >> kw;
    if (kw == "slot") {
      Slot s;
      int tok = 1;
      ls >> s.id >> tok;
      s.token = tok != 0;
      std::string rest;
      std::getline(ls, rest);
      auto bar = rest.find('|');
      // rest still starts with the blank after the token flag. For " Acme|reader one" the bar is
      // at 5, so four characters from position 1 give "Acme" and the description is "reader one".
      // Further leading blanks are kept, which allows padded names. At least one character must
      // follow the flag, or substr throws.
      s.manufacturer = rest.substr(1, bar == std::string::npos ? std::string::npos : bar - 1);
      if (bar != std::string::npos) s.description = rest.substr(bar + 1);
      slots.push_back(s);
    } else if (kw == "pin") {
      // Applies to slots read so far, so a pin line has to come after the line of its slot.
      CK_SLOT_ID id;
      std::string pin;
      ls >> id >> pin;
      for (auto& s : slots)
        if (s.id == id) s.pin = pin;
    } else if (kw == "object") {
      Object o;
      std::string idhex;
      ls >> o.handle >> o.cls >> idhex;
      o.id = unhex(idhex);
      objects.push_back(o);
    } else if (kw == "fail") {
      std::string fn, rv;
      int times = -1;
      // If the line ends after the code, this extraction fails without touching times, and -1 for
      // "always" remains. A second line for the same function replaces the first.
      ls >> fn >> rv >> times;
      fails[fn] = Fail{std::stoul(rv, nullptr, 16), times};
    } else if (kw == "attempts") {
      ls >> attempts;
    } else if (kw == "logs") {
      std::string h;
      ls >> h;
      logBytes = unhex(h);
    } else if (kw == "nowait") {
      noWaitEntry = true;
    } else if (kw == "events") {
      std::string path;
      ls >> path;
      // A path longer than the array is cut to 4095 characters and still terminated.
      std::snprintf(eventsPath, sizeof eventsPath, "%s", path.c_str());
      // Each load that meets an events line starts over at the top of the file, so events already
      // in it are delivered again after a new C_Initialize.
      eventsTaken = 0;
    } else if (kw == "setconfig") {
      std::string rv;
      ls >> rv;
      setConfigRv = std::stoul(rv, nullptr, 16);
    }
  }
}

// An injected failure for this call, or CKR_OK.
CK_RV injected(const char* fn) {
  // Every match with a positive count uses up one, so "fail C_Login 5 1" affects a single call. A
  // scripted code of 0 has the same effect as no failure.
  auto it = fails.find(fn);
  if (it == fails.end() || it->second.times == 0) return CKR_OK;
  if (it->second.times > 0) --it->second.times;
  return it->second.rv;
}

// The pointer goes into the slots vector and is valid only until the next loadScript, so it must
// not be kept after mu is released.
Slot* findSlot(CK_SLOT_ID id) {
  for (auto& s : slots)
    if (s.id == id) return &s;
  return nullptr;
}

// PKCS#11 text fields have a fixed width, are filled with blanks and carry no terminator. Longer
// text is cut to n bytes.
void pad(unsigned char* dst, size_t n, const std::string& s) {
  std::memset(dst, ' ', n);
  std::memcpy(dst, s.data(), std::min(n, s.size()));
}

// Deliberately not wrapped in a block of its own: the lock has to live until the calling function
// returns. The failure check comes before any other work, so an injected call changes no module
// state apart from its count, and logs "<name> injected" in place of its usual line.
#define ENTER(name)                               \
  std::lock_guard<std::recursive_mutex> lock(mu); \
  if (CK_RV inj = injected(name)) {               \
    callLog(std::string(name) + " injected");     \
    return inj;                                   \
  }

// "Not supported" with the exact signature of each entry it stands in for.
template <typename Fn>
struct Unsupported;
template <typename... Args>
struct Unsupported<CK_RV (*)(Args...)> {
  static CK_RV call(Args...) { return CKR_FUNCTION_NOT_SUPPORTED; }
};

}  // namespace

extern "C" {

// The failure check uses the table loaded earlier, normally by C_GetFunctionList. The reload then
// happens only on a real start, so a second call reports the module as already initialised and
// leaves slots, PINs and sessions as they are.
static CK_RV fInitialize(void*) {
  ENTER("C_Initialize");
  callLog("C_Initialize");
  if (initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  loadScript();
  initialized = true;
  return CKR_OK;
}

// A non-null argument is read as a pointer to a slot ID, but only for the log: either form stops
// the whole module and drops the sessions of all slots.
static CK_RV fFinalize(void* reserved) {
  ENTER("C_Finalize");
  if (reserved)
    callLog("C_Finalize slot=" + std::to_string(*static_cast<CK_SLOT_ID*>(reserved)));
  else
    callLog("C_Finalize null");
  if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  initialized = false;
  sessions.clear();
  return CKR_OK;
}

static CK_RV fGetInfo(CK_INFO_PTR info) {
  ENTER("C_GetInfo");
  std::memset(info, 0, sizeof *info);
  info->cryptokiVersion = {2, 20};
  pad(info->manufacturerID, 32, "fake");
  pad(info->libraryDescription, 32, "fake module");
  return CKR_OK;
}

// A null list asks for the count alone. If the array is too small, the needed count is written
// before the error is returned, so the caller can allocate and try again. With present set, slots
// without a token are left out.
static CK_RV fGetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  ENTER("C_GetSlotList");
  if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  std::vector<CK_SLOT_ID> ids;
  for (auto& s : slots)
    if (!present || s.token) ids.push_back(s.id);
  if (list) {
    if (*count < ids.size()) {
      *count = ids.size();
      return CKR_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < ids.size(); ++i) list[i] = ids[i];
  }
  *count = ids.size();
  return CKR_OK;
}

static CK_RV fGetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
  ENTER("C_GetSlotInfo");
  Slot* s = findSlot(id);
  if (!s) return CKR_SLOT_ID_INVALID;
  std::memset(info, 0, sizeof *info);
  pad(info->slotDescription, 64, s->description);
  pad(info->manufacturerID, 32, s->manufacturer);
  info->flags = s->token ? CKF_TOKEN_PRESENT : 0;
  return CKR_OK;
}

// Label and serial number are built from the ID, so tokens can be told apart: slot 150 gets "fake
// token 150" and "SN150".
static CK_RV fGetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
  ENTER("C_GetTokenInfo");
  Slot* s = findSlot(id);
  if (!s) return CKR_SLOT_ID_INVALID;
  if (!s->token) return CKR_TOKEN_NOT_PRESENT;
  std::memset(info, 0, sizeof *info);
  pad(info->label, 32, "fake token " + std::to_string(id));
  pad(info->manufacturerID, 32, s->manufacturer);
  pad(info->model, 16, "fake model");
  pad(info->serialNumber, 16, "SN" + std::to_string(id));
  info->flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
  return CKR_OK;
}

static CK_RV fOpenSession(CK_SLOT_ID id, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE_PTR out) {
  ENTER("C_OpenSession");
  Slot* s = findSlot(id);
  if (!s) return CKR_SLOT_ID_INVALID;
  Session ses;
  ses.slot = id;
  sessions[nextSession] = ses;
  *out = nextSession++;
  callLog("C_OpenSession slot=" + std::to_string(id) + " -> " + std::to_string(*out));
  return CKR_OK;
}

static CK_RV fCloseSession(CK_SESSION_HANDLE h) {
  ENTER("C_CloseSession");
  callLog("C_CloseSession " + std::to_string(h));
  // erase returns how many entries it removed, so an unknown or already closed handle yields the
  // error.
  return sessions.erase(h) ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

static CK_RV fCloseAllSessions(CK_SLOT_ID id) {
  ENTER("C_CloseAllSessions");
  callLog("C_CloseAllSessions slot=" + std::to_string(id));
  // Continues from the iterator erase returns, as the erased one is no longer valid.
  for (auto it = sessions.begin(); it != sessions.end();)
    it = it->second.slot == id ? sessions.erase(it) : std::next(it);
  return CKR_OK;
}

// Sessions are reported as read-write whatever flags they were opened with; only the login and its
// user type change the state.
static CK_RV fGetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
  ENTER("C_GetSessionInfo");
  auto it = sessions.find(h);
  if (it == sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  info->slotID = it->second.slot;
  info->flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
  info->state = it->second.loggedIn
                    ? (it->second.user == CKU_SO ? CKS_RW_SO_FUNCTIONS : CKS_RW_USER_FUNCTIONS)
                    : CKS_RW_PUBLIC_SESSION;
  info->ulDeviceError = 0;
  return CKR_OK;
}

// A null PIN stands for entry on the device itself and skips the comparison. The check for an
// existing login comes first, so a logged-in session gets CKR_USER_ALREADY_LOGGED_IN even with a
// wrong PIN.
static CK_RV fLogin(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  ENTER("C_Login");
  auto it = sessions.find(h);
  if (it == sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  callLog("C_Login " + std::string(pin ? "pin" : "null"));
  if (it->second.loggedIn) return CKR_USER_ALREADY_LOGGED_IN;
  Slot* s = findSlot(it->second.slot);
  if (pin && std::string(reinterpret_cast<char*>(pin), len) != s->pin) return CKR_PIN_INCORRECT;
  // PKCS#11 shares the login between an application's sessions on a token, so every session of
  // this slot is marked, not just the one passed in.
  for (auto& kv : sessions)
    if (kv.second.slot == s->id) {
      kv.second.loggedIn = true;
      kv.second.user = user;
    }
  return CKR_OK;
}

static CK_RV fLogout(CK_SESSION_HANDLE h) {
  ENTER("C_Logout");
  auto it = sessions.find(h);
  if (it == sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  if (!it->second.loggedIn) return CKR_USER_NOT_LOGGED_IN;
  // Undoes what fLogin did, again for all sessions of the slot. user keeps its value but is not
  // read while loggedIn is false.
  for (auto& kv : sessions)
    if (kv.second.slot == it->second.slot) kv.second.loggedIn = false;
  return CKR_OK;
}

static CK_RV fSetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                     CK_ULONG newLen) {
  ENTER("C_SetPIN");
  auto it = sessions.find(h);
  if (it == sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  Slot* s = findSlot(it->second.slot);
  // Only the old PIN is checked; the session need not be logged in. The new PIN is held in memory
  // and lasts until the next script load.
  if (std::string(reinterpret_cast<char*>(oldPin), oldLen) != s->pin) return CKR_PIN_INCORRECT;
  s->pin.assign(reinterpret_cast<char*>(newPin), newLen);
  return CKR_OK;
}

// Collects all matches at once, so the later fetches only hand out this list. A second call before
// C_FindObjectsFinal is refused and leaves the running search intact.
static CK_RV fFindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n) {
  ENTER("C_FindObjectsInit");
  auto it = sessions.find(h);
  if (it == sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  callLog("C_FindObjectsInit");
  if (it->second.finding) return CKR_OPERATION_ACTIVE;
  it->second.finding = true;
  it->second.results.clear();
  for (const auto& o : objects) {
    bool match = true;
    // Only class and ID are compared and both must fit. Other attributes are ignored, so an empty
    // template, or one with just a label, matches every object.
    for (CK_ULONG i = 0; i < n; ++i) {
      if (tmpl[i].type == CKA_CLASS) match &= *static_cast<CK_OBJECT_CLASS*>(tmpl[i].pValue) == o.cls;
      if (tmpl[i].type == CKA_ID)
        match &= std::string(static_cast<char*>(tmpl[i].pValue), tmpl[i].ulValueLen) == o.id;
    }
    if (match) it->second.results.push_back(o.handle);
  }
  return CKR_OK;
}

static CK_RV fFindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR got) {
  ENTER("C_FindObjects");
  auto it = sessions.find(h);
  if (it == sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  if (!it->second.finding) return CKR_OPERATION_NOT_INITIALIZED;
  auto& r = it->second.results;
  *got = 0;
  // Takes handles from the front and removes them, so the next call goes on from there. With three
  // matches and max 2 the calls yield 2, 1 and then 0, which tells the caller that the search is
  // done.
  while (*got < max && !r.empty()) {
    out[(*got)++] = r.front();
    r.erase(r.begin());
  }
  return CKR_OK;
}

static CK_RV fFindObjectsFinal(CK_SESSION_HANDLE h) {
  ENTER("C_FindObjectsFinal");
  auto it = sessions.find(h);
  if (it == sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  callLog("C_FindObjectsFinal");
  if (!it->second.finding) return CKR_OPERATION_NOT_INITIALIZED;
  // Handles not fetched may stay in results; the next C_FindObjectsInit clears them.
  it->second.finding = false;
  return CKR_OK;
}

// Takes the next scripted event; the module lock is not held while waiting, as a real module's is not.
static CK_RV fWaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, void*) {
  {
    // These checks are made once per call, so the log gets one line however long the wait lasts.
    // Without an events file the function is reported as unsupported.
    std::lock_guard<std::recursive_mutex> lock(mu);
    callLog("C_WaitForSlotEvent");
    if (CK_RV inj = injected("C_WaitForSlotEvent")) return inj;
    if (!eventsPath[0]) return CKR_FUNCTION_NOT_SUPPORTED;
  }
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> lock(mu);
      // Checked on every round, so that a C_Finalize from another thread ends a blocked wait at
      // the next poll.
      if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
      // The file is read from the start each time, and eventsTaken marks the first line not yet
      // delivered. With two lines and one taken, the second is returned at once.
      std::ifstream in(eventsPath);
      std::vector<std::string> lines;
      for (std::string l; std::getline(in, l);)
        if (!l.empty()) lines.push_back(l);
      if (lines.size() > eventsTaken) {
        std::istringstream ls(lines[eventsTaken++]);
        std::string what;
        CK_SLOT_ID id = 0;
        ls >> what >> id;
        // Any word other than "insert" takes the token out. An ID without a slot changes nothing
        // but is still reported to the caller.
        if (Slot* s = findSlot(id)) s->token = what == "insert";
        *slot = id;
        callLog("event " + what + " " + std::to_string(id));
        return CKR_OK;
      }
      // Reached only when no event is pending, so a non-blocking call still picks up one that is
      // already there.
      if (flags & CKF_DONT_BLOCK) return CKR_NO_EVENT;
    }
    // Sleeps after the block has released the lock; holding it here would stop all other entries,
    // including the C_Finalize that ends the wait.
    usleep(5000);
  }
}

}  // extern "C"

namespace {

CK_FUNCTION_LIST makeList() {
  CK_FUNCTION_LIST l;
  std::memset(&l, 0, sizeof l);
  l.version = {2, 20};
  // Every entry this double does not model answers "not supported".
  l.C_Initialize = &Unsupported<decltype(l.C_Initialize)>::call;
  l.C_Finalize = &Unsupported<decltype(l.C_Finalize)>::call;
  l.C_GetInfo = &Unsupported<decltype(l.C_GetInfo)>::call;
  l.C_GetFunctionList = &Unsupported<decltype(l.C_GetFunctionList)>::call;
  l.C_GetSlotList = &Unsupported<decltype(l.C_GetSlotList)>::call;
  l.C_GetSlotInfo = &Unsupported<decltype(l.C_GetSlotInfo)>::call;
  l.C_GetTokenInfo = &Unsupported<decltype(l.C_GetTokenInfo)>::call;
  l.C_GetMechanismList = &Unsupported<decltype(l.C_GetMechanismList)>::call;
  l.C_GetMechanismInfo = &Unsupported<decltype(l.C_GetMechanismInfo)>::call;
  l.C_InitToken = &Unsupported<decltype(l.C_InitToken)>::call;
  l.C_InitPIN = &Unsupported<decltype(l.C_InitPIN)>::call;
  l.C_SetPIN = &Unsupported<decltype(l.C_SetPIN)>::call;
  l.C_OpenSession = &Unsupported<decltype(l.C_OpenSession)>::call;
  l.C_CloseSession = &Unsupported<decltype(l.C_CloseSession)>::call;
  l.C_CloseAllSessions = &Unsupported<decltype(l.C_CloseAllSessions)>::call;
  l.C_GetSessionInfo = &Unsupported<decltype(l.C_GetSessionInfo)>::call;
  l.C_GetOperationState = &Unsupported<decltype(l.C_GetOperationState)>::call;
  l.C_SetOperationState = &Unsupported<decltype(l.C_SetOperationState)>::call;
  l.C_Login = &Unsupported<decltype(l.C_Login)>::call;
  l.C_Logout = &Unsupported<decltype(l.C_Logout)>::call;
  l.C_CreateObject = &Unsupported<decltype(l.C_CreateObject)>::call;
  l.C_CopyObject = &Unsupported<decltype(l.C_CopyObject)>::call;
  l.C_DestroyObject = &Unsupported<decltype(l.C_DestroyObject)>::call;
  l.C_GetObjectSize = &Unsupported<decltype(l.C_GetObjectSize)>::call;
  l.C_GetAttributeValue = &Unsupported<decltype(l.C_GetAttributeValue)>::call;
  l.C_SetAttributeValue = &Unsupported<decltype(l.C_SetAttributeValue)>::call;
  l.C_FindObjectsInit = &Unsupported<decltype(l.C_FindObjectsInit)>::call;
  l.C_FindObjects = &Unsupported<decltype(l.C_FindObjects)>::call;
  l.C_FindObjectsFinal = &Unsupported<decltype(l.C_FindObjectsFinal)>::call;
  l.C_EncryptInit = &Unsupported<decltype(l.C_EncryptInit)>::call;
  l.C_Encrypt = &Unsupported<decltype(l.C_Encrypt)>::call;
  l.C_EncryptUpdate = &Unsupported<decltype(l.C_EncryptUpdate)>::call;
  l.C_EncryptFinal = &Unsupported<decltype(l.C_EncryptFinal)>::call;
  l.C_DecryptInit = &Unsupported<decltype(l.C_DecryptInit)>::call;
  l.C_Decrypt = &Unsupported<decltype(l.C_Decrypt)>::call;
  l.C_DecryptUpdate = &Unsupported<decltype(l.C_DecryptUpdate)>::call;
  l.C_DecryptFinal = &Unsupported<decltype(l.C_DecryptFinal)>::call;
  l.C_DigestInit = &Unsupported<decltype(l.C_DigestInit)>::call;
  l.C_Digest = &Unsupported<decltype(l.C_Digest)>::call;
  l.C_DigestUpdate = &Unsupported<decltype(l.C_DigestUpdate)>::call;
  l.C_DigestKey = &Unsupported<decltype(l.C_DigestKey)>::call;
  l.C_DigestFinal = &Unsupported<decltype(l.C_DigestFinal)>::call;
  l.C_SignInit = &Unsupported<decltype(l.C_SignInit)>::call;
  l.C_Sign = &Unsupported<decltype(l.C_Sign)>::call;
  l.C_SignUpdate = &Unsupported<decltype(l.C_SignUpdate)>::call;
  l.C_SignFinal = &Unsupported<decltype(l.C_SignFinal)>::call;
  l.C_SignRecoverInit = &Unsupported<decltype(l.C_SignRecoverInit)>::call;
  l.C_SignRecover = &Unsupported<decltype(l.C_SignRecover)>::call;
  l.C_VerifyInit = &Unsupported<decltype(l.C_VerifyInit)>::call;
  l.C_Verify = &Unsupported<decltype(l.C_Verify)>::call;
  l.C_VerifyUpdate = &Unsupported<decltype(l.C_VerifyUpdate)>::call;
  l.C_VerifyFinal = &Unsupported<decltype(l.C_VerifyFinal)>::call;
  l.C_VerifyRecoverInit = &Unsupported<decltype(l.C_VerifyRecoverInit)>::call;
  l.C_VerifyRecover = &Unsupported<decltype(l.C_VerifyRecover)>::call;
  l.C_DigestEncryptUpdate = &Unsupported<decltype(l.C_DigestEncryptUpdate)>::call;
  l.C_DecryptDigestUpdate = &Unsupported<decltype(l.C_DecryptDigestUpdate)>::call;
  l.C_SignEncryptUpdate = &Unsupported<decltype(l.C_SignEncryptUpdate)>::call;
  l.C_DecryptVerifyUpdate = &Unsupported<decltype(l.C_DecryptVerifyUpdate)>::call;
  l.C_GenerateKey = &Unsupported<decltype(l.C_GenerateKey)>::call;
  l.C_GenerateKeyPair = &Unsupported<decltype(l.C_GenerateKeyPair)>::call;
  l.C_WrapKey = &Unsupported<decltype(l.C_WrapKey)>::call;
  l.C_UnwrapKey = &Unsupported<decltype(l.C_UnwrapKey)>::call;
  l.C_DeriveKey = &Unsupported<decltype(l.C_DeriveKey)>::call;
  l.C_SeedRandom = &Unsupported<decltype(l.C_SeedRandom)>::call;
  l.C_GenerateRandom = &Unsupported<decltype(l.C_GenerateRandom)>::call;
  l.C_GetFunctionStatus = &Unsupported<decltype(l.C_GetFunctionStatus)>::call;
  l.C_CancelFunction = &Unsupported<decltype(l.C_CancelFunction)>::call;
  l.C_WaitForSlotEvent = &Unsupported<decltype(l.C_WaitForSlotEvent)>::call;
  l.C_Initialize = fInitialize;
  l.C_Finalize = fFinalize;
  l.C_GetInfo = fGetInfo;
  l.C_GetSlotList = fGetSlotList;
  l.C_GetSlotInfo = fGetSlotInfo;
  l.C_GetTokenInfo = fGetTokenInfo;
  l.C_OpenSession = fOpenSession;
  l.C_CloseSession = fCloseSession;
  l.C_CloseAllSessions = fCloseAllSessions;
  l.C_GetSessionInfo = fGetSessionInfo;
  l.C_Login = fLogin;
  l.C_Logout = fLogout;
  l.C_SetPIN = fSetPIN;
  l.C_FindObjectsInit = fFindObjectsInit;
  l.C_FindObjects = fFindObjects;
  l.C_FindObjectsFinal = fFindObjectsFinal;
  l.C_WaitForSlotEvent = fWaitForSlotEvent;
  return l;
}

// All callers share this one table, so a change to an entry is visible through pointers handed out
// earlier.
CK_FUNCTION_LIST functionList = makeList();

}  // namespace

FAKE_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR out) {
  std::lock_guard<std::recursive_mutex> lock(mu);
  callLog("C_GetFunctionList");
  // Loading here lets the script affect what happens before C_Initialize, such as its failure or
  // the missing wait entry. A running module is not reloaded, so binding it again keeps its PINs
  // and token states.
  if (!initialized) loadScript();
  if (CK_RV inj = injected("C_GetFunctionList")) return inj;
  // Set on every call in both directions, so a script without nowait brings the entry back after
  // one that had it.
  functionList.C_WaitForSlotEvent = noWaitEntry ? nullptr : makeList().C_WaitForSlotEvent;
  *out = &functionList;
  return CKR_OK;
}

// Reloads even when the module is running, unlike C_GetFunctionList, because the result to return
// comes from the script. A null text fails regardless of what the script says.
FAKE_EXPORT int SetConfigurationStatic(const char* text) {
  std::lock_guard<std::recursive_mutex> lock(mu);
  loadScript();
  callLog(std::string("SetConfigurationStatic ") + (text ? text : "(null)"));
  if (!text) return CKR_GENERAL_ERROR;
  configText = text;
  return static_cast<int>(setConfigRv);
}

#ifdef FAKEP11_NULL_ATTEMPT_ENTRY
// Exported, but with a null address: the library must not call through it.
asm(".globl C_GetLoginAttemptRemaining\n.set C_GetLoginAttemptRemaining, 0\n");
#else
// Logs before the failure check, so an injected call shows up with its arguments. remaining is
// written only on success.
FAKE_EXPORT CK_RV C_GetLoginAttemptRemaining(int a1, int a2, int* remaining) {
  std::lock_guard<std::recursive_mutex> lock(mu);
  callLog("C_GetLoginAttemptRemaining " + std::to_string(a1) + " " + std::to_string(a2));
  if (CK_RV inj = injected("C_GetLoginAttemptRemaining")) return inj;
  *remaining = attempts;
  return CKR_OK;
}
#endif

// A null buffer asks for the size. Otherwise the raw bytes are copied without a terminator, and
// length goes from capacity to bytes written. On a buffer that is too small neither is touched.
FAKE_EXPORT CK_RV C_FetchLastLogs(int a1, int a2, int a3, char* buffer, int* length) {
  std::lock_guard<std::recursive_mutex> lock(mu);
  callLog("C_FetchLastLogs " + std::to_string(a1) + " " + std::to_string(a2) + " " + std::to_string(a3));
  if (CK_RV inj = injected("C_FetchLastLogs")) return inj;
  if (buffer) {
    if (*length < static_cast<int>(logBytes.size())) return CKR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, logBytes.data(), logBytes.size());
  }
  *length = static_cast<int>(logBytes.size());
  return CKR_OK;
}
