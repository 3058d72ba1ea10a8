// The token's command set: one function per command. Each builds its command, exchanges it with the
// registered device, sets the process-wide status word (cmd_last_status) and returns a command_result:
// CMD_OK with the outputs written; CMD_EXCHANGE_FAILED (the status word holds SW_NOT_SERIALISED ..
// SW_REPLY_TOO_SHORT; also for an argument that does not fit its field); CMD_STATUS (the token's status
// word is not 9000, or 6A9E where a list or certificate piece accepts it); CMD_REPLY_SIZE (the reply is
// shorter than the outputs need or larger than the caller's buffer, with the status word 9000).
//
// Integers in command data are big-endian; names go as their characters, unterminated. Buffers with a
// length in/out take the buffer's size and give the reply's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "hiddev/device_base.h"
#include "hidcmd/secure_messaging.h"

namespace hidcmd {

using hiddev::device_base;

inline constexpr size_t kDeviceInfoRaw = 288;
inline constexpr size_t kFormatKeyField = 32;
inline constexpr size_t kSessionKeyField = 32;
inline constexpr size_t kOpenApplicationReply = 10;
inline constexpr int kGenRsaTimeoutMs = 20000;
inline constexpr char kFormatMarker[] = "zefrInit";

// Device and application commands.
// An empty label goes as the header alone: a token label may be blank.
int cmd_SetLabel(device_base* device, const std::string& label);
int cmd_GetDevInfo(device_base* device, uint8_t* buffer, size_t* length);
int cmd_GetShortDevInfo(device_base* device, uint8_t* buffer, size_t* length);
// Exactly n bytes, or CMD_REPLY_SIZE.
int cmd_GenRandom(device_base* device, uint8_t* buffer, size_t n);
int cmd_GetPinInfo(device_base* device, uint8_t pin_type, uint16_t app_id, uint8_t* maximum,
                   uint8_t* remaining, uint8_t* default_pin);
int cmd_ClearSecureState(device_base* device, uint16_t app_id);
int cmd_CreateApplication(device_base* device, const uint8_t* record, size_t length);
int cmd_EnumApplication(device_base* device, uint8_t* buffer, size_t* length);
// The reply must be exactly `size` bytes (the smart-key API reads the 10-byte answer).
int cmd_OpenApplication(device_base* device, const std::string& name, uint8_t* buffer, size_t size);
int cmd_CloseApplication(device_base* device, uint16_t app_id);
int cmd_GetAppExtenedInfo(device_base* device, uint16_t app_id, uint8_t* buffer, size_t* length);

// PIN commands and device authentication, with secure messaging.
int cmd_VerifyPin(device_base* device, const uint8_t challenge[kChallenge], uint8_t pin_type, uint16_t app_id,
                  const std::string& pin);
int cmd_ChangePin(device_base* device, const block16& iv, uint8_t pin_type, uint16_t app_id,
                  const std::string& old_pin, const std::string& new_pin);
int cmd_UnblockPin(device_base* device, const block16& iv, uint16_t app_id, const std::string& admin_pin,
                   const std::string& new_user_pin);
int cmd_ReloadPin(device_base* device, const block16& iv, uint16_t app_id, const std::string& new_pin);
int cmd_DevAuth(device_base* device, uint8_t key_id, const uint8_t* cryptogram, size_t length);

// Files of an application.
int cmd_CreateFile(device_base* device, uint16_t app_id, const uint8_t* record, size_t length);
int cmd_DeleteFile(device_base* device, uint16_t app_id, const std::string& name);
int cmd_EnumFiles(device_base* device, uint16_t app_id, uint8_t* buffer, size_t* length);
int cmd_GetFileInfo(device_base* device, uint16_t app_id, const std::string& name, uint32_t* size,
                    uint32_t* read_rights, uint32_t* write_rights);
// length: in the bytes asked (and the buffer's size), out the bytes read.
int cmd_ReadFile(device_base* device, uint16_t app_id, const std::string& name, uint16_t offset,
                 size_t* length, uint8_t* buffer);
int cmd_WriteFile(device_base* device, uint16_t app_id, const std::string& name, uint16_t offset,
                  const uint8_t* data, size_t length);

// Containers, certificates and key pairs.
int cmd_CreateContainer(device_base* device, uint16_t app_id, const std::string& name,
                        uint16_t* container_id);
int cmd_OpenContainer(device_base* device, uint16_t app_id, const std::string& name, uint16_t* container_id);
int cmd_CloseContainer(device_base* device, uint16_t app_id, uint16_t container_id);
int cmd_EnumContainers(device_base* device, uint16_t app_id, uint8_t* buffer, size_t* length);
int cmd_DeleteContainer(device_base* device, uint16_t app_id, const std::string& name);
int cmd_GetContainerInfo(device_base* device, uint16_t app_id, const std::string& name, uint8_t* type,
                         uint32_t* sign_bits, uint32_t* exchange_bits, uint8_t* sign_certificate,
                         uint8_t* exchange_certificate);
int cmd_ImportCertificate(device_base* device, uint16_t app_id, uint16_t container_id, uint8_t key_spec,
                          const uint8_t* certificate, size_t length);
// skip: the first 4 reply bytes are dropped (the first piece of a certificate).
int cmd_ExportCertificate(device_base* device, bool skip, uint16_t app_id, uint16_t container_id,
                          uint8_t key_spec, uint8_t* buffer, size_t* length);
int cmd_SetmFSCursor(device_base* device, uint16_t value);
int cmd_SetContainerExtInfo(device_base* device, uint16_t app_id, uint16_t container_id, uint16_t offset,
                            const uint8_t* data, size_t length);
int cmd_GetContainerExtInfo(device_base* device, uint16_t app_id, uint16_t container_id, uint16_t offset,
                            size_t* length, uint8_t* buffer);
int cmd_GenRSAKeyPairEx(device_base* device, uint16_t app_id, uint16_t container_id, uint16_t bits,
                        uint8_t key_spec, uint8_t* buffer, size_t* length);
int cmd_ImportExtRSAKeyPair(device_base* device, uint16_t app_id, uint16_t container_id, uint8_t key_spec,
                            const uint8_t* blob, size_t length);
int cmd_DeleteKeyPair(device_base* device, uint16_t app_id, uint16_t container_id, uint8_t key_spec);
int cmd_DeleteCertificate(device_base* device, uint16_t app_id, uint16_t container_id, uint8_t key_spec);
int cmd_ExportPublicKey(device_base* device, uint16_t app_id, uint16_t container_id, uint8_t key_spec,
                        uint8_t* buffer, size_t* length);

// RSA operations.
int cmd_RSAPrivate(device_base* device, uint16_t app_id, uint16_t container_id, uint8_t key_spec,
                   const uint8_t* input, size_t input_length, uint8_t* buffer, size_t* length);
int cmd_RSADecrypt(device_base* device, uint16_t app_id, uint16_t container_id, uint8_t key_spec,
                   const uint8_t* input, size_t input_length, uint8_t* buffer, size_t* length);
int cmd_RSASignEx(device_base* device, uint16_t app_id, uint16_t container_id, uint8_t key_spec,
                  uint8_t hash_code, const uint8_t* data, size_t data_length, uint8_t* buffer,
                  size_t* length);
int cmd_RSAVerify(device_base* device, uint8_t p1, uint8_t p2, const uint8_t* key_block,
                  size_t key_block_length, const uint8_t* data, size_t data_length, const uint8_t* signature,
                  size_t signature_length);
int cmd_ExRSAPubKeyOperation(device_base* device, const uint8_t* key_block, size_t key_block_length,
                             const uint8_t* input, size_t input_length, uint8_t* buffer, size_t* length);

// Session keys and their ciphers.
// The first 32 bytes of the key travel in a zero-filled 32-byte field.
int cmd_SetSessionKey(device_base* device, uint16_t app_id, uint16_t container_id, uint32_t algorithm_id,
                      const uint8_t* key, size_t key_length, uint16_t* key_id);
int cmd_DestroySessionKey(device_base* device, uint16_t app_id, uint16_t container_id, uint16_t key_id);
int cmd_EncryptInit(device_base* device, uint16_t app_id, uint16_t container_id, uint16_t key_id,
                    const uint8_t* iv, size_t iv_length, uint32_t padding_type, uint32_t feedback_bits);
int cmd_DecryptInit(device_base* device, uint16_t app_id, uint16_t container_id, uint16_t key_id,
                    const uint8_t* iv, size_t iv_length, uint32_t padding_type, uint32_t feedback_bits);
int cmd_EncryptUpdate(device_base* device, uint16_t app_id, uint16_t container_id, uint16_t key_id,
                      const uint8_t* data, size_t data_length, uint8_t* buffer, size_t* length);
int cmd_EncryptFinal(device_base* device, uint16_t app_id, uint16_t container_id, uint16_t key_id,
                     const uint8_t* data, size_t data_length, uint8_t* buffer, size_t* length);
int cmd_DecryptUpdate(device_base* device, uint16_t app_id, uint16_t container_id, uint16_t key_id,
                      const uint8_t* data, size_t data_length, uint8_t* buffer, size_t* length);
int cmd_DecryptFinal(device_base* device, uint16_t app_id, uint16_t container_id, uint16_t key_id,
                     const uint8_t* data, size_t data_length, uint8_t* buffer, size_t* length);

// Vendor commands.
// info: the 288-byte raw device information; the key (at most 32 bytes) goes in a zero-filled field.
int cmd_Format(device_base* device, const uint8_t info[kDeviceInfoRaw], const uint8_t* key, size_t key_length,
               uint8_t parameter, uint8_t p1);
int cmd_GetFSMaxCap(device_base* device, uint32_t* capacity);
int cmd_GetRawHWSN(device_base* device, uint8_t* buffer, size_t* length);
// length: in the bytes asked (and the buffer's size), out the bytes read.
int cmd_ReadOemInfo(device_base* device, uint16_t offset, uint8_t* buffer, size_t* length);
int cmd_WriteOemInfo(device_base* device, uint16_t offset, const uint8_t* data, size_t length);

}  // namespace hidcmd
