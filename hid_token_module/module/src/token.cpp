/*
 * Turns a host's PKCS#11 requests into smart-key calls on one device, opening the device and its
 * first application only when a call first needs them. Login, PIN and format calls work on shared
 * state: the two handles, login_, the holds that tell other processes of a login, and a 256-byte
 * OEM record with the module's own count of the user's tries. Calls that change the OEM record,
 * the label or the format mark the cached token information stale, and refresh_info reads it
 * again. Looking at the holds and changing the token's verified state must happen inside one
 * api_scope.
 */
#include "token.h"

#include <openssl/crypto.h>
#include <plat/hidsettings.h>

#include <algorithm>
#include <cstring>

#include "hidcmd/secure_messaging.h"
#include "results.h"

namespace hidp11 {
namespace {

// The flags a token has before the device is read; refresh_flags adds or clears the others and
// leaves these alone.
constexpr CK_FLAGS kInitialFlags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_DUAL_CRYPTO_OPERATIONS;
// The warnings that reset_user_pin_record takes back once the user PIN has its full tries again.
constexpr CK_FLAGS kUserPinFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
constexpr size_t kPinBuffer = 64;
constexpr CK_ULONG kLoginPinMax = 16, kPinMin = 4;
constexpr uint32_t kSm4Ecb = 0x401;
constexpr uint32_t kNoLoggedInCheck = 0x80002001;

// A PIN in a zeroed 64-byte buffer, as the smart-key calls take it; wiped when it ends.
class pin_buffer {
 public:
  pin_buffer(const CK_UTF8CHAR* pin, CK_ULONG length) {
    // At most 63 bytes are copied, so the zeroed buffer keeps a terminating NUL whatever the
    // length. A null PIN leaves an empty text.
    if (pin) memcpy(buffer_, pin, std::min<size_t>(length, kPinBuffer - 1));
  }
  ~pin_buffer() { OPENSSL_cleanse(buffer_, sizeof buffer_); }
  const char* text() const { return buffer_; }

 private:
  char buffer_[kPinBuffer] = {};
};

// PIN failures of the smart-key API as a host knows them; other failures pass unchanged.
CK_RV pin_result(uint32_t r) {
  // The caller passes a failed result; just these two codes are translated, since a host acts on
  // them by asking again or giving up.
  if (r == skapi::SAR_PIN_INCORRECT) return CKR_PIN_INCORRECT;
  if (r == skapi::SAR_PIN_LOCKED) return CKR_PIN_LOCKED;
  return r;
}

// Sets or clears in one call, so a flag left from an earlier reading cannot outlive the state it
// described.
void set_flag(CK_FLAGS& flags, CK_FLAGS flag, bool on) {
  if (on)
    flags |= flag;
  else
    flags &= ~flag;
}

// Stops at max, because the fixed-width fields read with it need not end in a NUL.
size_t text_length(const char* text, size_t max) { return strnlen(text, max); }

// Zero fill first, then at most width bytes. A text that fills the field has no NUL after it, so
// readers measure it with text_length and the field's width.
void copy_text(char* field, size_t width, const std::string& text) {
  memset(field, 0, width);
  memcpy(field, text.data(), std::min(width, text.size()));
}

}  // namespace

// The PKCS#11 form of a text: blanks to the full width and no NUL. "K" in the 16-byte model field
// becomes K and 15 blanks; a longer text is cut at width.
void pad_field(CK_UTF8CHAR* field, size_t width, const char* text, size_t length) {
  memset(field, ' ', width);
  memcpy(field, text, std::min(width, length));
}

// The SO PIN stays zeroed here, and format_as_so fills it in. The other values are what a token
// gets when the host names no label of its own.
token_init_template builtin_template() {
  token_init_template t{};
  copy_text(t.label, sizeof t.label, kTokenLabel);
  copy_text(t.manufacturer, sizeof t.manufacturer, kManufacturer);
  copy_text(t.issuer, sizeof t.issuer, kManufacturer);
  plat::HidTokenSettings settings;
  std::string error;
  plat::loadHidTokenSettings(settings, error);  // a bad file leaves the built-in values
  copy_text(t.user_pin, sizeof t.user_pin, settings.initialUserPin);
  t.user_retries = 10;
  t.so_retries = 10;
  // These limits reach the token in format, which also checks the user PIN against them before it
  // touches the device.
  t.user_min = 4, t.user_max = 16;
  t.so_min = 4, t.so_max = 16;
  return t;
}

// The device is not contacted here. The values below stand in until refresh_info has read the real
// ones, so a host can list the token even before that.
pkcs11_token::pkcs11_token(std::string device_name) : device_name_(std::move(device_name)) {
  pad_field(info_.label, sizeof info_.label, kTokenLabel, strlen(kTokenLabel));
  pad_field(info_.manufacturerID, sizeof info_.manufacturerID, kManufacturer, strlen(kManufacturer));
  pad_field(info_.model, sizeof info_.model, kModel, strlen(kModel));
  pad_field(info_.serialNumber, sizeof info_.serialNumber, "", 0);
  info_.flags = kInitialFlags;
  info_.ulMaxPinLen = 16;
  info_.ulMinPinLen = 4;
  info_.ulTotalPublicMemory = info_.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  info_.ulTotalPrivateMemory = info_.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info_.hardwareVersion = {1, 0};
  info_.firmwareVersion = {1, 0};
}

pkcs11_token::~pkcs11_token() { disconnect(); }

CK_RV pkcs11_token::connect() {
  // A zero handle means not connected, so every method can call this first at no cost. device_ is
  // set only after success, and a failed try is simply repeated by the next call.
  if (device_) return CKR_OK;
  skapi::DEVHANDLE h = 0;
  const uint32_t r = skapi::gm_ConnectDev(device_name_.c_str(), &h);
  if (r != skapi::SAR_OK) return r;
  device_ = h;
  return CKR_OK;
}

void pkcs11_token::disconnect() {
  if (!device_) return;
  skapi::gm_DisConnectDev(device_);
  device_ = 0;
  // The application handle belonged to the closed connection and must go with it, or
  // open_application would take it for an open one. login_, identity_ and the cached information
  // stay; a caller that wants them gone uses forget_login or invalidate_info.
  application_ = 0;
}

// Asks the device each time and not the cached identity_, which would still be there after the
// device had gone.
bool pkcs11_token::answers() {
  if (connect() != CKR_OK) return false;
  uint8_t serial[128];
  uint32_t n = sizeof serial;
  return skapi::gm_GetRawHWSN(device_, serial, &n) == skapi::SAR_OK;
}

CK_RV pkcs11_token::identity(std::string& out) {
  // The serial is cached once read, so the name under which logins are held stays the same for
  // this object's life. A failed read leaves both identity_ and out unchanged.
  if (identity_.empty()) {
    CK_RV rv = connect();
    if (rv != CKR_OK) return rv;
    uint8_t serial[128];
    uint32_t n = sizeof serial;
    const uint32_t r = skapi::gm_GetRawHWSN(device_, serial, &n);
    if (r != skapi::SAR_OK) return r;
    static const char kHex[] = "0123456789abcdef";
    // Two digits for each byte, high half first: 0x4F adds "4f". The loop is bounded by the buffer
    // as well as by the length the device reports.
    for (uint32_t i = 0; i < n && i < sizeof serial; ++i) {
      identity_ += kHex[serial[i] >> 4];
      identity_ += kHex[serial[i] & 0xF];
    }
  }
  out = identity_;
  return CKR_OK;
}

// Most PIN calls start here, since application_ must be set before they can use it. It connects
// first if needed and keeps the handle for later calls.
CK_RV pkcs11_token::open_application() {
  if (application_) return CKR_OK;
  CK_RV rv = connect();
  if (rv != CKR_OK) return rv;
  char list[1024];
  uint32_t n = sizeof list;
  const uint32_t r = skapi::gm_EnumApplication(device_, list, &n);
  if (r != skapi::SAR_OK) return r;
  if (n == 0 || list[0] == '\0') return CKR_TOKEN_NOT_RECOGNIZED;
  // The list holds names that each end in a NUL, so reading up to the first NUL takes the first
  // application. strnlen keeps to n bytes if no NUL comes.
  const std::string first(list, strnlen(list, n));
  skapi::HAPPLICATION app = 0;
  const uint32_t o = skapi::gm_OpenApplication(device_, first.c_str(), &app);
  if (o != skapi::SAR_OK) return o;
  skapi::gm_SetAppProperty(app, kNoLoggedInCheck);
  application_ = app;
  application_name_ = first;
  return CKR_OK;
}

// Zeroing the handle makes the next open_application ask the device for its list again.
void pkcs11_token::close_application() {
  if (!application_) return;
  skapi::gm_CloseApplication(application_);
  application_ = 0;
}

CK_RV pkcs11_token::read_oem(oem_record& r) {
  CK_RV rv = connect();
  if (rv != CKR_OK) return rv;
  uint32_t n = kOemRecord;
  const uint32_t s = skapi::gm_ReadOemInfo(device_, 0, kOemRecord, r.data(), &n);
  if (s != skapi::SAR_OK) return s;
  // A short record counts as a failure, so callers may read any of the 256 bytes after CKR_OK.
  return n == kOemRecord ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV pkcs11_token::write_oem(const oem_record& r) {
  // Marked stale before anything can fail, so the next refresh_info reads the device again
  // whatever became of the write. The whole record is written: a caller that wants to keep the
  // other bytes reads it first.
  info_current_ = false;
  CK_RV rv = connect();
  if (rv != CKR_OK) return rv;
  return skapi::gm_WriteOemInfo(device_, 0, kOemRecord, r.data());
}

// Builds the flags from two sources: the device's own PIN counters and the module's count in the
// OEM record. A token whose record or application cannot be had is reported as not initialised,
// which is an answer and not an error.
CK_RV pkcs11_token::refresh_flags() {
  CK_FLAGS& flags = info_.flags;
  oem_record oem;
  if (read_oem(oem) != CKR_OK || open_application() != CKR_OK) {
    flags &= ~CKF_TOKEN_INITIALIZED;
    return CKR_OK;
  }
  flags |= CKF_TOKEN_INITIALIZED;
  // An application may exist with a user PIN the host never set. This byte, written by init_pin,
  // tells the two cases apart.
  set_flag(flags, CKF_USER_PIN_INITIALIZED, oem[kOemPinInitialised] == 1);
  uint32_t user_max = 0, user_left = 0, so_max = 0, so_left = 0;
  int user_default = 0, so_default = 0;
  if (skapi::gm_GetPINInfo(application_, skapi::kUserPin, &user_max, &user_left, &user_default) !=
      skapi::SAR_OK)
    return CKR_DEVICE_ERROR;
  // The device's view comes first; the OEM count further down may correct it. With 1 of 10 tries
  // left, COUNT_LOW and FINAL_TRY are set and LOCKED is cleared.
  set_flag(flags, CKF_USER_PIN_COUNT_LOW, user_left < user_max);
  set_flag(flags, CKF_USER_PIN_FINAL_TRY, user_left == 1);
  set_flag(flags, CKF_USER_PIN_LOCKED, user_left == 0);
  set_flag(flags, CKF_USER_PIN_TO_BE_CHANGED, user_default != 0);
  if (skapi::gm_GetPINInfo(application_, skapi::kAdminPin, &so_max, &so_left, &so_default) != skapi::SAR_OK)
    return CKR_DEVICE_ERROR;
  set_flag(flags, CKF_SO_PIN_COUNT_LOW, so_left < so_max);
  set_flag(flags, CKF_SO_PIN_FINAL_TRY, so_left == 1);
  set_flag(flags, CKF_SO_PIN_LOCKED, so_left == 0);
  set_flag(flags, CKF_SO_PIN_TO_BE_CHANGED, so_default != 0);
  CK_RV rv = read_oem(oem);
  if (rv != CKR_OK) return rv;
  // The module's own count of the user's tries, compared with the user PIN's maximum.
  const uint8_t f = oem[kOemTriesLeft];
  // This only adds the warning, so a low count from either source is enough. With the device at 10
  // of 10 and a record of 1, COUNT_LOW is set here and FINAL_TRY below.
  if (f < user_max) flags |= CKF_USER_PIN_COUNT_LOW;
  // A lock the device reports stands whatever the record says. Otherwise the record decides: 1 is
  // the final try, 0 is locked, and a higher count clears both.
  if (!(flags & CKF_USER_PIN_LOCKED)) {
    set_flag(flags, CKF_USER_PIN_FINAL_TRY, f == 1);
    set_flag(flags, CKF_USER_PIN_LOCKED, f == 0);
  }
  return CKR_OK;
}

// Does nothing while the information is current. info_current_ is set only at the very end, so a
// reading that fails half way is done again in full by the next call.
CK_RV pkcs11_token::refresh_info() {
  if (info_current_) return CKR_OK;
  CK_RV rv = connect();
  if (rv != CKR_OK) return rv;
  skapi::DEVINFO d;
  const uint32_t r = skapi::gm_GetDevInfo(device_, &d);
  if (r != skapi::SAR_OK) return r;
  // The device's texts are NUL-padded; a host reads blank-padded fields.
  pad_field(info_.label, sizeof info_.label, d.label, text_length(d.label, sizeof d.label));
  pad_field(info_.manufacturerID, sizeof info_.manufacturerID, d.manufacturer,
            text_length(d.manufacturer, 32));
  pad_field(info_.serialNumber, sizeof info_.serialNumber, d.serial, text_length(d.serial, 16));
  info_.hardwareVersion = {d.hw_version[0], d.hw_version[1]};
  info_.firmwareVersion = {d.fw_version[0], d.fw_version[1]};
  // A 32-bit all-ones from the device means unknown; a host reads its own CK_ULONG all-ones.
  auto space = [](uint32_t v) { return v == kStoredUnavailable ? CK_UNAVAILABLE_INFORMATION : CK_ULONG{v}; };
  // The device reports one total and one free figure for all its memory, so public and private
  // show the same numbers.
  info_.ulTotalPublicMemory = info_.ulTotalPrivateMemory = space(d.total_space);
  info_.ulFreePublicMemory = info_.ulFreePrivateMemory = space(d.free_space);
  refresh_flags();
  // The PIN limits belong to the application. Without one, the fields keep their earlier values,
  // which are 4 and 16 from the constructor if none was ever read.
  if (info_.flags & CKF_TOKEN_INITIALIZED) {
    rv = open_application();
    if (rv != CKR_OK) return rv;
    uint8_t min = 0, max = 0;
    const uint32_t e = skapi::gm_GetAppExtInfo(application_, &min, &max, nullptr, nullptr, nullptr);
    if (e != skapi::SAR_OK) return e;
    info_.ulMaxPinLen = max;
    info_.ulMinPinLen = min;
  }
  info_current_ = true;
  return CKR_OK;
}

// Proves knowledge of the device authentication key: the device gives a random value, the key
// turns it into a cryptogram, and the device checks that. format needs this before it can create
// the application.
CK_RV pkcs11_token::device_authentication() {
  uint8_t block[16] = {};
  // The device fills 8 bytes; the other 8 of the block stay zero and are part of what the
  // cryptogram covers.
  const uint32_t r = skapi::gm_GenRandom(device_, block, 8);
  if (r != skapi::SAR_OK) return r;
  plat::HidTokenSettings settings;
  std::string error;
  // Unlike in builtin_template, a settings file that does not load ends the call, so no try is
  // spent on the built-in key.
  if (!plat::loadHidTokenSettings(settings, error)) return CKR_GENERAL_ERROR;
  hidcmd::block16 key;
  std::copy(settings.devAuthKey.begin(), settings.devAuthKey.end(), key.begin());
  hidcmd::block16 cryptogram = hidcmd::devauth_cryptogram(key, block);
  // This copy of the key is needed no longer once the cryptogram exists.
  OPENSSL_cleanse(key.data(), key.size());
  // On a wrong cryptogram the result can be the number of tries left. Passed on as it is, 3 would
  // read to a host as CKR_SLOT_ID_INVALID, so a value from 1 to 15 becomes CKR_DEVICE_ERROR.
  const uint32_t a = skapi::gm_DevAuth(device_, cryptogram.data(), 16);
  // The tries left are no result code a host could read.
  if (a != skapi::SAR_OK && a < 16) return CKR_DEVICE_ERROR;
  return a;
}

// Formats the device if it has an application, then authenticates, creates the application and
// writes a new OEM record. The callers have settled beforehand that no other process is logged in.
CK_RV pkcs11_token::format(const token_init_template& t, size_t so_pin_length) {
  const size_t user_length = text_length(t.user_pin, sizeof t.user_pin);
  // Checked before the device is touched, so a bad length changes nothing. With the built-in
  // limits a 3-character user PIN is refused here.
  if (so_pin_length > t.so_max || user_length < t.user_min || user_length > t.user_max)
    return CKR_PIN_LEN_RANGE;
  CK_RV rv = connect();
  if (rv != CKR_OK) return rv;
  // Closed first so that open_application looks at the device itself and not at a handle kept from
  // before. Its answer decides whether there is something to format.
  close_application();
  if (open_application() == CKR_OK) {
    // The device's present information is the starting point, so fields not replaced below go back
    // as they were.
    skapi::DEVINFO d;
    const uint32_t r = skapi::gm_GetDevInfo(device_, &d);
    if (r != skapi::SAR_OK) return r;
    memcpy(d.manufacturer, t.manufacturer, 32);
    memcpy(d.issuer, t.issuer, 32);
    memcpy(d.label, t.label, 32);
    d.dev_auth_alg_id = kSm4Ecb;
    plat::HidTokenSettings settings;
    std::string error;
    if (!plat::loadHidTokenSettings(settings, error)) return CKR_GENERAL_ERROR;
    // The handle must not outlive the application it names; application_ is set again only when
    // the new one has been created.
    close_application();
    const uint32_t f = skapi::gm_FormatDevice(device_, d, settings.devAuthKey.data(), 16, 8, 8);
    if (f != skapi::SAR_OK) return f;
  }
  // From here on the cached information no longer fits the token, even if a later step fails.
  info_current_ = false;
  rv = device_authentication();
  if (rv != CKR_OK) return rv;
  pin_buffer so(reinterpret_cast<const CK_UTF8CHAR*>(t.so_pin), so_pin_length);
  pin_buffer user(reinterpret_cast<const CK_UTF8CHAR*>(t.user_pin), user_length);
  // The order is fixed by the call: user minimum, user maximum, SO minimum, SO maximum, so 4, 16,
  // 4, 16 for the built-in template.
  const uint8_t lengths[4] = {t.user_min, t.user_max, t.so_min, t.so_max};
  skapi::HAPPLICATION app = 0;
  const uint32_t c = skapi::gm_CreateApplication(device_, kApplicationName, so.text(), t.so_retries,
                                                 user.text(), t.user_retries, 0xFF, lengths, &app);
  if (c != skapi::SAR_OK) return c;
  skapi::gm_SetAppProperty(app, kNoLoggedInCheck);
  application_ = app;
  application_name_ = kApplicationName;
  // All other bytes start at zero, the user PIN's initialised byte among them. Until init_pin sets
  // it, login_as refuses the user although the application already has a user PIN.
  oem_record oem{};
  oem[kOemTriesLeft] = kFullTries;
  memcpy(oem.data() + kOemLabel, kLabelFilter, strlen(kLabelFilter));
  rv = write_oem(oem);
  if (rv != CKR_OK) return rv;
  info_.flags |= CKF_TOKEN_INITIALIZED;
  // Objects known from the old application are dropped before the new one gets its counter file.
  objects_.clear();
  return objects_.create_counter_file(application_);
}

CK_RV pkcs11_token::init_token(const CK_UTF8CHAR* pin, CK_ULONG length, const CK_UTF8CHAR* label) {
  if (length > kPinBuffer) return CKR_PIN_LEN_RANGE;
  std::string id;
  CK_RV rv = identity(id);
  if (rv != CKR_OK) return rv;
  // Held until the return, so no login can begin between the look at the holds and the end of the
  // format; login_as takes the same scope.
  skapi::api_scope scope;
  if (!scope) return skapi::SAR_LOCK_FAILED;
  // A process logged in would keep a login (and its hold) on a token that no longer knows it: the token
  // is formatted only when no process is logged in to it, as with this process's own sessions.
  if (!login_holds::nobody_logged_in(id)) return CKR_SESSION_EXISTS;
  rv = format_as_so(pin, length, label);
  // The SO PIN checked the format and proved the new application: nobody logged in, so it stays
  // verified for nobody, whichever step ended the format.
  clear_state();
  return rv;
}

CK_RV pkcs11_token::format_as_only_login(const token_init_template& t, size_t so_pin_length) {
  std::string id;
  CK_RV rv = identity(id);
  if (rv != CKR_OK) return rv;
  skapi::api_scope scope;
  if (!scope) return skapi::SAR_LOCK_FAILED;
  // This process's own hold aside for the look: only the others' count.
  holds_.give_back();
  const bool others = !login_holds::nobody_logged_in(id);
  // Taken back before the answer is given, so a refusal leaves this process logged in as it was.
  // If that fails, the login is dropped here too, since other processes could no longer see it.
  if (!holds_.take(id, login_)) {
    forget_login();
    return CKR_FUNCTION_FAILED;
  }
  if (others) return CKR_SESSION_EXISTS;
  return format(t, so_pin_length);
}

// On a token with an application the given PIN must be its present SO PIN. On one without, nothing
// is compared and the given PIN becomes the new SO PIN.
CK_RV pkcs11_token::format_as_so(const CK_UTF8CHAR* pin, CK_ULONG length, const CK_UTF8CHAR* label) {
  oem_record oem;
  // The content is not used; a token whose record cannot be read is left as it is.
  CK_RV rv = read_oem(oem);
  if (rv != CKR_OK) return rv;
  pin_buffer so(pin, length);
  if (open_application() == CKR_OK) {
    uint32_t retries = 0;
    const uint32_t v = skapi::gm_VerifyPIN(application_, skapi::kAdminPin, so.text(), &retries);
    if (v != skapi::SAR_OK) return pin_result(v);
  }
  token_init_template t = builtin_template();
  if (label) {
    memset(t.label, 0, sizeof t.label);
    memcpy(t.label, label, text_length(reinterpret_cast<const char*>(label), 32));
  }
  // init_token has limited length to the 64 bytes of the buffer, so this copy stays inside it.
  memcpy(t.so_pin, so.text(), std::min<size_t>(length, sizeof t.so_pin));
  // Measured as text and not taken from length, since the token sees the PIN only up to its first
  // NUL. "12", a NUL and "45" count as 2 and are refused below.
  const size_t so_length = text_length(t.so_pin, sizeof t.so_pin);
  if (so_length < t.so_min) return CKR_PIN_LEN_RANGE;
  rv = format(t, so_length);
  // The template holds both PINs, so it is wiped before the result of the format is looked at.
  OPENSSL_cleanse(&t, sizeof t);
  if (rv != CKR_OK) return rv;
  uint32_t retries = 0;
  // Shows that the new application takes the PIN, and leaves the SO verified while the label is
  // set.
  const uint32_t v = skapi::gm_VerifyPIN(application_, skapi::kAdminPin, so.text(), &retries);
  if (v != skapi::SAR_OK) return v;
  if (!label) return CKR_OK;
  // The label went in with the format already; set_label writes it again without the blanks that
  // pad it.
  return set_label(reinterpret_cast<const char*>(label), 32);
}

// The checks of the login state come first, then the hold for other processes, then the PIN, and
// login_ changes last. A refusal at any step leaves login_ unchanged.
CK_RV pkcs11_token::login_as(CK_USER_TYPE user, const CK_UTF8CHAR* pin, CK_ULONG length) {
  if (!pin || length == 0) return CKR_USER_TYPE_INVALID;
  if (length > kLoginPinMax) return CKR_PIN_LEN_RANGE;
  if (user == CKU_SO) {
    // A security officer may not log in beside read-only sessions. With 3 sessions of which 2 are
    // read-write, the counts differ and the login is refused.
    if (info_.ulSessionCount != info_.ulRwSessionCount) return CKR_SESSION_READ_ONLY_EXISTS;
    if (login_ == LOGIN_USER) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    if (login_ != LOGIN_NOBODY) return CKR_USER_ALREADY_LOGGED_IN;
  } else if (user == CKU_USER) {
    // Another process may have set the PIN since the last look, so the flag is read from the token
    // again.
    refresh_flags();
    if (!(info_.flags & CKF_USER_PIN_INITIALIZED)) return CKR_USER_PIN_NOT_INITIALIZED;
    if (login_ == LOGIN_SO) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    if (login_ != LOGIN_NOBODY) return CKR_USER_ALREADY_LOGGED_IN;
  } else if (login_ != LOGIN_USER) {
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  CK_RV rv = open_application();
  if (rv != CKR_OK) return rv;
  // A repeated PIN leaves holds and login_ alone, because the user's login already stands and must
  // survive a wrong entry.
  const bool again = user == CKU_CONTEXT_SPECIFIC;  // the user's PIN once more, no new login
  const int type = user == CKU_SO ? LOGIN_SO : LOGIN_USER;
  std::string id;
  if (!again && (rv = identity(id)) != CKR_OK) return rv;
  // The other processes' logins and this one's are one step for them all (see logout).
  skapi::api_scope scope;
  if (!scope) return skapi::SAR_LOCK_FAILED;
  if (!again) {
    // The token verifies one user type at a time, whichever process asked.
    if (login_holds::held(id, type == LOGIN_SO ? LOGIN_USER : LOGIN_SO))
      return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    // No process's login stands on the token: what a process that died logged in left verified goes
    // before this login begins.
    if (login_holds::nobody_logged_in(id)) clear_state();
    // Counted before the PIN goes out: a process killed from here on leaves a hold that the next look
    // finds abandoned, never a verified token that no hold tells of.
    if (!holds_.take(id, type)) return CKR_FUNCTION_FAILED;
  }
  rv = verify_pin(user, pin, length);
  if (rv != CKR_OK) {
    // A refused PIN must leave no hold, or other processes would see a login that never happened.
    if (!again) holds_.give_back();
    return rv;
  }
  // Only after the token has accepted the PIN, so login_ never runs ahead of it.
  if (!again) login_ = type;
  return CKR_OK;
}

// Needs application_ open, which login_as has seen to. Only the user's tries are mirrored in the
// OEM record; the SO's are left to the device.
CK_RV pkcs11_token::verify_pin(CK_USER_TYPE user, const CK_UTF8CHAR* pin, CK_ULONG length) {
  pin_buffer text(pin, length);
  uint32_t retries = 0;
  if (user == CKU_SO) {
    const uint32_t v = skapi::gm_VerifyPIN(application_, skapi::kAdminPin, text.text(), &retries);
    return v == skapi::SAR_OK ? CKR_OK : pin_result(v);
  }
  oem_record oem;
  // Read before the PIN is sent: if the record cannot be had, the call ends without spending a
  // try.
  CK_RV rv = read_oem(oem);
  if (rv != CKR_OK) return rv;
  const uint32_t v = skapi::gm_VerifyPIN(application_, skapi::kUserPin, text.text(), &retries);
  if (v == skapi::SAR_OK)
    oem[kOemTriesLeft] = kFullTries;
  else if (v == skapi::SAR_PIN_LOCKED)
    oem[kOemTriesLeft] = 0;
  else if (v == skapi::SAR_PIN_INCORRECT)
    oem[kOemTriesLeft] = static_cast<uint8_t>(retries);
  // A wrong PIN with 9 tries left stores 9, which refresh_flags then shows as COUNT_LOW. Results
  // other than the three above write the count back as it was read. The caller gets the PIN's
  // result, not the write's.
  write_oem(oem);
  return v == skapi::SAR_OK ? CKR_OK : pin_result(v);
}

void pkcs11_token::logout() {
  if (login_ != LOGIN_NOBODY) {
    skapi::api_scope scope;
    // This process's hold goes first, so the look below finds only the logins of others.
    holds_.give_back();
    // The token's security state is every process's: it goes with the last process's login.
    if (scope && login_holds::nobody_logged_in(identity_)) clear_state();
  }
  forget_login();
}

// Leaves the token itself alone. Private objects go because they may be seen only during a login.
// Giving back a second time, as after logout, is part of the normal path.
void pkcs11_token::forget_login() {
  holds_.give_back();
  login_ = LOGIN_NOBODY;
  objects_.drop_private();
}

// Takes the verified PIN from every process at once, so callers first hold an api_scope and know
// that no login stands. A failure is only logged, as the callers have their own result to return.
void pkcs11_token::clear_state() {
  if (open_application() != CKR_OK) return;
  const uint32_t r = skapi::gm_ClearSecureState(application_);
  if (r != skapi::SAR_OK)
    module_log(std::string("the token's verified PINs could not be cleared: ") + skapi::result_name(r));
}

void pkcs11_token::clear_unheld_state() {
  std::string id;
  // A token without an application has no PIN to be verified.
  if (identity(id) != CKR_OK || open_application() != CKR_OK) return;
  skapi::api_scope scope;
  // Look and clearing share one scope; otherwise a login begun in between would lose its verified
  // PIN.
  if (scope && login_holds::nobody_logged_in(id)) clear_state();
}

CK_RV pkcs11_token::reset_user_pin_record() {
  oem_record oem;
  CK_RV rv = read_oem(oem);
  if (rv != CKR_OK) return rv;
  info_.flags &= ~kUserPinFlags;
  // Clears bytes 2 to 17. Byte 1, the initialised mark, is kept, and byte 18 is the count set on
  // the next line.
  std::fill(oem.begin() + 2, oem.begin() + 18, 0);
  oem[kOemTriesLeft] = kFullTries;
  return write_oem(oem);
}

// The security officer's way to give the user a PIN. The token takes the PIN first and the record
// follows, so the initialised mark never stands for a PIN the token refused.
CK_RV pkcs11_token::init_pin(const CK_UTF8CHAR* pin, CK_ULONG length) {
  // The length is judged before the pointer: a null PIN of length 0 gives CKR_PIN_LEN_RANGE, one
  // of length 8 CKR_ARGUMENTS_BAD.
  if (length < kPinMin || length > kLoginPinMax) return CKR_PIN_LEN_RANGE;
  if (!pin) return CKR_ARGUMENTS_BAD;
  CK_RV rv = open_application();
  if (rv != CKR_OK) return rv;
  pin_buffer text(pin, length);
  const uint32_t r = skapi::gm_ReloadPIN(application_, text.text());
  // The security officer this process logged in is no more verified: the token was reset.
  if (r == skapi::SAR_USER_NOT_LOGGED_IN && login_ == LOGIN_SO) forget_login();
  if (r != skapi::SAR_OK) return r;
  oem_record oem;
  rv = read_oem(oem);
  if (rv != CKR_OK) return rv;
  oem[kOemPinInitialised] = 1;
  std::fill(oem.begin() + kOemLabel, oem.begin() + kOemLabel + 64, 0);
  memcpy(oem.data() + kOemLabel, kLabelFilter, strlen(kLabelFilter));
  rv = write_oem(oem);
  if (rv != CKR_OK) return rv;
  // Reads the record anew, so it must follow the write above to keep the mark just set.
  rv = reset_user_pin_record();
  if (rv == CKR_OK) info_.flags |= CKF_USER_PIN_INITIALIZED;
  return rv;
}

CK_RV pkcs11_token::set_user_pin(const CK_UTF8CHAR* old_pin, CK_ULONG old_length, const CK_UTF8CHAR* new_pin,
                                 CK_ULONG new_length) {
  // Brings in the module's own count as well, so a PIN that only the OEM record calls locked is
  // refused before the device sees it.
  refresh_flags();
  if (info_.flags & CKF_USER_PIN_LOCKED) return CKR_PIN_LOCKED;
  CK_RV rv = open_application();
  if (rv != CKR_OK) return rv;
  pin_buffer o(old_pin, old_length), n(new_pin, new_length);
  uint32_t retries = 0;
  if (skapi::gm_ChangePIN(application_, skapi::kUserPin, o.text(), n.text(), &retries) != skapi::SAR_OK)
    return CKR_PIN_INCORRECT;
  return reset_user_pin_record();
}

// Unlike set_user_pin, this has no record to reset, since the OEM count is the user's alone.
CK_RV pkcs11_token::set_so_pin(const CK_UTF8CHAR* old_pin, CK_ULONG old_length, const CK_UTF8CHAR* new_pin,
                               CK_ULONG new_length) {
  CK_RV rv = open_application();
  if (rv != CKR_OK) return rv;
  pin_buffer o(old_pin, old_length), n(new_pin, new_length);
  uint32_t retries = 0;
  if (skapi::gm_ChangePIN(application_, skapi::kAdminPin, o.text(), n.text(), &retries) != skapi::SAR_OK)
    return CKR_PIN_INCORRECT;
  return CKR_OK;
}

CK_RV pkcs11_token::unblock_user_pin(const CK_UTF8CHAR* so_pin, CK_ULONG so_length,
                                     const CK_UTF8CHAR* new_pin, CK_ULONG new_length) {
  if (new_length < kPinMin || new_length > kLoginPinMax || so_length > kPinBuffer) return CKR_PIN_LEN_RANGE;
  if (!so_pin || !new_pin) return CKR_ARGUMENTS_BAD;
  CK_RV rv = open_application();
  if (rv != CKR_OK) return rv;
  pin_buffer so(so_pin, so_length), n(new_pin, new_length);
  uint32_t retries = 0;
  if (skapi::gm_UnblockPIN(application_, so.text(), n.text(), &retries) != skapi::SAR_OK)
    return CKR_PIN_INCORRECT;
  // Without this the record could still hold 0 tries, and refresh_flags would go on reporting the
  // unblocked PIN as locked.
  reset_user_pin_record();
  return CKR_OK;
}

CK_RV pkcs11_token::set_label(const char* label, size_t max) {
  // A host's label is blank-padded and may have no NUL, so the length is bounded by 32 and the
  // padding is then cut: "Card" with 28 blanks gives 4. A label of blanks only becomes empty.
  size_t n = text_length(label, std::min<size_t>(max, 32));
  while (n > 0 && label[n - 1] == ' ') --n;
  CK_RV rv = connect();
  if (rv != CKR_OK) return rv;
  // The copy supplies the NUL that the smart-key call needs at the end.
  const std::string text(label, n);
  info_current_ = false;
  return skapi::gm_SetLabel(device_, text.c_str());
}

// Reports the device's counters only, without the OEM count. Any type other than CKU_SO is
// answered for the user PIN.
CK_RV pkcs11_token::user_info(CK_ULONG user_type, M_USER_INFO* info) {
  if (!info) return CKR_OK;
  CK_RV rv = open_application();
  if (rv != CKR_OK) return rv;
  uint32_t maximum = 0, remaining = 0;
  int dflt = 0;
  const uint32_t pin = user_type == CKU_SO ? skapi::kAdminPin : skapi::kUserPin;
  if (skapi::gm_GetPINInfo(application_, pin, &maximum, &remaining, &dflt) != skapi::SAR_OK)
    return CKR_DEVICE_ERROR;
  info->remaining = remaining;
  info->maximum = maximum;
  // These fields are only ever set to 1, so the caller passes a structure that is already zeroed.
  // With 1 of 10 left, count_low and final_try are set; with 0, count_low and locked.
  if (remaining < maximum) info->count_low = 1;
  if (remaining == 1) info->final_try = 1;
  if (remaining == 0) info->locked = 1;
  info->default_pin = static_cast<CK_BYTE>(dflt);
  CK_FLAGS& flags = info_.flags;
  if (user_type == CKU_SO) {
    // Warnings are only added here; taking them back is left to refresh_flags and
    // reset_user_pin_record.
    if (remaining < maximum) flags |= CKF_SO_PIN_COUNT_LOW;
    if (remaining == 1) flags |= CKF_SO_PIN_FINAL_TRY;
    if (remaining == 0) flags |= CKF_SO_PIN_LOCKED;
  } else {
    if (remaining < maximum) flags |= CKF_USER_PIN_COUNT_LOW;
    if (remaining == 1) flags |= CKF_USER_PIN_FINAL_TRY;
    if (remaining == 0) flags |= CKF_USER_PIN_LOCKED;
  }
  return CKR_OK;
}

CK_RV pkcs11_token::generate_random(CK_BYTE* out, CK_ULONG length) {
  if (length == 0) return CKR_OK;
  CK_RV rv = connect();
  if (rv != CKR_OK) return rv;
  // CK_ULONG can be 64 bits wide while the device takes 32. Without the check 0x100000001 would be
  // cut to 1 and most of the buffer left unfilled.
  if (length > 0xFFFFFFFFu) return CKR_ARGUMENTS_BAD;
  return skapi::gm_GenRandom(device_, out, static_cast<uint32_t>(length));
}

}  // namespace hidp11
