// Applications, their PINs and their files.
#include <openssl/crypto.h>

#include <cstring>

#include "hidcmd/bytes.h"
#include "hidcmd/commands.h"
#include "hidcmd/results.h"
#include "hidcmd/secure_messaging.h"
#include "hidcmd/transaction.h"
#include "list_reader.h"
#include "registry.h"

namespace skapi {
namespace {

using hidcmd::CMD_OK;

// Opens, creates and closes applications on a token, verifies and changes their PINs, and manages
// the files inside them. An entry point takes the lock, resolves its handle through the registry,
// validates arguments and then sends token commands, with failures mapped by command_failure or
// pin_failure. Opening and creating share register_application, which stores the entry that later
// calls find by handle until gm_CloseApplication removes it. Outside creation, a command that
// carries a PIN is preceded by a fresh challenge. File contents move in pieces that fit one
// command, at 16-bit offsets.
constexpr size_t kAppListPiece = 1024, kFileListPiece = 2048;
constexpr size_t kPinField = 16;
// One less than the 32-byte name field of the file creation block, so a name of full length still
// ends with a zero byte.
constexpr size_t kFileNameMax = 31;
// Exclusive limit: a size of 65535 is accepted and 65536 is refused, in line with the 16-bit
// offsets of the read and write commands.
constexpr uint32_t kFileSizeLimit = 65536;

// A PIN text as the commands take it; nothing when absent.
bool pin_text(const char* pin, std::string& out) { return bounded_text(pin, 64, out); }

// Holds a PIN copy and wipes it when it goes out of scope, so early error returns clear it too. A
// plain memset just before destruction could be optimised away.
struct wiped {
  std::string text;
  ~wiped() { OPENSSL_cleanse(&text[0], text.size()); }
};

// Compares whole values, not bits, so a value outside this set, such as 0x03, is refused.
bool valid_right(uint32_t r) { return r == 0x00 || r == 0x01 || r == 0x10 || r == 0x11 || r == 0xFF; }

// A PIN command's failure: 63Cx gives the tries left (x above 0: incorrect, 0: locked).
uint32_t pin_failure(uint32_t* retries) {
  const int sw = hidcmd::cmd_last_status();
  // The mask drops the digit that carries the count: 0x63C2 stores 2 and gives SAR_PIN_INCORRECT,
  // 0x63C0 stores 0 and gives SAR_PIN_LOCKED. With another status *retries is left as it was.
  if ((sw & 0xFFF0) == 0x63C0) {
    if (retries) *retries = static_cast<uint32_t>(sw & 0xF);
    return (sw & 0xF) ? SAR_PIN_INCORRECT : SAR_PIN_LOCKED;
  }
  return command_failure();
}

// An 8-byte challenge from the token.
bool challenge(gm_device* d, uint8_t out[hidcmd::kChallenge]) {
  return hidcmd::cmd_GenRandom(d->device, out, hidcmd::kChallenge) == CMD_OK;
}

// Opens the named application on the token and records it under a new handle. If the command
// fails, nothing is stored and *app is untouched. There is no search for an existing entry, so
// opening a name twice adds two entries.
uint32_t register_application(gm_device* d, const std::string& name, HAPPLICATION* app) {
  uint8_t answer[hidcmd::kOpenApplicationReply];
  if (hidcmd::cmd_OpenApplication(d->device, name, answer, sizeof answer) != CMD_OK) return command_failure();
  auto a = std::make_unique<gm_application>();
  a->handle = registry::instance().next_object_handle();
  a->name = name;
  // Bytes 8 and 9 of the reply, high byte first, form the id that later commands use to address
  // the application: 01 02 gives 0x0102.
  a->id = hidcmd::get_be16(answer + 8);
  memcpy(a->answer, answer, sizeof answer);
  *app = a->handle;
  // The list takes ownership and leaves a empty, so the handle has to be copied out before this.
  d->applications.push_back(std::move(a));
  return SAR_OK;
}

}  // namespace

uint32_t gm_EnumApplication(DEVHANDLE handle, char* list, uint32_t* length) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  gm_device* d = registry::instance().device(handle);
  if (!d || !length) return SAR_INVALIDPARAMERR;
  std::vector<uint8_t> names;
  // The complete list is collected before the caller's buffer is considered, so copy_out works
  // with the full size.
  uint32_t r = read_list(
      kAppListPiece, [&](uint8_t* b, size_t* n) { return hidcmd::cmd_EnumApplication(d->device, b, n); },
      names);
  if (r != SAR_OK) return r;
  return copy_out(names.data(), names.size(), reinterpret_cast<uint8_t*>(list), length);
}

uint32_t gm_OpenApplication(DEVHANDLE handle, const char* name, HAPPLICATION* app) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  gm_device* d = registry::instance().device(handle);
  std::string text;
  if (!d || !app || !bounded_text(name, kApplicationNameMax, text) || text.empty())
    return SAR_INVALIDPARAMERR;
  return register_application(d, text, app);
}

// Creates an application from a fixed 84-byte block and then opens it. The device must already be
// marked authenticated; otherwise the call ends with SAR_INVALIDPARAMERR and nothing is sent.
uint32_t gm_CreateApplication(DEVHANDLE handle, const char* name, const char* admin_pin,
                              uint32_t admin_retries, const char* user_pin, uint32_t user_retries,
                              uint32_t create_rights, const uint8_t pin_lengths[4], HAPPLICATION* app) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  gm_device* d = registry::instance().device(handle);
  std::string text;
  wiped admin, user;
  if (!d || !app || !pin_lengths || !d->authenticated) return SAR_INVALIDPARAMERR;
  if (!bounded_text(name, kApplicationNameMax, text) || text.empty() || !pin_text(admin_pin, admin.text) ||
      !pin_text(user_pin, user.text))
    return SAR_INVALIDPARAMERR;
  // Layout: name at 0, admin PIN at 32, its retries at 48, user PIN at 52, its retries at 68,
  // rights at 72, the four length bytes at 80. Zero-filling pads short names and PINs.
  uint8_t block[84] = {};
  memcpy(block, text.data(), text.size());
  // The min keeps a long PIN from running into the retry count 16 bytes further on.
  memcpy(block + 32, admin.text.data(), std::min(admin.text.size(), kPinField));
  hidcmd::put_be32(admin_retries, block + 48);
  memcpy(block + 52, user.text.data(), std::min(user.text.size(), kPinField));
  hidcmd::put_be32(user_retries, block + 68);
  // The rights go low byte first, unlike the retry counts: 0x10 becomes 10 00 00 00, while 10
  // retries are stored as 00 00 00 0A.
  for (int i = 0; i < 4; ++i) block[72 + i] = static_cast<uint8_t>(create_rights >> (8 * i));
  memcpy(block + 80, pin_lengths, 4);
  const int r = hidcmd::cmd_CreateApplication(d->device, block, sizeof block);
  // The block holds both PINs, so it is wiped before the result is tested, which covers the
  // failure path as well.
  OPENSSL_cleanse(block, sizeof block);
  if (r != CMD_OK) return command_failure();
  // The create command hands back no id, so the application is opened by name to obtain one.
  return register_application(d, text, app);
}

uint32_t gm_CloseApplication(HAPPLICATION app) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().application(app, f)) return SAR_INVALIDHANDLEERR;
  // The token goes first: if it refuses, the entry stays and the handle can still be used.
  if (hidcmd::cmd_CloseApplication(f.device->device, f.application->id) != CMD_OK) return command_failure();
  // This destroys the gm_application, so f.application must not be used afterwards.
  f.device->applications.remove_if(
      [app](const std::unique_ptr<gm_application>& a) { return a->handle == app; });
  return SAR_OK;
}

uint32_t gm_SetAppProperty(HAPPLICATION app, uint32_t) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  return registry::instance().application(app, f) ? SAR_OK : SAR_FAIL;
}

uint32_t gm_GetAppExtInfo(HAPPLICATION app, uint8_t* b0, uint8_t* b1, uint8_t* b2, uint8_t* b3,
                          uint32_t* word) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().application(app, f)) return SAR_INVALIDHANDLEERR;
  uint8_t info[8] = {};
  size_t n = sizeof info;
  if (hidcmd::cmd_GetAppExtenedInfo(f.device->device, f.application->id, info, &n) != CMD_OK)
    return command_failure();
  if (b0) *b0 = info[0];
  if (b1) *b1 = info[1];
  if (b2) *b2 = info[2];
  if (b3) *b3 = info[3];
  // Low byte first: 34 12 00 00 gives 0x1234. The cast keeps the shift by 24 out of the sign bit
  // of int.
  if (word) *word = info[4] | info[5] << 8 | info[6] << 16 | static_cast<uint32_t>(info[7]) << 24;
  return SAR_OK;
}

uint32_t gm_VerifyPIN(HAPPLICATION app, uint32_t pin_type, const char* pin, uint32_t* retries) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().application(app, f)) return SAR_INVALIDHANDLEERR;
  wiped text;
  // The range test has to come before the cast to one byte below, where 256 would turn into type
  // 0.
  if (pin_type > 1 || !pin_text(pin, text.text)) return SAR_INVALIDPARAMERR;
  uint8_t c[hidcmd::kChallenge];
  // No PIN has been presented yet, so there is no retry count to report and command_failure is
  // used.
  if (!challenge(f.device, c)) return command_failure();
  if (hidcmd::cmd_VerifyPin(f.device->device, c, static_cast<uint8_t>(pin_type), f.application->id,
                            text.text) != CMD_OK)
    return pin_failure(retries);
  return SAR_OK;
}

// Verifies the old PIN first and sends the change only if that succeeds. A wrong old PIN therefore
// ends the call, with its retry count, before the new PIN is passed to a command.
uint32_t gm_ChangePIN(HAPPLICATION app, uint32_t pin_type, const char* old_pin, const char* new_pin,
                      uint32_t* retries) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().application(app, f)) return SAR_INVALIDHANDLEERR;
  wiped old_text, new_text;
  if (pin_type > 1 || !pin_text(old_pin, old_text.text) || !pin_text(new_pin, new_text.text))
    return SAR_INVALIDPARAMERR;
  uint8_t c[hidcmd::kChallenge];
  if (!challenge(f.device, c)) return command_failure();
  const uint8_t type = static_cast<uint8_t>(pin_type);
  if (hidcmd::cmd_VerifyPin(f.device->device, c, type, f.application->id, old_text.text) != CMD_OK)
    return pin_failure(retries);
  // Overwrites c, so the IV of the change comes from new random bytes and not from the challenge
  // used by the verify.
  if (!challenge(f.device, c)) return command_failure();
  if (hidcmd::cmd_ChangePin(f.device->device, hidcmd::challenge_iv(c), type, f.application->id, old_text.text,
                            new_text.text) != CMD_OK)
    return pin_failure(retries);
  return SAR_OK;
}

// Sends the admin PIN and the new user PIN in one command, without a separate verify, so *retries
// is filled from that command's status.
uint32_t gm_UnblockPIN(HAPPLICATION app, const char* admin_pin, const char* new_user_pin, uint32_t* retries) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().application(app, f)) return SAR_INVALIDHANDLEERR;
  wiped admin, user;
  if (!pin_text(admin_pin, admin.text) || !pin_text(new_user_pin, user.text)) return SAR_INVALIDPARAMERR;
  uint8_t c[hidcmd::kChallenge];
  if (!challenge(f.device, c)) return command_failure();
  if (hidcmd::cmd_UnblockPin(f.device->device, hidcmd::challenge_iv(c), f.application->id, admin.text,
                             user.text) != CMD_OK)
    return pin_failure(retries);
  return SAR_OK;
}

uint32_t gm_ReloadPIN(HAPPLICATION app, const char* new_user_pin) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().application(app, f)) return SAR_INVALIDHANDLEERR;
  wiped user;
  if (!pin_text(new_user_pin, user.text)) return SAR_INVALIDPARAMERR;
  uint8_t c[hidcmd::kChallenge];
  if (!challenge(f.device, c)) return command_failure();
  if (hidcmd::cmd_ReloadPin(f.device->device, hidcmd::challenge_iv(c), f.application->id, user.text) !=
      CMD_OK)
    return command_failure();
  return SAR_OK;
}

// The values land in local bytes first, so the caller's outputs change only on success. Null
// outputs are skipped.
uint32_t gm_GetPINInfo(HAPPLICATION app, uint32_t pin_type, uint32_t* max_retries, uint32_t* remaining,
                       int* default_pin) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().application(app, f)) return SAR_INVALIDHANDLEERR;
  if (pin_type > 1) return SAR_INVALIDPARAMERR;
  uint8_t maximum = 0, left = 0, dflt = 0;
  if (hidcmd::cmd_GetPinInfo(f.device->device, static_cast<uint8_t>(pin_type), f.application->id, &maximum,
                             &left, &dflt) != CMD_OK)
    return command_failure();
  if (max_retries) *max_retries = maximum;
  if (remaining) *remaining = left;
  if (default_pin) *default_pin = dflt;
  return SAR_OK;
}

uint32_t gm_ClearSecureState(HAPPLICATION app) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().application(app, f)) return SAR_INVALIDHANDLEERR;
  return hidcmd::cmd_ClearSecureState(f.device->device, f.application->id) == CMD_OK ? SAR_OK
                                                                                     : command_failure();
}

uint32_t gm_CreateFile(HAPPLICATION app, const char* name, uint32_t size, uint32_t read_rights,
                       uint32_t write_rights) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().application(app, f)) return SAR_INVALIDHANDLEERR;
  std::string text;
  // Tested apart from the length, so that a null name gives SAR_INVALIDPARAMERR and an overlong
  // one SAR_NAMELENERR.
  if (!name) return SAR_INVALIDPARAMERR;
  if (!bounded_text(name, kFileNameMax, text)) return SAR_NAMELENERR;
  if (size >= kFileSizeLimit) return SAR_INDATALENERR;
  if (!valid_right(read_rights) || !valid_right(write_rights)) return SAR_INVALIDPARAMERR;
  // Layout: zero-padded name at 0, size at 32 high byte first, read rights at 36 and write rights
  // at 40, both low byte first.
  uint8_t block[44] = {};
  memcpy(block, text.data(), text.size());
  hidcmd::put_be32(size, block + 32);
  for (int i = 0; i < 4; ++i) {
    block[36 + i] = static_cast<uint8_t>(read_rights >> (8 * i));
    block[40 + i] = static_cast<uint8_t>(write_rights >> (8 * i));
  }
  return hidcmd::cmd_CreateFile(f.device->device, f.application->id, block, sizeof block) == CMD_OK
             ? SAR_OK
             : command_failure();
}

uint32_t gm_DeleteFile(HAPPLICATION app, const char* name) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().application(app, f)) return SAR_INVALIDHANDLEERR;
  std::string text;
  if (!name) return SAR_INVALIDPARAMERR;
  if (!bounded_text(name, kFileNameMax, text)) return SAR_NAMELENERR;
  return hidcmd::cmd_DeleteFile(f.device->device, f.application->id, text) == CMD_OK ? SAR_OK
                                                                                     : command_failure();
}

uint32_t gm_EnumFiles(HAPPLICATION app, char* list, uint32_t* length) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().application(app, f)) return SAR_INVALIDHANDLEERR;
  if (!length) return SAR_INVALIDPARAMERR;
  std::vector<uint8_t> names;
  uint32_t r = read_list(
      kFileListPiece,
      [&](uint8_t* b, size_t* n) { return hidcmd::cmd_EnumFiles(f.device->device, f.application->id, b, n); },
      names);
  if (r != SAR_OK) return r;
  return copy_out(names.data(), names.size(), reinterpret_cast<uint8_t*>(list), length);
}

uint32_t gm_GetFileInfo(HAPPLICATION app, const char* name, FILEATTRIBUTE* info) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().application(app, f)) return SAR_INVALIDHANDLEERR;
  std::string text;
  if (!bounded_text(name, kFileNameMax, text)) return SAR_INVALIDPARAMERR;
  uint32_t size = 0, read_rights = 0, write_rights = 0;
  if (hidcmd::cmd_GetFileInfo(f.device->device, f.application->id, text, &size, &read_rights,
                              &write_rights) != CMD_OK)
    return command_failure();
  if (info) {
    *info = FILEATTRIBUTE{};
    memcpy(info->name, text.data(), text.size());
    info->size = size;
    info->read_rights = read_rights;
    info->write_rights = write_rights;
  }
  return SAR_OK;
}

// Reads up to length bytes in command-sized pieces. *out is the buffer's capacity on entry and the
// number of bytes read on success.
uint32_t gm_ReadFile(HAPPLICATION app, const char* name, uint32_t offset, uint32_t length, uint8_t* buffer,
                     uint32_t* out) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().application(app, f)) return SAR_INVALIDHANDLEERR;
  std::string text;
  if (!buffer || !out || !bounded_text(name, kFileNameMax, text)) return SAR_INVALIDPARAMERR;
  if (*out < length) {
    *out = length;
    return SAR_BUFFER_TOO_SMALL;
  }
  const uint32_t piece = static_cast<uint32_t>(hidcmd::max_data_size(f.device->device));
  uint32_t done = 0;
  while (done < length) {
    const uint32_t ask = std::min(piece, length - done);
    // Tested for each piece because the offset is cast to 16 bits. From offset 65000 in pieces of
    // 400, those at 65000 and 65400 pass and the one at 65800 is refused.
    if (offset + done > 0xFFFF) return SAR_INDATALENERR;
    size_t n = ask;
    if (hidcmd::cmd_ReadFile(f.device->device, f.application->id, text, static_cast<uint16_t>(offset + done),
                             &n, buffer + done) != CMD_OK)
      return command_failure();
    done += static_cast<uint32_t>(n);
    // A short piece is taken as the end of the data, so the call succeeds with fewer bytes than
    // requested.
    if (n < ask) break;
  }
  *out = done;
  return SAR_OK;
}

// Writes the pieces in order and not as one unit: if a later one fails, the earlier ones have
// already been written and no count is returned.
uint32_t gm_WriteFile(HAPPLICATION app, const char* name, uint32_t offset, const uint8_t* data,
                      uint32_t length) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().application(app, f)) return SAR_INVALIDHANDLEERR;
  std::string text;
  // Null data is accepted with length 0; the loop then sends nothing and the call succeeds.
  if ((!data && length) || !bounded_text(name, kFileNameMax, text)) return SAR_INVALIDPARAMERR;
  const uint32_t piece = static_cast<uint32_t>(hidcmd::max_data_size(f.device->device));
  for (uint32_t done = 0; done < length;) {
    const uint32_t n = std::min(piece, length - done);
    if (offset + done > 0xFFFF) return SAR_INDATALENERR;
    if (hidcmd::cmd_WriteFile(f.device->device, f.application->id, text, static_cast<uint16_t>(offset + done),
                              data + done, n) != CMD_OK)
      return command_failure();
    done += n;
  }
  return SAR_OK;
}

}  // namespace skapi
