// One present HID token as the module sees it: its smart-key device and application, login state,
// token information, and what the module does with the token's application, PINs and OEM record.
// Every operation runs under the library lock (the core's), so a token has no lock of its own.
#pragma once

#include <array>
#include <string>

#include "login_holds.h"
#include "mechanism.h"
#include "object_store.h"
#include "p11.h"
#include "skapi/skapi.h"

namespace hidp11 {

enum login_state : int { LOGIN_SO = 0, LOGIN_USER = 1, LOGIN_NOBODY = 2 };

inline constexpr size_t kOemRecord = 256;
using oem_record = std::array<uint8_t, kOemRecord>;
inline constexpr size_t kOemPinInitialised = 1, kOemTriesLeft = 18, kOemLabel = 128;
inline constexpr uint8_t kFullTries = 10;
inline constexpr char kLabelFilter[] = "tovelin";
inline constexpr char kApplicationName[] = "RSA";
inline constexpr char kTokenLabel[] = "Tovelin K-Lineup";
inline constexpr char kManufacturer[] = "Velmorin Corp.";
inline constexpr char kModel[] = "K";

// The built-in format template (the user PIN comes from the settings).
token_init_template builtin_template();

class pkcs11_token {
 public:
  explicit pkcs11_token(std::string device_name);
  ~pkcs11_token();
  pkcs11_token(const pkcs11_token&) = delete;
  pkcs11_token& operator=(const pkcs11_token&) = delete;

  const std::string& device_name() const { return device_name_; }
  CK_SLOT_ID slot() const { return slot_; }
  void set_slot(CK_SLOT_ID slot) { slot_ = slot; }
  int login() const { return login_; }
  CK_TOKEN_INFO& info() { return info_; }

  // Connects when not connected: CKR_OK or the smart-key result.
  CK_RV connect();
  void disconnect();
  // True while the device answers a raw serial-number request.
  bool answers();
  // Opens the first application when none is open (CKR_TOKEN_NOT_RECOGNIZED when there is none).
  CK_RV open_application();

  // Reads the token information from the device unless it is current.
  CK_RV refresh_info();
  void invalidate_info() { info_current_ = false; }
  CK_RV refresh_flags();

  CK_RV format(const token_init_template& t, size_t so_pin_length);
  // M_FormatToken's format, by this process's security officer: refused (CKR_SESSION_EXISTS) while
  // another process is logged in to the token.
  CK_RV format_as_only_login(const token_init_template& t, size_t so_pin_length);
  CK_RV init_token(const CK_UTF8CHAR* pin, CK_ULONG length, const CK_UTF8CHAR* label);
  CK_RV login_as(CK_USER_TYPE user, const CK_UTF8CHAR* pin, CK_ULONG length);
  // Ends this process's login; the token's security state is cleared only when no other process is
  // logged in to the token.
  void logout();
  // Clears the token's security state when no live process holds a login on it: one that died logged
  // in (kill -9), or exited without its logout, left the token verified for nobody. Run at a process's
  // first access to the token.
  void clear_unheld_state();
  // Ends this process's login without a word to the token: the token forgot it (it was reset) or went.
  void forget_login();
  CK_RV init_pin(const CK_UTF8CHAR* pin, CK_ULONG length);
  CK_RV set_user_pin(const CK_UTF8CHAR* old_pin, CK_ULONG old_length, const CK_UTF8CHAR* new_pin,
                     CK_ULONG new_length);
  CK_RV set_so_pin(const CK_UTF8CHAR* old_pin, CK_ULONG old_length, const CK_UTF8CHAR* new_pin,
                   CK_ULONG new_length);
  CK_RV unblock_user_pin(const CK_UTF8CHAR* so_pin, CK_ULONG so_length, const CK_UTF8CHAR* new_pin,
                         CK_ULONG new_length);
  CK_RV set_label(const char* label, size_t max);
  CK_RV user_info(CK_ULONG user_type, M_USER_INFO* info);
  CK_RV generate_random(CK_BYTE* out, CK_ULONG length);

  const pkcs11_mechanism_mgr& mechanisms() const { return mechanisms_; }
  pkcs11_object_store& objects() { return objects_; }
  skapi::HAPPLICATION application() const { return application_; }
  // The device handle, connecting first (CKR_OK or the smart-key result).
  CK_RV device(skapi::DEVHANDLE& h) {
    CK_RV rv = connect();
    h = device_;
    return rv;
  }

 private:
  CK_RV read_oem(oem_record& r);
  CK_RV write_oem(const oem_record& r);
  CK_RV reset_user_pin_record();
  CK_RV device_authentication();
  CK_RV format_as_so(const CK_UTF8CHAR* pin, CK_ULONG length, const CK_UTF8CHAR* label);
  CK_RV verify_pin(CK_USER_TYPE user, const CK_UTF8CHAR* pin, CK_ULONG length);
  // Tells the token to forget its verified PINs (the application's security state).
  void clear_state();
  void close_application();
  // The token's hardware serial in hex, which names it to every process; read once.
  CK_RV identity(std::string& out);

  std::string device_name_;
  std::string application_name_;
  CK_SLOT_ID slot_ = static_cast<CK_SLOT_ID>(-1);
  skapi::DEVHANDLE device_ = 0;
  skapi::HAPPLICATION application_ = 0;
  int login_ = LOGIN_NOBODY;
  std::string identity_;
  login_holds holds_;
  CK_TOKEN_INFO info_{};
  bool info_current_ = false;
  pkcs11_mechanism_mgr mechanisms_;
  pkcs11_object_store objects_;
};

// A text into a blank-padded field.
void pad_field(CK_UTF8CHAR* field, size_t width, const char* text, size_t length);

}  // namespace hidp11
