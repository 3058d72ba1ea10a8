// The smart-key API: the programming interface through which the module works a token (devices,
// applications, PINs, files, containers, RSA keys, session keys and ciphers).
//
// Every function returns a result of skapi/results.h and runs under the API mutex (a named mutex shared
// by every process that uses the same device filter). Handles are numbers looked up in the registry:
// devices count up from 4096; applications, containers and session keys take numbers of one counter
// that starts above every device number. A value that was never handed out, or whose record is gone,
// is refused, never followed.
//
// Variable-length outputs take a buffer and a length in/out: a null buffer asks for the size (result 0),
// a short buffer gives SAR_BUFFER_TOO_SMALL with the needed length. Name lists are names each ended by a
// NUL, and one more NUL at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "skapi/results.h"

namespace skapi {

using DEVHANDLE = uint32_t;
using HAPPLICATION = uint64_t;
using HCONTAINER = uint64_t;
using HANDLE = uint64_t;

inline constexpr DEVHANDLE kFirstDeviceHandle = 4096;
inline constexpr size_t kDeviceNameMax = 255;
inline constexpr size_t kApplicationNameMax = 31;
inline constexpr size_t kContainerNameMax = 127;
inline constexpr size_t kCreateContainerNameMax = 39;
inline constexpr size_t kDeviceFilterMax = 248;  // "Global\" + the filter fits a 256-byte name
inline constexpr size_t kLabelFilterMax = 63;
inline constexpr size_t kListMax = 65536;  // largest list the readers gather
inline constexpr char kDefaultDeviceFilter[] = "tr5400,vid_055c&pid_db08,vid_055c&pid_e618";

// Device information as the API gives it (294 bytes on the wire of the original interface; here a
// plain record, converted field by field).
struct DEVINFO {
  uint8_t version[2] = {};
  char manufacturer[64] = {};
  char issuer[64] = {};
  char label[32] = {};
  char serial[32] = {};
  uint8_t hw_version[2] = {};
  uint8_t fw_version[2] = {};
  uint32_t alg_sym_cap = 0;
  uint32_t alg_asym_cap = 0;
  uint32_t alg_hash_cap = 0;
  uint32_t dev_auth_alg_id = 0;
  uint32_t total_space = 0;
  uint32_t free_space = 0;
  uint32_t max_ecc_buffer_size = 0;
  uint32_t max_buffer_size = 0;
  uint8_t reserved[64] = {};
};
inline constexpr size_t kDevInfoRaw = 288;
void gm_DevInfoFromRaw(const uint8_t raw[kDevInfoRaw], DEVINFO* info);
void gm_DevInfoToRaw(const DEVINFO& info, uint8_t raw[kDevInfoRaw]);

struct FILEATTRIBUTE {
  char name[32] = {};
  uint32_t size = 0;
  uint32_t read_rights = 0;
  uint32_t write_rights = 0;
};

// RSA public key: modulus big-endian right-aligned in 256 bytes, exponent 4 bytes big-endian.
struct RSAPUBLICKEYBLOB {
  uint32_t alg_id = 0;
  uint32_t bit_len = 0;
  uint8_t modulus[256] = {};
  uint8_t public_exponent[4] = {};
};
inline constexpr uint32_t kRsaPublicBlobSize = 268;
inline constexpr uint32_t kEccPublicBlobSize = 132;
inline constexpr uint32_t kRsaAlgId = 0x10000;

struct ECCPUBLICKEYBLOB {
  uint32_t bit_len = 0;
  uint8_t x[64] = {};
  uint8_t y[64] = {};
};

struct BLOCKCIPHERPARAM {
  uint8_t iv[32] = {};
  uint32_t iv_len = 0;
  uint32_t padding_type = 0;
  uint32_t feed_bit_len = 0;
};

// Filters (no mutex): a null or empty argument keeps the current value. A device filter of more than
// kDeviceFilterMax characters, or a label filter of more than kLabelFilterMax, is refused
// (SAR_INVALIDPARAMERR) and changes nothing.
uint32_t gm_SetDeviceFilter(const char* device_filter, const char* label_filter);
std::string gm_DeviceFilter();
std::string gm_LabelFilter();

// Devices.
uint32_t gm_EnumDev(int present, char* list, uint32_t* length);
uint32_t gm_ConnectDev(const char* name, DEVHANDLE* handle);
uint32_t gm_DisConnectDev(DEVHANDLE handle);
uint32_t gm_GetDevInfo(DEVHANDLE handle, DEVINFO* info);
uint32_t gm_SetLabel(DEVHANDLE handle, const char* label);
uint32_t gm_GetRawHWSN(DEVHANDLE handle, uint8_t* buffer, uint32_t* length);
uint32_t gm_ReadOemInfo(DEVHANDLE handle, uint32_t offset, uint32_t length, uint8_t* buffer, uint32_t* out);
uint32_t gm_WriteOemInfo(DEVHANDLE handle, uint32_t offset, uint32_t length, const uint8_t* data);
// 0, the tries left (1..15), or a failure.
uint32_t gm_DevAuth(DEVHANDLE handle, const uint8_t* cryptogram, uint32_t length);
uint32_t gm_DevAuthEx(DEVHANDLE handle, const uint8_t* cryptogram, uint32_t length, uint8_t key_id);
uint32_t gm_GenRandom(DEVHANDLE handle, uint8_t* buffer, uint32_t length);
uint32_t gm_FormatDevice(DEVHANDLE handle, const DEVINFO& templ, const uint8_t* key, uint32_t key_length,
                         uint8_t parameter, uint8_t p1);
// Blocks until a token arrives (event 1) or leaves (event 2), with its name in the list; a cancel gives
// SAR_WAIT_CANCELLED.
uint32_t gm_WaitForDevEvent(char* names, uint32_t* length, uint32_t* event);
// Ends a running wait, or the next one to start (a cancel is kept until a wait takes it).
uint32_t gm_CancelWaitForDevEvent();
// Drops a cancel that no wait took (a new event-waiting thread starts clean).
void gm_ResetDevEventCancel();

// Applications and PINs.
inline constexpr uint32_t kAdminPin = 0, kUserPin = 1;
uint32_t gm_EnumApplication(DEVHANDLE handle, char* list, uint32_t* length);
uint32_t gm_OpenApplication(DEVHANDLE handle, const char* name, HAPPLICATION* app);
uint32_t gm_CreateApplication(DEVHANDLE handle, const char* name, const char* admin_pin,
                              uint32_t admin_retries, const char* user_pin, uint32_t user_retries,
                              uint32_t create_rights, const uint8_t pin_lengths[4], HAPPLICATION* app);
uint32_t gm_CloseApplication(HAPPLICATION app);
uint32_t gm_SetAppProperty(HAPPLICATION app, uint32_t property);
uint32_t gm_GetAppExtInfo(HAPPLICATION app, uint8_t* b0, uint8_t* b1, uint8_t* b2, uint8_t* b3,
                          uint32_t* word);
uint32_t gm_VerifyPIN(HAPPLICATION app, uint32_t pin_type, const char* pin, uint32_t* retries);
uint32_t gm_ChangePIN(HAPPLICATION app, uint32_t pin_type, const char* old_pin, const char* new_pin,
                      uint32_t* retries);
uint32_t gm_UnblockPIN(HAPPLICATION app, const char* admin_pin, const char* new_user_pin, uint32_t* retries);
uint32_t gm_ReloadPIN(HAPPLICATION app, const char* new_user_pin);
uint32_t gm_GetPINInfo(HAPPLICATION app, uint32_t pin_type, uint32_t* max_retries, uint32_t* remaining,
                       int* default_pin);
uint32_t gm_ClearSecureState(HAPPLICATION app);

// Files.
uint32_t gm_CreateFile(HAPPLICATION app, const char* name, uint32_t size, uint32_t read_rights,
                       uint32_t write_rights);
uint32_t gm_DeleteFile(HAPPLICATION app, const char* name);
uint32_t gm_EnumFiles(HAPPLICATION app, char* list, uint32_t* length);
uint32_t gm_GetFileInfo(HAPPLICATION app, const char* name, FILEATTRIBUTE* info);
uint32_t gm_ReadFile(HAPPLICATION app, const char* name, uint32_t offset, uint32_t length, uint8_t* buffer,
                     uint32_t* out);
uint32_t gm_WriteFile(HAPPLICATION app, const char* name, uint32_t offset, const uint8_t* data,
                      uint32_t length);

// Containers, certificates and RSA keys.
uint32_t gm_CreateContainer(HAPPLICATION app, const char* name, HCONTAINER* container);
uint32_t gm_OpenContainer(HAPPLICATION app, const char* name, HCONTAINER* container);
uint32_t gm_CloseContainer(HCONTAINER container);
uint32_t gm_DeleteContainer(HAPPLICATION app, const char* name);
uint32_t gm_EnumContainer(HAPPLICATION app, char* list, uint32_t* length);
uint32_t gm_GetContainerInfo(HCONTAINER container, uint8_t* type, uint32_t* sign_bits,
                             uint32_t* exchange_bits, uint8_t* sign_cert, uint8_t* exchange_cert);
uint32_t gm_ImportCertificate(HCONTAINER container, uint8_t key_spec, const uint8_t* cert, uint32_t length);
uint32_t gm_ExportCertificate(HCONTAINER container, uint8_t key_spec, uint8_t* buffer, uint32_t* length);
// The command layer's own result (0 ok, 1 transport failure, 2 status other than 9000, 3 short answer),
// or SAR_INVALIDHANDLEERR.
uint32_t gm_SetContainerExtInfo(HCONTAINER container, uint32_t offset, uint32_t length, const uint8_t* data);
uint32_t gm_GetContainerExtInfo(HCONTAINER container, uint32_t offset, uint32_t length, uint8_t* buffer);
uint32_t gm_GenRSAKeyPair(HCONTAINER container, uint8_t key_spec, uint32_t bits, RSAPUBLICKEYBLOB* blob);
uint32_t gm_ImportExtRSAKeyPair(HCONTAINER container, uint8_t key_spec, const uint8_t* blob, uint32_t length);
// Writes the 268-byte RSA or the 132-byte ECC blob, little-endian header words.
uint32_t gm_ExportPublicKey(HCONTAINER container, uint8_t key_spec, uint8_t* blob, uint32_t* length);
uint32_t gm_RSAPrivate(HCONTAINER container, uint8_t key_spec, const uint8_t* input, uint32_t length,
                       uint8_t* output, uint32_t* out);
uint32_t gm_RSADecrypt(HCONTAINER container, uint8_t key_spec, const uint8_t* input, uint32_t length,
                       uint8_t* output, uint32_t* out);
uint32_t gm_RSASignData(HCONTAINER container, uint8_t key_spec, uint32_t hash, const uint8_t* data,
                        uint32_t length, uint8_t* signature, uint32_t* out);
uint32_t gm_DeleteKeyPair(HCONTAINER container, uint8_t key_spec);
uint32_t gm_DeleteCertificate(HCONTAINER container, uint8_t key_spec);
uint32_t gm_ExtRSAPubKeyOperation(DEVHANDLE handle, const RSAPUBLICKEYBLOB& key, const uint8_t* input,
                                  uint32_t length, uint8_t* output, uint32_t* out);
uint32_t gm_RSAVerify(DEVHANDLE handle, const RSAPUBLICKEYBLOB* key, uint32_t hash, const uint8_t* data,
                      uint32_t length, const uint8_t* signature, uint32_t signature_length);

// Session keys.
uint32_t gm_SetSymmKey(HCONTAINER container, const uint8_t* key, uint32_t alg_id, HANDLE* handle);
uint32_t gm_CloseHandle(HANDLE handle);

// Ciphers of a session key. Tokens whose transport has a direct channel larger than a command take the
// data of the one-shot and update steps through it (the *Direct forms).
uint32_t gm_EncryptInit(HANDLE key, BLOCKCIPHERPARAM param);
uint32_t gm_Encrypt(HANDLE key, const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* out);
uint32_t gm_EncryptUpdate(HANDLE key, const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* out);
uint32_t gm_EncryptFinal(HANDLE key, uint8_t* output, uint32_t* out);
uint32_t gm_DecryptInit(HANDLE key, BLOCKCIPHERPARAM param);
uint32_t gm_Decrypt(HANDLE key, const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* out);
// A buffer shorter than this step's output is refused before anything is sent.
uint32_t gm_DecryptUpdate(HANDLE key, const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* out);
uint32_t gm_DecryptFinal(HANDLE key, uint8_t* output, uint32_t* out);
uint32_t gm_EncryptDirect(HANDLE key, const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* out);
uint32_t gm_DecryptDirect(HANDLE key, const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* out);
uint32_t gm_EncryptUpdateDirect(HANDLE key, const uint8_t* input, uint32_t length, uint8_t* output,
                                uint32_t* out);
uint32_t gm_DecryptUpdateDirect(HANDLE key, const uint8_t* input, uint32_t length, uint8_t* output,
                                uint32_t* out);

// Test and teardown support: disconnects nothing on the token, frees every record (as the module's
// unload does).
void gm_FreeRegistry();

// Holds the API mutex for its scope (recursively, as every call takes it), so that several calls and
// what the caller does between them are one step for every thread and process on the tokens.
class api_scope {
 public:
  api_scope();
  ~api_scope();
  api_scope(const api_scope&) = delete;
  api_scope& operator=(const api_scope&) = delete;
  // False when the mutex could not be had: the caller must not go on as if it were one step.
  bool held_lock() const;
  explicit operator bool() const { return held_lock(); }

 private:
  struct held;
  std::unique_ptr<held> held_;
};

}  // namespace skapi
