// hid_p11_peer <module>: a second host process on a token, driven one line at a time through its standard
// input; it loads the module with dlopen and calls C_Initialize, then says "ready". Every command is
// answered with one line: the result in hex, and for "state" and "keys" a value after it.
//
//   open                 a read-write session on the first slot with a token
//   login user|so <pin>  C_Login
//   logout, close        C_Logout, C_CloseSession of the session
//   keys                 the number of private keys the session finds
//   signinit, signdo     C_SignInit with CKM_RSA_PKCS on the private key (the one last found, when the
//                        search finds none); C_Sign
//   sign                 both
//   signhex              both, and the signature in hex after the result
//   state                C_GetSessionInfo's state
//   gone                 waits (at most 30 s) until the session is no longer valid; its last result
//   finalize             C_Finalize
// The process ends at the end of its input, without finalising.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

CK_FUNCTION_LIST_PTR f = nullptr;
CK_SESSION_HANDLE session = 0;
CK_OBJECT_HANDLE key = 0;

void answer(CK_RV rv, const std::string& value = "") {
  std::printf("0x%lx%s%s\n", static_cast<unsigned long>(rv), value.empty() ? "" : " ", value.c_str());
  std::fflush(stdout);
}

CK_RV find_keys(CK_ULONG& n) {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof cls};
  CK_OBJECT_HANDLE found[4];
  n = 0;
  CK_RV rv = f->C_FindObjectsInit(session, &t, 1);
  if (rv != CKR_OK) return rv;
  rv = f->C_FindObjects(session, found, 4, &n);
  f->C_FindObjectsFinal(session);
  if (rv == CKR_OK && n > 0) key = found[0];
  return rv;
}

CK_RV sign_init() {
  CK_ULONG n = 0;
  CK_RV rv = find_keys(n);
  if (rv != CKR_OK) return rv;
  CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
  return f->C_SignInit(session, &m, key);
}

// Signs a SHA-1 DigestInfo of 20 zero bytes; the signature in hex.
CK_RV sign(std::string* hex = nullptr) {
  CK_BYTE data[35] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                      0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  CK_BYTE signature[512];
  CK_ULONG n = sizeof signature;
  const CK_RV rv = f->C_Sign(session, data, sizeof data, signature, &n);
  for (CK_ULONG i = 0; hex && rv == CKR_OK && i < n; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", signature[i]);
    *hex += two;
  }
  return rv;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hid_p11_peer <module>\n");
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  auto get = lib ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList")) : nullptr;
  if (!get || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) {
    std::printf("the module did not start\n");
    return 3;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb, who, pin;
    in >> verb >> who >> pin;
    if (verb == "open") {
      CK_SLOT_ID slot = 0;
      CK_ULONG count = 1;
      CK_RV rv = f->C_GetSlotList(CK_TRUE, &slot, &count);
      if (rv == CKR_OK && count == 0) rv = CKR_TOKEN_NOT_PRESENT;
      if (rv == CKR_OK)
        rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
      answer(rv);
    } else if (verb == "login") {
      answer(f->C_Login(session, who == "so" ? CKU_SO : CKU_USER,
                        reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size()));
    } else if (verb == "logout") {
      answer(f->C_Logout(session));
    } else if (verb == "close") {
      answer(f->C_CloseSession(session));
    } else if (verb == "keys") {
      CK_ULONG n = 0;
      CK_RV rv = find_keys(n);
      answer(rv, std::to_string(n));
    } else if (verb == "signinit") {
      answer(sign_init());
    } else if (verb == "signdo") {
      answer(sign());
    } else if (verb == "sign") {
      CK_RV rv = sign_init();
      answer(rv == CKR_OK ? sign() : rv);
    } else if (verb == "signhex") {
      std::string hex;
      CK_RV rv = sign_init();
      if (rv == CKR_OK) rv = sign(&hex);
      answer(rv, hex);
    } else if (verb == "state" || verb == "gone") {
      CK_SESSION_INFO info{};
      CK_RV rv = f->C_GetSessionInfo(session, &info);
      for (int i = 0; verb == "gone" && rv == CKR_OK && i < 3000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        rv = f->C_GetSessionInfo(session, &info);
      }
      answer(rv, std::to_string(info.state));
    } else if (verb == "finalize") {
      answer(f->C_Finalize(nullptr));
    } else {
      answer(CKR_ARGUMENTS_BAD, "unknown command");
    }
  }
  return 0;
}
