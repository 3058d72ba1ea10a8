// Settings of the HID token shared by its PKCS#11 module and its simulator: the user PIN that a format
// gives the token's new application, and the device-authentication key (the SM4 key of the token's
// device authentication, handed to the token by the format command).
//
// They live in an INI file that only its owner may read:
//
//   [hid_token]
//   initial_user_pin = kwelt                              ; 4 to 16 characters
//   device_auth_key = 31323334353637383132333435363738   ; 16 bytes as 32 hex digits
//   device_filter = tovelin,NOT_USED,NOT_USED             ; the module's device selection, 1 to 248
//                                                         ; characters; unset: the module's default
//
// The file is VELMORIN_HID_SETTINGS when set; otherwise /etc/velmorin/hid_token.conf for root and
// $XDG_CONFIG_HOME/velmorin/hid_token.conf (or ~/.config/...) for anyone else. A missing file, or a key
// it leaves out, gives the built-in value below.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace plat {

inline constexpr const char* kDefaultInitialUserPin = "kwelt";
// ASCII "1234567812345678".
inline constexpr std::array<uint8_t, 16> kDefaultDevAuthKey = {
    0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};

struct HidTokenSettings {
  std::string initialUserPin = kDefaultInitialUserPin;
  std::array<uint8_t, 16> devAuthKey = kDefaultDevAuthKey;
  std::string deviceFilter;  // empty: the module chooses its default
  std::string file;          // the file the values came from; empty when it did not exist
  // A line for the user although the values are usable: the file VELMORIN_HID_SETTINGS names does not
  // exist (a mistyped path), so the built-in values stand.
  std::string note;
};

// The path of the settings file (see above); nothing is read.
std::string hidTokenSettingsFile();

// Reads the settings file. True with the values (built-in ones where the file or a key is missing);
// false with a reason when the file exists but is not a regular file owned by this user with no access
// for group and others, or holds a line that is no INI, an unknown key or a value out of range. The
// reason is one line that names the file and the fix, or every problem with its own line number
// ("<file>: line 1: syntax error ...; line 4: initial_user_pin must ..."), and never quotes a value.
bool loadHidTokenSettings(HidTokenSettings& out, std::string& error);

}  // namespace plat
