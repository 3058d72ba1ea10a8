#include "hidcmd/commands.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "hidcmd/apdu.h"
#include "hidcmd/bytes.h"
#include "hidcmd/reply_decoders.h"
#include "hidcmd/results.h"
#include "hidcmd/transaction.h"

namespace hidcmd {
namespace {

constexpr uint8_t kCla = 0x80, kClaVendor = 0xC0, kClaSecure = 0x84, kClaSecureVendor = 0xC4;
constexpr uint8_t kShortInfoP1 = 0x01;

uint8_t hi(uint16_t v) { return static_cast<uint8_t>(v >> 8); }
uint8_t lo(uint16_t v) { return static_cast<uint8_t>(v); }
bool fits16(size_t n) { return n <= 0xFFFF; }
bool fits32(size_t n) { return n <= 0xFFFFFFFFu; }

// An argument that does not fit its field fails like a command that cannot be serialised.
int unserialisable() {
  set_last_status(SW_NOT_SERIALISED);
  return CMD_EXCHANGE_FAILED;
}

bytes u16_data(uint16_t a) {
  bytes d;
  append_be16(d, a);
  return d;
}

bytes ids(uint16_t app_id, uint16_t container_id) {
  bytes d = u16_data(app_id);
  append_be16(d, container_id);
  return d;
}

bytes id_and_name(uint16_t app_id, const std::string& name) {
  bytes d = u16_data(app_id);
  append(d, name);
  return d;
}

// A command whose reply carries nothing of interest.
int send(device_base* device, int case_code, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
         const char* name, bytes data = {}) {
  apdu_command c(case_code, cla, ins, p1, p2, name);
  c.set_data(std::move(data));
  return exchange(device, c);
}

// A command whose reply is copied to the caller.
int fetch(device_base* device, apdu_command& c, uint8_t* buffer, size_t* length, bool more_data_ok = false) {
  int r = exchange(device, c, more_data_ok);
  if (r != CMD_OK) return r;
  return copy_reply(c.reply().data(), c.reply().size(), buffer, length);
}

int fetch(device_base* device, int case_code, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
          const char* name, bytes data, uint8_t* buffer, size_t* length, bool more_data_ok = false) {
  apdu_command c(case_code, cla, ins, p1, p2, name);
  c.set_data(std::move(data));
  return fetch(device, c, buffer, length, more_data_ok);
}

// Application id, Enc(K, new PIN), MAC(K, IV, new PIN): the data of the PIN-setting commands.
int send_new_pin(device_base* device, uint8_t cla, uint8_t ins, uint8_t p2, const char* name,
                 const block16& key, const block16& iv, uint16_t app_id, const std::string& new_pin) {
  const auto* pin = reinterpret_cast<const uint8_t*>(new_pin.data());
  bytes cryptogram = sm_cryptogram(key, pin, new_pin.size());
  mac4 mac;
  if (cryptogram.empty() || !sm_mac(key, iv, pin, new_pin.size(), &mac)) return unserialisable();
  bytes data = u16_data(app_id);
  append(data, cryptogram.data(), cryptogram.size());
  append(data, mac.data(), mac.size());
  return send(device, CASE_EXT_DATA, cla, ins, 0, p2, name, std::move(data));
}

int cipher_init(device_base* device, uint8_t ins, const char* name, uint16_t app_id, uint16_t container_id,
                uint16_t key_id, const uint8_t* iv, size_t iv_length, uint32_t padding_type,
                uint32_t feedback_bits) {
  if (!fits16(iv_length)) return unserialisable();
  bytes d = ids(app_id, container_id);
  append_be16(d, key_id);
  append_be16(d, static_cast<uint16_t>(iv_length));
  append(d, iv, iv_length);
  append_be32(d, padding_type);
  append_be32(d, feedback_bits);
  return send(device, CASE_EXT_DATA, kCla, ins, 0, 0, name, std::move(d));
}

int cipher_step(device_base* device, uint8_t ins, const char* name, uint16_t app_id, uint16_t container_id,
                uint16_t key_id, const uint8_t* data, size_t data_length, uint8_t* buffer, size_t* length) {
  bytes d = ids(app_id, container_id);
  append_be16(d, key_id);
  append(d, data, data_length);
  return fetch(device, CASE_EXT_DATA_LE, kCla, ins, 0, 0, name, std::move(d), buffer, length);
}

int rsa_private(device_base* device, uint8_t ins, uint8_t p2, const char* name, uint16_t app_id,
                uint16_t container_id, uint8_t key_spec, const uint8_t* input, size_t input_length,
                uint8_t* buffer, size_t* length) {
  bytes d = ids(app_id, container_id);
  append(d, input, input_length);
  return fetch(device, CASE_EXT_DATA_LE, kClaVendor, ins, key_spec, p2, name, std::move(d), buffer, length);
}

int container_id_of(device_base* device, uint8_t ins, const char* name, uint16_t app_id,
                    const std::string& cname, uint16_t* container_id) {
  apdu_command c(CASE_EXT_DATA_LE, kCla, ins, 0, 0, name);
  c.set_data(id_and_name(app_id, cname));
  c.set_le(2);
  int r = exchange(device, c);
  if (r != CMD_OK) return r;
  return decode_u16(c.reply().data(), c.reply().size(), container_id);
}

}  // namespace

// Device and application commands.

int cmd_SetLabel(device_base* device, const std::string& label) {
  if (label.empty()) return send(device, CASE_HEADER, kCla, 0x02, 0, 0, "SetLabel");
  return send(device, CASE_EXT_DATA, kCla, 0x02, 0, 0, "SetLabel", bytes(label.begin(), label.end()));
}

int cmd_GetDevInfo(device_base* device, uint8_t* buffer, size_t* length) {
  return fetch(device, CASE_EXT_LE, kCla, 0x04, 0, 0, "GetDevInfo", {}, buffer, length);
}

int cmd_GetShortDevInfo(device_base* device, uint8_t* buffer, size_t* length) {
  return fetch(device, CASE_EXT_LE, kCla, 0x04, kShortInfoP1, 0, "GetShortDevInfo", {}, buffer, length);
}

int cmd_GenRandom(device_base* device, uint8_t* buffer, size_t n) {
  if (n > static_cast<size_t>(kMaxLe)) return unserialisable();
  apdu_command c(CASE_EXT_LE, kCla, 0x50, 0, 0, "GenRandom");
  c.set_le(static_cast<int>(n));
  if (run_command(device, c) != CMD_OK) return CMD_EXCHANGE_FAILED;
  // The reply is copied before the status is judged; a challenge of fewer bytes than asked is no
  // challenge.
  size_t length = n;
  if (copy_reply(c.reply().data(), c.reply().size(), buffer, &length) != CMD_OK) return CMD_REPLY_SIZE;
  if (c.status() != SW_SUCCESS) return CMD_STATUS;
  return length == n ? CMD_OK : CMD_REPLY_SIZE;
}

int cmd_GetPinInfo(device_base* device, uint8_t pin_type, uint16_t app_id, uint8_t* maximum,
                   uint8_t* remaining, uint8_t* default_pin) {
  apdu_command c(CASE_EXT_DATA_LE, kCla, 0x14, 0, pin_type, "GetPinInfo");
  c.set_data(u16_data(app_id));
  c.set_le(3);
  int r = exchange(device, c);
  if (r != CMD_OK) return r;
  return decode_pin_info(c.reply().data(), c.reply().size(), maximum, remaining, default_pin);
}

int cmd_ClearSecureState(device_base* device, uint16_t app_id) {
  return send(device, CASE_EXT_DATA, kCla, 0x1C, 0, 0, "ClearSecureState", u16_data(app_id));
}

int cmd_CreateApplication(device_base* device, const uint8_t* record, size_t length) {
  return send(device, CASE_EXT_DATA, kCla, 0x20, 0, 0, "CreateApplication", bytes(record, record + length));
}

int cmd_EnumApplication(device_base* device, uint8_t* buffer, size_t* length) {
  return fetch(device, CASE_EXT_LE, kCla, 0x22, 0, 0, "EnumApplication", {}, buffer, length, true);
}

int cmd_OpenApplication(device_base* device, const std::string& name, uint8_t* buffer, size_t size) {
  apdu_command c(CASE_EXT_DATA_LE, kCla, 0x26, 0, 0, "OpenApplication");
  c.set_data(bytes(name.begin(), name.end()));
  c.set_le(static_cast<int>(kOpenApplicationReply));
  int r = exchange(device, c);
  if (r != CMD_OK) return r;
  return copy_reply_exact(c.reply().data(), c.reply().size(), buffer, size);
}

int cmd_CloseApplication(device_base* device, uint16_t app_id) {
  return send(device, CASE_EXT_DATA, kCla, 0x28, 0, 0, "CloseApplication", u16_data(app_id));
}

int cmd_GetAppExtenedInfo(device_base* device, uint16_t app_id, uint8_t* buffer, size_t* length) {
  return fetch(device, CASE_EXT_DATA_LE, kClaVendor, 0x60, 0, 0, "GetAppExtenedInfo", u16_data(app_id),
               buffer, length);
}

// PIN commands and device authentication.

int cmd_VerifyPin(device_base* device, const uint8_t challenge[kChallenge], uint8_t pin_type, uint16_t app_id,
                  const std::string& pin) {
  block16 key = verify_pin_key(pin);
  bytes cryptogram = sm_cryptogram(key, challenge, kChallenge);
  OPENSSL_cleanse(key.data(), key.size());
  bytes data = u16_data(app_id);
  append(data, cryptogram.data(), cryptogram.size());
  return send(device, CASE_EXT_DATA, kCla, 0x18, 0, pin_type, "VerifyPin", std::move(data));
}

int cmd_ChangePin(device_base* device, const block16& iv, uint8_t pin_type, uint16_t app_id,
                  const std::string& old_pin, const std::string& new_pin) {
  block16 key = fixed_pin_key(old_pin);
  int r = send_new_pin(device, kClaSecure, 0x16, pin_type, "ChangePin", key, iv, app_id, new_pin);
  OPENSSL_cleanse(key.data(), key.size());
  return r;
}

int cmd_UnblockPin(device_base* device, const block16& iv, uint16_t app_id, const std::string& admin_pin,
                   const std::string& new_user_pin) {
  block16 key = fixed_pin_key(admin_pin);
  int r = send_new_pin(device, kClaSecure, 0x1A, 0, "UnblockPin", key, iv, app_id, new_user_pin);
  OPENSSL_cleanse(key.data(), key.size());
  return r;
}

int cmd_ReloadPin(device_base* device, const block16& iv, uint16_t app_id, const std::string& new_pin) {
  // Key and IV are the same 16 bytes.
  return send_new_pin(device, kClaSecureVendor, 0x34, 0, "ReloadPin", iv, iv, app_id, new_pin);
}

int cmd_DevAuth(device_base* device, uint8_t key_id, const uint8_t* cryptogram, size_t length) {
  return send(device, CASE_EXT_DATA, kCla, 0x10, 0, key_id, "DevAuth",
              bytes(cryptogram, cryptogram + length));
}

// Files.

int cmd_CreateFile(device_base* device, uint16_t app_id, const uint8_t* record, size_t length) {
  return send(device, CASE_EXT_DATA, kCla, 0x30, hi(app_id), lo(app_id), "CreateFile",
              bytes(record, record + length));
}

int cmd_DeleteFile(device_base* device, uint16_t app_id, const std::string& name) {
  return send(device, CASE_EXT_DATA, kCla, 0x32, hi(app_id), lo(app_id), "DeleteFile",
              bytes(name.begin(), name.end()));
}

int cmd_EnumFiles(device_base* device, uint16_t app_id, uint8_t* buffer, size_t* length) {
  return fetch(device, CASE_EXT_LE, kCla, 0x34, hi(app_id), lo(app_id), "EnumFiles", {}, buffer, length,
               true);
}

int cmd_GetFileInfo(device_base* device, uint16_t app_id, const std::string& name, uint32_t* size,
                    uint32_t* read_rights, uint32_t* write_rights) {
  apdu_command c(CASE_EXT_DATA_LE, kCla, 0x36, hi(app_id), lo(app_id), "GetFileInfo");
  c.set_data(bytes(name.begin(), name.end()));
  c.set_le(12);
  int r = exchange(device, c);
  if (r != CMD_OK) return r;
  return decode_file_info(c.reply().data(), c.reply().size(), size, read_rights, write_rights);
}

int cmd_ReadFile(device_base* device, uint16_t app_id, const std::string& name, uint16_t offset,
                 size_t* length, uint8_t* buffer) {
  if (!fits16(*length) || !fits16(name.size())) return unserialisable();
  apdu_command c(CASE_EXT_DATA_LE, kCla, 0x38, 0, 0, "ReadFile");
  bytes d = u16_data(app_id);
  append_be16(d, offset);
  append_be16(d, static_cast<uint16_t>(*length));
  append_be16(d, static_cast<uint16_t>(name.size()));
  append(d, name);
  c.set_data(std::move(d));
  c.set_le(static_cast<int>(*length));
  return fetch(device, c, buffer, length);
}

int cmd_WriteFile(device_base* device, uint16_t app_id, const std::string& name, uint16_t offset,
                  const uint8_t* data, size_t length) {
  if (!fits16(length) || !fits16(name.size())) return unserialisable();
  bytes d = u16_data(app_id);
  append_be16(d, offset);
  append_be16(d, static_cast<uint16_t>(name.size()));
  append(d, name);
  append_be16(d, static_cast<uint16_t>(length));
  append(d, data, length);
  return send(device, CASE_EXT_DATA, kCla, 0x3A, 0, 0, "WriteFile", std::move(d));
}

// Containers, certificates and key pairs.

int cmd_CreateContainer(device_base* device, uint16_t app_id, const std::string& name,
                        uint16_t* container_id) {
  return container_id_of(device, 0x40, "CreateContainer", app_id, name, container_id);
}

int cmd_OpenContainer(device_base* device, uint16_t app_id, const std::string& name, uint16_t* container_id) {
  return container_id_of(device, 0x42, "OpenContainer", app_id, name, container_id);
}

int cmd_CloseContainer(device_base* device, uint16_t app_id, uint16_t container_id) {
  return send(device, CASE_EXT_DATA, kCla, 0x44, 0, 0, "CloseContainer", ids(app_id, container_id));
}

int cmd_EnumContainers(device_base* device, uint16_t app_id, uint8_t* buffer, size_t* length) {
  return fetch(device, CASE_EXT_DATA, kCla, 0x46, 0, 0, "EnumContainers", u16_data(app_id), buffer, length,
               true);
}

int cmd_DeleteContainer(device_base* device, uint16_t app_id, const std::string& name) {
  return send(device, CASE_EXT_DATA, kCla, 0x48, 0, 0, "DeleteContainer", id_and_name(app_id, name));
}

int cmd_GetContainerInfo(device_base* device, uint16_t app_id, const std::string& name, uint8_t* type,
                         uint32_t* sign_bits, uint32_t* exchange_bits, uint8_t* sign_certificate,
                         uint8_t* exchange_certificate) {
  apdu_command c(CASE_EXT_DATA_LE, kCla, 0x4A, 0, 0, "GetContainerInfo");
  c.set_data(id_and_name(app_id, name));
  c.set_le(11);
  int r = exchange(device, c);
  if (r != CMD_OK) return r;
  return decode_container_info(c.reply().data(), c.reply().size(), type, sign_bits, exchange_bits,
                               sign_certificate, exchange_certificate);
}

int cmd_ImportCertificate(device_base* device, uint16_t app_id, uint16_t container_id, uint8_t key_spec,
                          const uint8_t* certificate, size_t length) {
  if (!fits32(length)) return unserialisable();
  apdu_command first(CASE_EXT_DATA, kCla, 0x4C, 0, 0, "ImportCertificate");
  bytes d = ids(app_id, container_id);
  d.push_back(key_spec);
  append_be32(d, static_cast<uint32_t>(length));
  first.set_data(std::move(d));
  return send_chained(device, first, certificate, length);
}

int cmd_ExportCertificate(device_base* device, bool skip, uint16_t app_id, uint16_t container_id,
                          uint8_t key_spec, uint8_t* buffer, size_t* length) {
  apdu_command c(CASE_EXT_DATA_LE, kCla, 0x4E, key_spec, 0, "ExportCertificate");
  c.set_data(ids(app_id, container_id));
  int r = exchange(device, c, true);
  if (r != CMD_OK) return r;
  return copy_certificate(c.reply().data(), c.reply().size(), skip, buffer, length);
}

int cmd_SetmFSCursor(device_base* device, uint16_t value) {
  return send(device, CASE_HEADER, kClaVendor, 0x52, hi(value), lo(value), "SetmFSCursor");
}

int cmd_SetContainerExtInfo(device_base* device, uint16_t app_id, uint16_t container_id, uint16_t offset,
                            const uint8_t* data, size_t length) {
  bytes d = ids(app_id, container_id);
  append(d, data, length);
  return send(device, CASE_EXT_DATA, kClaVendor, 0x70, hi(offset), lo(offset), "SetContainerExtInfo",
              std::move(d));
}

int cmd_GetContainerExtInfo(device_base* device, uint16_t app_id, uint16_t container_id, uint16_t offset,
                            size_t* length, uint8_t* buffer) {
  if (*length > static_cast<size_t>(kMaxLe)) return unserialisable();
  apdu_command c(CASE_EXT_DATA_LE, kClaVendor, 0x72, hi(offset), lo(offset), "GetContainerExtInfo");
  c.set_data(ids(app_id, container_id));
  c.set_le(static_cast<int>(*length));
  return fetch(device, c, buffer, length);
}

int cmd_GenRSAKeyPairEx(device_base* device, uint16_t app_id, uint16_t container_id, uint16_t bits,
                        uint8_t key_spec, uint8_t* buffer, size_t* length) {
  apdu_command c(CASE_EXT_DATA_LE, kClaVendor, 0x26, key_spec, 0, "GenRSAKeyPairEx");
  bytes d = ids(app_id, container_id);
  append_be16(d, bits);
  c.set_data(std::move(d));
  c.set_timeout(kGenRsaTimeoutMs);
  return fetch(device, c, buffer, length);
}

int cmd_ImportExtRSAKeyPair(device_base* device, uint16_t app_id, uint16_t container_id, uint8_t key_spec,
                            const uint8_t* blob, size_t length) {
  apdu_command first(CASE_EXT_DATA, kClaVendor, 0x20, key_spec, 0, "ImportExtRSAKeyPair");
  first.set_data(ids(app_id, container_id));
  return send_chained(device, first, blob, length);
}

int cmd_DeleteKeyPair(device_base* device, uint16_t app_id, uint16_t container_id, uint8_t key_spec) {
  return send(device, CASE_EXT_DATA, kClaVendor, 0x22, key_spec, 0, "DeleteKeyPair",
              ids(app_id, container_id));
}

int cmd_DeleteCertificate(device_base* device, uint16_t app_id, uint16_t container_id, uint8_t key_spec) {
  return send(device, CASE_EXT_DATA, kClaVendor, 0x24, key_spec, 0, "DeleteCertificate",
              ids(app_id, container_id));
}

int cmd_ExportPublicKey(device_base* device, uint16_t app_id, uint16_t container_id, uint8_t key_spec,
                        uint8_t* buffer, size_t* length) {
  return fetch(device, CASE_EXT_DATA_LE, kCla, 0x88, key_spec, 0, "ExportPublicKey",
               ids(app_id, container_id), buffer, length);
}

// RSA operations.

int cmd_RSAPrivate(device_base* device, uint16_t app_id, uint16_t container_id, uint8_t key_spec,
                   const uint8_t* input, size_t input_length, uint8_t* buffer, size_t* length) {
  return rsa_private(device, 0x16, 0, "RSAPrivate", app_id, container_id, key_spec, input, input_length,
                     buffer, length);
}

int cmd_RSADecrypt(device_base* device, uint16_t app_id, uint16_t container_id, uint8_t key_spec,
                   const uint8_t* input, size_t input_length, uint8_t* buffer, size_t* length) {
  return rsa_private(device, 0x1A, 0, "RSADecrypt", app_id, container_id, key_spec, input, input_length,
                     buffer, length);
}

int cmd_RSASignEx(device_base* device, uint16_t app_id, uint16_t container_id, uint8_t key_spec,
                  uint8_t hash_code, const uint8_t* data, size_t data_length, uint8_t* buffer,
                  size_t* length) {
  return rsa_private(device, 0x1C, hash_code, "RSASignEx", app_id, container_id, key_spec, data, data_length,
                     buffer, length);
}

int cmd_RSAVerify(device_base* device, uint8_t p1, uint8_t p2, const uint8_t* key_block,
                  size_t key_block_length, const uint8_t* data, size_t data_length, const uint8_t* signature,
                  size_t signature_length) {
  if (!fits32(data_length) || !fits16(signature_length)) return unserialisable();
  bytes d;
  append(d, key_block, key_block_length);
  append_be32(d, static_cast<uint32_t>(data_length));
  append(d, data, data_length);
  append_be16(d, static_cast<uint16_t>(signature_length));
  append(d, signature, signature_length);
  return send(device, CASE_EXT_DATA, kCla, 0x5E, p1, p2, "RSAVerify", std::move(d));
}

int cmd_ExRSAPubKeyOperation(device_base* device, const uint8_t* key_block, size_t key_block_length,
                             const uint8_t* input, size_t input_length, uint8_t* buffer, size_t* length) {
  if (!fits32(input_length)) return unserialisable();
  bytes d;
  append(d, key_block, key_block_length);
  append_be32(d, static_cast<uint32_t>(input_length));
  append(d, input, input_length);
  return fetch(device, CASE_EXT_DATA_LE, kCla, 0x60, 0, 0, "ExRSAPubKeyOperation", std::move(d), buffer,
               length);
}

// Session keys and ciphers.

int cmd_SetSessionKey(device_base* device, uint16_t app_id, uint16_t container_id, uint32_t algorithm_id,
                      const uint8_t* key, size_t key_length, uint16_t* key_id) {
  bytes d = ids(app_id, container_id);
  append_be32(d, algorithm_id);
  const size_t field = d.size();
  d.resize(field + kSessionKeyField, 0);
  if (key_length) std::memcpy(d.data() + field, key, std::min(key_length, kSessionKeyField));
  apdu_command c(CASE_EXT_DATA_LE, kClaVendor, 0x12, 0, 0, "SetSessionKey");
  c.set_data(std::move(d));
  int r = exchange(device, c);
  if (r != CMD_OK) return r;
  return decode_u16(c.reply().data(), c.reply().size(), key_id);
}

int cmd_DestroySessionKey(device_base* device, uint16_t app_id, uint16_t container_id, uint16_t key_id) {
  bytes d = ids(app_id, container_id);
  append_be16(d, key_id);
  return send(device, CASE_EXT_DATA, kCla, 0xC4, 0, 0, "DestroySessionKey", std::move(d));
}

int cmd_EncryptInit(device_base* device, uint16_t app_id, uint16_t container_id, uint16_t key_id,
                    const uint8_t* iv, size_t iv_length, uint32_t padding_type, uint32_t feedback_bits) {
  return cipher_init(device, 0xA4, "EncryptInit", app_id, container_id, key_id, iv, iv_length, padding_type,
                     feedback_bits);
}

int cmd_DecryptInit(device_base* device, uint16_t app_id, uint16_t container_id, uint16_t key_id,
                    const uint8_t* iv, size_t iv_length, uint32_t padding_type, uint32_t feedback_bits) {
  return cipher_init(device, 0xAC, "DecryptInit", app_id, container_id, key_id, iv, iv_length, padding_type,
                     feedback_bits);
}

int cmd_EncryptUpdate(device_base* device, uint16_t app_id, uint16_t container_id, uint16_t key_id,
                      const uint8_t* data, size_t data_length, uint8_t* buffer, size_t* length) {
  return cipher_step(device, 0xA8, "EncryptUpdate", app_id, container_id, key_id, data, data_length, buffer,
                     length);
}

int cmd_EncryptFinal(device_base* device, uint16_t app_id, uint16_t container_id, uint16_t key_id,
                     const uint8_t* data, size_t data_length, uint8_t* buffer, size_t* length) {
  return cipher_step(device, 0xAA, "EncryptFinal", app_id, container_id, key_id, data, data_length, buffer,
                     length);
}

int cmd_DecryptUpdate(device_base* device, uint16_t app_id, uint16_t container_id, uint16_t key_id,
                      const uint8_t* data, size_t data_length, uint8_t* buffer, size_t* length) {
  return cipher_step(device, 0xB0, "DecryptUpdate", app_id, container_id, key_id, data, data_length, buffer,
                     length);
}

int cmd_DecryptFinal(device_base* device, uint16_t app_id, uint16_t container_id, uint16_t key_id,
                     const uint8_t* data, size_t data_length, uint8_t* buffer, size_t* length) {
  return cipher_step(device, 0xB2, "DecryptFinal", app_id, container_id, key_id, data, data_length, buffer,
                     length);
}

// Vendor commands.

int cmd_Format(device_base* device, const uint8_t info[kDeviceInfoRaw], const uint8_t* key, size_t key_length,
               uint8_t parameter, uint8_t p1) {
  if (key_length > kFormatKeyField) return unserialisable();
  bytes d;
  append(d, kFormatMarker);
  append(d, info, kDeviceInfoRaw);
  const size_t field = d.size();
  d.resize(field + kFormatKeyField, 0);
  if (key_length) std::memcpy(d.data() + field, key, key_length);
  d.push_back(static_cast<uint8_t>(key_length));
  d.push_back(parameter);
  return send(device, CASE_EXT_DATA, kClaVendor, 0x00, p1, 0, "Format", std::move(d));
}

int cmd_GetFSMaxCap(device_base* device, uint32_t* capacity) {
  apdu_command c(CASE_EXT_LE, kClaVendor, 0x02, 0, 0, "GetFSMaxCap");
  c.set_le(4);
  int r = exchange(device, c);
  if (r != CMD_OK) return r;
  return decode_u32(c.reply().data(), c.reply().size(), capacity);
}

int cmd_GetRawHWSN(device_base* device, uint8_t* buffer, size_t* length) {
  return fetch(device, CASE_EXT_LE, kClaVendor, 0x04, 0, 0, "GetRawHWSN", {}, buffer, length);
}

int cmd_ReadOemInfo(device_base* device, uint16_t offset, uint8_t* buffer, size_t* length) {
  if (*length > static_cast<size_t>(kMaxLe)) return unserialisable();
  apdu_command c(CASE_EXT_LE, kClaVendor, 0x0A, hi(offset), lo(offset), "ReadOemInfo");
  c.set_le(static_cast<int>(*length));
  return fetch(device, c, buffer, length);
}

int cmd_WriteOemInfo(device_base* device, uint16_t offset, const uint8_t* data, size_t length) {
  return send(device, CASE_EXT_DATA, kClaVendor, 0x0C, hi(offset), lo(offset), "WriteOemInfo",
              bytes(data, data + length));
}

}  // namespace hidcmd
