// A small scriptable PKCS#11 module for the junction's tests. Each copy of the file reads its own script
// beside it ("<file without extension>.script"), so two copies in one process behave differently, and
// appends one line per call to "<file without extension>.calls". Test code only.
//
// Script lines:
//   slot <id> <token 0|1> [absent]   a slot; "absent": C_GetSlotInfo answers CKR_TOKEN_NOT_PRESENT
//   rv <function> <hex>              the function answers this code (C_GetFunctionList included)
//   object <handle>                  an object every search finds
//   events <path>                    C_WaitForSlotEvent takes "insert <slot id>" lines appended to that file
//   forward <path>                   C_GetFunctionList hands out the function list of the module at path
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// C linkage and default visibility let dlsym find the function by its plain name, even in a build
// that hides symbols.
#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// absentInfo changes only C_GetSlotInfo. The slot list and C_GetTokenInfo go by token, so a slot
// can be listed with a token and still be reported as absent.
struct Slot {
  CK_SLOT_ID id;
  bool token;
  bool absentInfo;
};

// Plain storage: a waiting thread may still poll while the process exits.
Slot slots[32];
// Functions loop up to this count without taking mu, so loadScript stores it after the slots are
// filled.
std::atomic<int> slotCount{0};
// An empty path means that the script gave none. loadScript sets the paths but does not clear
// them, so they last through a finalize and a new initialize.
char eventsPath[1024] = "";
char forwardPath[1024] = "";
// Events already handed out. Neither C_Finalize nor loadScript resets it, so after a restart the
// wait goes on with the next line and does not repeat old ones.
std::atomic<int> eventsTaken{0};
std::atomic<bool> initialized{false};

// Guards the three tables below. It is not recursive: answer() and loadScript() lock it
// themselves, so a function must run ENTER before it takes the lock.
std::mutex mu;
std::map<std::string, CK_RV>* answers = new std::map<std::string, CK_RV>;
std::vector<CK_OBJECT_HANDLE>* objects = new std::vector<CK_OBJECT_HANDLE>;
std::map<CK_SESSION_HANDLE, CK_SLOT_ID>* sessions = new std::map<CK_SESSION_HANDLE, CK_SLOT_ID>;
// Each loaded copy counts from 1 by itself, so two modules hand out equal handles, which the
// session tests depend on.
CK_SESSION_HANDLE nextSession = 1;
// Set at the first slot-event wait: from then on a waiting thread may use the tables until the process
// ends, so they are never freed.
std::atomic<bool> waitedOn{false};

// A copy that is unloaded (a host refused it after its C_GetFunctionList) frees its tables.
__attribute__((destructor)) void releaseTables() {
  if (waitedOn) return;
  delete answers;
  delete objects;
  delete sessions;
}
// Position of the search in objects. All sessions share it, so searches cannot be interleaved.
size_t found = 0;

// Asks the loader which file holds this very function, which tells the copies apart. For
// "dir/a.so" the result is "dir/a".
std::string base() {
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&base), &info);
  std::string p = info.dli_fname ? info.dli_fname : "";
  size_t dot = p.rfind('.');
  return dot == std::string::npos ? p : p.substr(0, dot);
}

// The stream is opened and closed on each call, so the line is in the file by the time a test
// reads it.
void calls(const std::string& line) { std::ofstream(base() + ".calls", std::ios::app) << line << "\n"; }

// Replaces answers, objects and slots by what the script says now; open sessions are left alone.
// The caller must not hold mu.
void loadScript() {
  std::lock_guard<std::mutex> g(mu);
  answers->clear();
  objects->clear();
  int n = 0;
  std::ifstream in(base() + ".script");
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::string kw;
    ls >> kw;
    // A slot line beyond the 32nd matches no other branch and is skipped, like any unknown word.
    if (kw == "slot" && n < 32) {
      // These defaults hold for fields the line leaves out: "slot 4" is a slot with a token and
      // normal slot info.
      Slot s{0, true, false};
      int tok = 1;
      std::string flag;
      ls >> s.id >> tok >> flag;
      s.token = tok != 0;
      s.absentInfo = flag == "absent";
      slots[n++] = s;
    } else if (kw == "rv") {
      std::string fn, rv;
      ls >> fn >> rv;
      (*answers)[fn] = std::stoul(rv, nullptr, 16);
    } else if (kw == "object") {
      CK_OBJECT_HANDLE h;
      ls >> h;
      objects->push_back(h);
    } else if (kw == "events") {
      std::string path;
      ls >> path;
      std::snprintf(eventsPath, sizeof eventsPath, "%s", path.c_str());
    } else if (kw == "forward") {
      std::string path;
      ls >> path;
      std::snprintf(forwardPath, sizeof forwardPath, "%s", path.c_str());
    }
  }
  slotCount = n;
}

// CKR_OK is zero, so a function without an rv line, or with "rv <function> 0", counts as
// unscripted in ENTER.
CK_RV answer(const char* fn) {
  std::lock_guard<std::mutex> g(mu);
  auto it = answers->find(fn);
  return it == answers->end() ? CKR_OK : it->second;
}

// Returns from the function that uses it. The call is logged even when its answer is scripted, but
// none of its work is done and its output arguments stay untouched.
#define ENTER(fn) \
  calls(fn);      \
  if (CK_RV scripted = answer(fn)) return scripted;

// Fills a fixed-width field with no terminator: "stub model" in 16 bytes is ten characters and six
// blanks. Longer text is cut.
void pad(unsigned char* dst, size_t n, const std::string& s) {
  std::memset(dst, ' ', n);
  std::memcpy(dst, s.data(), std::min(n, s.size()));
}

// If a script repeats an id, the first such slot wins.
const Slot* findSlot(CK_SLOT_ID id) {
  for (int i = 0; i < slotCount; ++i)
    if (slots[i].id == id) return &slots[i];
  return nullptr;
}

template <typename Fn>
struct Unsupported;
// Takes the parameter types from the function pointer type, so call() has exactly the signature of
// the list member it is stored in.
template <typename... Args>
struct Unsupported<CK_RV (*)(Args...)> {
  static CK_RV call(Args...) { return CKR_FUNCTION_NOT_SUPPORTED; }
};

// ENTER uses the answers loaded by C_GetFunctionList; the script is then read again, so edits made
// since that call take effect. A scripted error leaves the module uninitialized.
CK_RV sInitialize(void*) {
  ENTER("C_Initialize");
  if (initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  loadScript();
  initialized = true;
  return CKR_OK;
}

CK_RV sFinalize(void*) {
  ENTER("C_Finalize");
  if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // Cleared before the lock is taken; a thread blocked in C_WaitForSlotEvent sees it on its next
  // round and returns.
  initialized = false;
  std::lock_guard<std::mutex> g(mu);
  sessions->clear();
  nextSession = 1;
  return CKR_OK;
}

CK_RV sGetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  ENTER("C_GetSlotList");
  if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  std::vector<CK_SLOT_ID> ids;
  for (int i = 0; i < slotCount; ++i)
    if (!present || slots[i].token) ids.push_back(slots[i].id);
  // A null list only asks for the count. A short buffer gets the needed count and no ids.
  if (list && *count < ids.size()) {
    *count = ids.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  for (size_t i = 0; list && i < ids.size(); ++i) list[i] = ids[i];
  *count = ids.size();
  return CKR_OK;
}

CK_RV sGetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
  ENTER("C_GetSlotInfo");
  const Slot* s = findSlot(id);
  if (!s) return CKR_SLOT_ID_INVALID;
  if (s->absentInfo) return CKR_TOKEN_NOT_PRESENT;
  std::memset(info, 0, sizeof *info);
  pad(info->slotDescription, 64, "stub slot " + std::to_string(id));
  pad(info->manufacturerID, 32, "stub");
  info->flags = s->token ? CKF_TOKEN_PRESENT : 0;
  return CKR_OK;
}

CK_RV sGetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
  ENTER("C_GetTokenInfo");
  // A second line besides ENTER's, with the id, so a test can tell which real slot was reached.
  calls("C_GetTokenInfo slot=" + std::to_string(id));
  const Slot* s = findSlot(id);
  if (!s) return CKR_SLOT_ID_INVALID;
  if (!s->token) return CKR_TOKEN_NOT_PRESENT;
  std::memset(info, 0, sizeof *info);
  pad(info->label, 32, "stub token " + std::to_string(id));
  pad(info->manufacturerID, 32, "stub");
  pad(info->model, 16, "stub model");
  pad(info->serialNumber, 16, "S" + std::to_string(id));
  info->flags = CKF_TOKEN_INITIALIZED | CKF_RNG;
  return CKR_OK;
}

CK_RV sGetMechanismList(CK_SLOT_ID, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  ENTER("C_GetMechanismList");
  const CK_MECHANISM_TYPE mechs[] = {CKM_RSA_PKCS, CKM_SHA256, 0x80001234UL};
  if (list) std::memcpy(list, mechs, sizeof mechs);
  *count = 3;
  return CKR_OK;
}

CK_RV sGetMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE, CK_MECHANISM_INFO_PTR info) {
  ENTER("C_GetMechanismInfo");
  info->ulMinKeySize = 1024;
  info->ulMaxKeySize = 4096;
  info->flags = CKF_SIGN | CKF_VERIFY;
  return CKR_OK;
}

CK_RV sInitToken(CK_SLOT_ID id, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) {
  ENTER("C_InitToken");
  calls("C_InitToken slot=" + std::to_string(id));
  return CKR_OK;
}

CK_RV sOpenSession(CK_SLOT_ID id, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE_PTR out) {
  ENTER("C_OpenSession");
  if (!findSlot(id)) return CKR_SLOT_ID_INVALID;
  // Locked only now, since ENTER has already taken and released mu. calls() takes no lock, so it
  // may run inside.
  std::lock_guard<std::mutex> g(mu);
  *out = nextSession++;
  (*sessions)[*out] = id;
  calls("opened " + std::to_string(*out) + " slot=" + std::to_string(id));
  return CKR_OK;
}

CK_RV sCloseSession(CK_SESSION_HANDLE h) {
  ENTER("C_CloseSession");
  calls("C_CloseSession " + std::to_string(h));
  std::lock_guard<std::mutex> g(mu);
  // erase returns how many entries went, so a handle that is unknown or already closed gives 0 and
  // the error.
  return sessions->erase(h) ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

CK_RV sCloseAllSessions(CK_SLOT_ID id) {
  ENTER("C_CloseAllSessions");
  std::lock_guard<std::mutex> g(mu);
  for (auto it = sessions->begin(); it != sessions->end();)
    it = it->second == id ? sessions->erase(it) : std::next(it);
  return CKR_OK;
}

CK_RV sGetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
  ENTER("C_GetSessionInfo");
  std::lock_guard<std::mutex> g(mu);
  auto it = sessions->find(h);
  if (it == sessions->end()) return CKR_SESSION_HANDLE_INVALID;
  info->slotID = it->second;
  // The flags given to C_OpenSession are not kept, so every session reports itself as read/write.
  info->state = CKS_RW_PUBLIC_SESSION;
  info->flags = CKF_RW_SESSION | CKF_SERIAL_SESSION;
  info->ulDeviceError = 0;
  return CKR_OK;
}

// The handle is logged but not looked up, here and in C_Sign, so a call passed on with a wrong
// handle shows in the calls file and not as an error.
CK_RV sLogin(CK_SESSION_HANDLE h, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG) {
  ENTER("C_Login");
  calls("C_Login " + std::to_string(h));
  return CKR_OK;
}

CK_RV sSign(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR sig, CK_ULONG_PTR len) {
  ENTER("C_Sign");
  calls("C_Sign " + std::to_string(h));
  if (sig) std::memcpy(sig, "SIGN", 4);
  *len = 4;
  return CKR_OK;
}

CK_RV sGetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n) {
  calls("C_GetAttributeValue " + std::to_string(h));
  // Does not use ENTER, because the lengths must be filled in before a scripted error is returned:
  // a caller then sees both the code and the attributes marked unavailable.
  for (CK_ULONG i = 0; i < n; ++i) tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
  return answer("C_GetAttributeValue");
}

// The template is ignored, so each search finds all the script's objects.
CK_RV sFindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
  ENTER("C_FindObjectsInit");
  found = 0;
  return CKR_OK;
}

CK_RV sFindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR got) {
  ENTER("C_FindObjects");
  // Hands out the objects in portions: with three objects and max 2, successive calls give 2, 1
  // and 0, and the 0 ends the search.
  std::lock_guard<std::mutex> g(mu);
  *got = 0;
  while (*got < max && found < objects->size()) out[(*got)++] = (*objects)[found++];
  return CKR_OK;
}

CK_RV sFindObjectsFinal(CK_SESSION_HANDLE) {
  ENTER("C_FindObjectsFinal");
  return CKR_OK;
}

// Takes the next "insert <id>" line of the events file; blocks (polling) meanwhile.
CK_RV sWaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, void*) {
  // Set before ENTER, so the tables are kept even if the answer is scripted.
  waitedOn = true;
  ENTER("C_WaitForSlotEvent");
  if (!eventsPath[0]) return CKR_FUNCTION_NOT_SUPPORTED;
  for (;;) {
    if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    {
      // The lock ends with this block, before the sleep, so C_Finalize and other calls can get in.
      // It also keeps two waiting threads from taking the same event.
      std::lock_guard<std::mutex> g(mu);
      // Opened anew each round to see lines appended since the last one.
      std::ifstream in(eventsPath);
      int index = 0;
      for (std::string l; std::getline(in, l);) {
        if (l.empty()) continue;
        // Only lines that are not empty count. With two events taken, indexes 0 and 1 are passed
        // over and the third line is used.
        if (index++ < eventsTaken) continue;
        ++eventsTaken;
        *slot = std::stoul(l.substr(l.find(' ') + 1));
        return CKR_OK;
      }
    }
    if (flags & CKF_DONT_BLOCK) return CKR_NO_EVENT;
    usleep(2000);
  }
}

// Every member first gets a stub answering CKR_FUNCTION_NOT_SUPPORTED or, further down, a real
// function, so none is left null for a caller to run into. A newly written function must be
// assigned here and its UNSUPPORTED line dropped.
CK_FUNCTION_LIST makeList() {
  CK_FUNCTION_LIST l;
  std::memset(&l, 0, sizeof l);
  l.version = {2, 20};
// decltype yields the member's pointer type, which picks the matching Unsupported specialization.
#define UNSUPPORTED(e) l.e = &Unsupported<decltype(l.e)>::call
  UNSUPPORTED(C_GetInfo);
  UNSUPPORTED(C_InitPIN);
  UNSUPPORTED(C_SetPIN);
  UNSUPPORTED(C_GetOperationState);
  UNSUPPORTED(C_SetOperationState);
  UNSUPPORTED(C_Logout);
  UNSUPPORTED(C_CreateObject);
  UNSUPPORTED(C_CopyObject);
  UNSUPPORTED(C_DestroyObject);
  UNSUPPORTED(C_GetObjectSize);
  UNSUPPORTED(C_SetAttributeValue);
  UNSUPPORTED(C_EncryptInit);
  UNSUPPORTED(C_Encrypt);
  UNSUPPORTED(C_EncryptUpdate);
  UNSUPPORTED(C_EncryptFinal);
  UNSUPPORTED(C_DecryptInit);
  UNSUPPORTED(C_Decrypt);
  UNSUPPORTED(C_DecryptUpdate);
  UNSUPPORTED(C_DecryptFinal);
  UNSUPPORTED(C_DigestInit);
  UNSUPPORTED(C_Digest);
  UNSUPPORTED(C_DigestUpdate);
  UNSUPPORTED(C_DigestKey);
  UNSUPPORTED(C_DigestFinal);
  UNSUPPORTED(C_SignInit);
  UNSUPPORTED(C_SignUpdate);
  UNSUPPORTED(C_SignFinal);
  UNSUPPORTED(C_SignRecoverInit);
  UNSUPPORTED(C_SignRecover);
  UNSUPPORTED(C_VerifyInit);
  UNSUPPORTED(C_Verify);
  UNSUPPORTED(C_VerifyUpdate);
  UNSUPPORTED(C_VerifyFinal);
  UNSUPPORTED(C_VerifyRecoverInit);
  UNSUPPORTED(C_VerifyRecover);
  UNSUPPORTED(C_DigestEncryptUpdate);
  UNSUPPORTED(C_DecryptDigestUpdate);
  UNSUPPORTED(C_SignEncryptUpdate);
  UNSUPPORTED(C_DecryptVerifyUpdate);
  UNSUPPORTED(C_GenerateKey);
  UNSUPPORTED(C_GenerateKeyPair);
  UNSUPPORTED(C_WrapKey);
  UNSUPPORTED(C_UnwrapKey);
  UNSUPPORTED(C_DeriveKey);
  UNSUPPORTED(C_SeedRandom);
  UNSUPPORTED(C_GenerateRandom);
  UNSUPPORTED(C_GetFunctionStatus);
  UNSUPPORTED(C_CancelFunction);
#undef UNSUPPORTED
  l.C_Initialize = sInitialize;
  l.C_Finalize = sFinalize;
  l.C_GetSlotList = sGetSlotList;
  l.C_GetSlotInfo = sGetSlotInfo;
  l.C_GetTokenInfo = sGetTokenInfo;
  l.C_GetMechanismList = sGetMechanismList;
  l.C_GetMechanismInfo = sGetMechanismInfo;
  l.C_InitToken = sInitToken;
  l.C_OpenSession = sOpenSession;
  l.C_CloseSession = sCloseSession;
  l.C_CloseAllSessions = sCloseAllSessions;
  l.C_GetSessionInfo = sGetSessionInfo;
  l.C_Login = sLogin;
  l.C_Sign = sSign;
  l.C_GetAttributeValue = sGetAttributeValue;
  l.C_FindObjectsInit = sFindObjectsInit;
  l.C_FindObjects = sFindObjects;
  l.C_FindObjectsFinal = sFindObjectsFinal;
  l.C_WaitForSlotEvent = sWaitForSlotEvent;
  return l;
}

// Built while the library loads, so it is ready before C_GetFunctionList can be called. Callers
// get its address, valid as long as this copy stays loaded.
CK_FUNCTION_LIST functionList = makeList();

}  // namespace

STUB_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR out) {
  // Read before ENTER, so that an rv line for C_GetFunctionList already works on the first call.
  // Once initialized, the script in use is left as it is.
  if (!initialized) loadScript();
  ENTER("C_GetFunctionList");
  if (forwardPath[0]) {
    // The handle is not closed, because the list passed on lives in that library. If the library
    // or its symbol cannot be found, the answer is CKR_GENERAL_ERROR.
    void* h = dlopen(forwardPath, RTLD_NOW | RTLD_LOCAL);
    auto get = h ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList")) : nullptr;
    return get ? get(out) : CKR_GENERAL_ERROR;
  }
  *out = &functionList;
  return CKR_OK;
}
