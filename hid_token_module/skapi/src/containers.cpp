// Containers, their certificates and RSA key pairs, public-key operations and session keys.
#include <cstring>

#include "hidcmd/bytes.h"
#include "hidcmd/commands.h"
#include "hidcmd/results.h"
#include "hidcmd/transaction.h"
#include "list_reader.h"
#include "registry.h"

namespace skapi {
namespace {

using hidcmd::CMD_OK;

// Piece size handed to read_list, which gathers the container names for gm_EnumContainer before
// anything reaches the caller's buffer.
constexpr size_t kContainerListPiece = 1024;
// Certificates are read in steps of this size; a 3000-byte certificate takes two reads, of 2048
// and 952 bytes.
constexpr size_t kCertificatePiece = 2048;
// Upper bound on a certificate gathered by gm_ExportCertificate. It stops a token that keeps
// announcing more data from growing the buffer without end.
constexpr size_t kCertificateMax = 16384;
// The one key id that gm_SetSymmKey may free when the token has no room for a further session key.
constexpr uint16_t kSacrificedKeyId = 8;

// Writes the least significant byte first whatever the host's byte order: 256 becomes 00 01 00 00.
// The exported blobs use this order, while the token's own answers carry big-endian numbers.
void put_le32(uint32_t v, uint8_t* p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Shared end of creating and opening. It runs only after the token has accepted the command and
// supplied the id, so a refused command leaves no record behind. Nothing looks for an existing
// record: opening one container twice gives two records, each with its own handle.
uint32_t register_container(found& f, const std::string& name, uint16_t id, HCONTAINER* out) {
  auto c = std::make_unique<gm_container>();
  c->handle = registry::instance().next_object_handle();
  c->name = name;
  c->id = id;
  // The application id is kept in the record because gm_SetSymmKey and gm_CloseHandle address the
  // token through the container alone.
  c->app_id = f.application->id;
  *out = c->handle;
  // The application owns the record from here on; the handle had to be read before the move, which
  // leaves the local pointer empty.
  f.application->containers.push_back(std::move(c));
  return SAR_OK;
}

// The token's public-key block: bits (4 bytes), the modulus from the end of its field, the exponent.
bool key_block(const RSAPUBLICKEYBLOB& key, std::vector<uint8_t>& out) {
  // The limit also keeps the byte count at 256 or less, so the subtraction that finds the start of
  // the modulus cannot run below the start of its field.
  if (key.bit_len == 0 || key.bit_len > 2048) return false;
  // Rounds up to whole bytes: 1024 bits give 128, and 1023 bits give 128 as well.
  const size_t n = (key.bit_len + 7) / 8;
  out.clear();
  hidcmd::append_be32(out, key.bit_len);
  // The modulus is right-aligned in its field, so a 1024-bit key is taken from the last 128 bytes
  // and the zero padding before it is not sent.
  hidcmd::append(out, key.modulus + sizeof key.modulus - n, n);
  hidcmd::append(out, key.public_exponent, 4);
  return true;
}

}  // namespace

// The token is asked first and the record made second. The lock is held across both, so no other
// call that takes it can see the container between the two steps.
uint32_t gm_CreateContainer(HAPPLICATION app, const char* name, HCONTAINER* container) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  // The handle is checked before the arguments, so a call with both wrong reports the handle.
  if (!registry::instance().application(app, f)) return SAR_INVALIDHANDLEERR;
  std::string text;
  // Creation has its own length constant, apart from the one used for opening and deleting. An
  // empty name is refused here and never sent.
  if (!container || !bounded_text(name, kCreateContainerNameMax, text) || text.empty())
    return SAR_INVALIDPARAMERR;
  uint16_t id = 0;
  if (hidcmd::cmd_CreateContainer(f.device->device, f.application->id, text, &id) != CMD_OK)
    return command_failure();
  return register_container(f, text, id, container);
}

// Differs from creation in the command and the name limit only; the token resolves the name to the
// id that most later commands use in place of it.
uint32_t gm_OpenContainer(HAPPLICATION app, const char* name, HCONTAINER* container) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().application(app, f)) return SAR_INVALIDHANDLEERR;
  std::string text;
  if (!container || !bounded_text(name, kContainerNameMax, text) || text.empty()) return SAR_INVALIDPARAMERR;
  uint16_t id = 0;
  if (hidcmd::cmd_OpenContainer(f.device->device, f.application->id, text, &id) != CMD_OK)
    return command_failure();
  return register_container(f, text, id, container);
}

// The token closes the container before the record goes. If the command fails, the record stays
// and the handle can be used again.
uint32_t gm_CloseContainer(HCONTAINER container) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().container(container, f)) return SAR_INVALIDHANDLEERR;
  if (hidcmd::cmd_CloseContainer(f.device->device, f.application->id, f.container->id) != CMD_OK)
    return command_failure();
  // Removing the record destroys it together with the session key records it owns, so key handles
  // made under this container stop resolving. The pointer in the lookup result must not be used
  // after this.
  f.application->containers.remove_if(
      [container](const std::unique_ptr<gm_container>& c) { return c->handle == container; });
  return SAR_OK;
}

// Works by name and needs no open container, hence the application handle.
uint32_t gm_DeleteContainer(HAPPLICATION app, const char* name) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().application(app, f)) return SAR_INVALIDHANDLEERR;
  std::string text;
  if (!bounded_text(name, kContainerNameMax, text) || text.empty()) return SAR_INVALIDPARAMERR;
  if (hidcmd::cmd_DeleteContainer(f.device->device, f.application->id, text) != CMD_OK)
    return command_failure();
  // Every record of that name goes, not just one, since the same container may have been opened
  // several times. All their handles become invalid together.
  f.application->containers.remove_if(
      [&](const std::unique_ptr<gm_container>& c) { return c->name == text; });
  return SAR_OK;
}

// The whole list is read before copying, so a failed read leaves the caller's buffer alone. A null
// or short buffer is dealt with by copy_out.
uint32_t gm_EnumContainer(HAPPLICATION app, char* list, uint32_t* length) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().application(app, f)) return SAR_INVALIDHANDLEERR;
  if (!length) return SAR_INVALIDPARAMERR;
  std::vector<uint8_t> names;
  uint32_t r = read_list(
      kContainerListPiece,
      [&](uint8_t* b, size_t* n) {
        // Called by read_list as often as it needs; the lambda borrows the lookup result, which
        // stays valid because the lock is held throughout.
        return hidcmd::cmd_EnumContainers(f.device->device, f.application->id, b, n);
      },
      names);
  if (r != SAR_OK) return r;
  return copy_out(names.data(), names.size(), reinterpret_cast<uint8_t*>(list), length);
}

// Each output is optional. The answers land in locals first, so a failed command changes none of
// the caller's variables.
uint32_t gm_GetContainerInfo(HCONTAINER container, uint8_t* type, uint32_t* sign_bits,
                             uint32_t* exchange_bits, uint8_t* sign_cert, uint8_t* exchange_cert) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().container(container, f)) return SAR_INVALIDHANDLEERR;
  uint8_t t = 0, sc = 0, ec = 0;
  uint32_t sb = 0, eb = 0;
  // This query identifies the container by its name, unlike the commands that pass the id.
  if (hidcmd::cmd_GetContainerInfo(f.device->device, f.application->id, f.container->name, &t, &sb, &eb, &sc,
                                   &ec) != CMD_OK)
    return command_failure();
  if (type) *type = t;
  if (sign_bits) *sign_bits = sb;
  if (exchange_bits) *exchange_bits = eb;
  if (sign_cert) *sign_cert = sc;
  if (exchange_cert) *exchange_cert = ec;
  return SAR_OK;
}

// Adds the name and the owning application's handle to the plain query. These two come from the
// registry, not from the token.
uint32_t gm_GetContainerInfoEx(HCONTAINER container, uint8_t* type, uint32_t* sign_bits,
                               uint32_t* exchange_bits, uint8_t* sign_cert, uint8_t* exchange_cert,
                               char name[128], HAPPLICATION* app) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().container(container, f)) return SAR_INVALIDHANDLEERR;
  // The inner call takes the lock again while this one still holds it, so the code relies on the
  // lock being re-entrant within a thread.
  const uint32_t r = gm_GetContainerInfo(container, type, sign_bits, exchange_bits, sign_cert, exchange_cert);
  if (r != SAR_OK) return r;
  if (name) {
    // Clearing all 128 bytes and copying at most 127 guarantees a terminating NUL; a longer name
    // is cut.
    memset(name, 0, 128);
    memcpy(name, f.container->name.data(), std::min<size_t>(f.container->name.size(), 127));
  }
  if (app) *app = f.application->handle;
  return SAR_OK;
}

uint32_t gm_ImportCertificate(HCONTAINER container, uint8_t key_spec, const uint8_t* cert, uint32_t length) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().container(container, f)) return SAR_INVALIDHANDLEERR;
  if (!cert || !length) return SAR_INVALIDPARAMERR;
  // These receive the answer of the query below but are not read afterwards; only its success
  // matters.
  uint8_t t, sc, ec;
  uint32_t sb, eb;
  // Asks about the container before sending the certificate, so an import stops here when the
  // token no longer answers for that name.
  if (hidcmd::cmd_GetContainerInfo(f.device->device, f.application->id, f.container->name, &t, &sb, &eb, &sc,
                                   &ec) != CMD_OK)
    return command_failure();
  if (hidcmd::cmd_ImportCertificate(f.device->device, f.application->id, f.container->id, key_spec, cert,
                                    length) != CMD_OK)
    return command_failure();
  return SAR_OK;
}

// Collects the certificate piece by piece in a growing vector and hands it over only when
// complete. A size query therefore reads the whole certificate too.
uint32_t gm_ExportCertificate(HCONTAINER container, uint8_t key_spec, uint8_t* buffer, uint32_t* length) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().container(container, f)) return SAR_INVALIDHANDLEERR;
  if (!length) return SAR_INVALIDPARAMERR;
  // Puts the token's read cursor at the start. The loop below continues from one piece to the
  // next, so a position left by an earlier read must not carry over.
  if (hidcmd::cmd_SetmFSCursor(f.device->device, 0) != CMD_OK) return command_failure();
  std::vector<uint8_t> cert;
  bool first = true;
  for (;;) {
    const size_t at = cert.size();
    // Makes room for a full piece at the end; the resize after the command trims it to what really
    // came.
    cert.resize(at + kCertificatePiece);
    size_t n = kCertificatePiece;
    if (hidcmd::cmd_ExportCertificate(f.device->device, first, f.application->id, f.container->id, key_spec,
                                      cert.data() + at, &n) != CMD_OK)
      return command_failure();
    // The command is told which request opens the sequence; all later ones are continuations.
    first = false;
    cert.resize(at + n);
    // Checked after each piece, before asking for another. Exactly 16384 bytes pass, one more
    // fails.
    if (cert.size() > kCertificateMax) return SAR_FAIL;
    // The status belongs to the latest command, so it has to be read before any other command is
    // sent.
    if (hidcmd::cmd_last_status() != hidcmd::SW_MORE_DATA) break;
  }
  return copy_out(cert.data(), cert.size(), buffer, length);
}

// Returns the command layer's result as it is, without command_failure, so callers see codes of
// that layer.
uint32_t gm_SetContainerExtInfo(HCONTAINER container, uint32_t offset, uint32_t length, const uint8_t* data) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().container(container, f)) return SAR_INVALIDHANDLEERR;
  // The command takes a 16-bit offset; without this test the cast below would wrap 0x10000 to 0.
  // Null data is accepted only with a zero length.
  if (offset > 0xFFFF || (!data && length)) return SAR_INVALIDPARAMERR;
  return static_cast<uint32_t>(hidcmd::cmd_SetContainerExtInfo(
      f.device->device, f.application->id, f.container->id, static_cast<uint16_t>(offset), data, length));
}

// Like the setter, it returns the command layer's code directly.
uint32_t gm_GetContainerExtInfo(HCONTAINER container, uint32_t offset, uint32_t length, uint8_t* buffer) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().container(container, f)) return SAR_INVALIDHANDLEERR;
  if (offset > 0xFFFF || !buffer) return SAR_INVALIDPARAMERR;
  size_t n = length;
  int r = hidcmd::cmd_GetContainerExtInfo(f.device->device, f.application->id, f.container->id,
                                          static_cast<uint16_t>(offset), &n, buffer);
  // A reply of another length than asked counts as an error, since the caller has no other way to
  // learn how many bytes are valid.
  if (r == CMD_OK && n != length) r = hidcmd::CMD_REPLY_SIZE;
  return static_cast<uint32_t>(r);
}

// The key pair is made on the token and only the public half comes back, which is unpacked into
// the caller's blob.
uint32_t gm_GenRSAKeyPair(HCONTAINER container, uint8_t key_spec, uint32_t bits, RSAPUBLICKEYBLOB* blob) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().container(container, f)) return SAR_INVALIDHANDLEERR;
  // Whole bytes only, so the modulus length below is exact, and at most 2048 bits, so it fits the
  // blob's field.
  if (!blob || bits == 0 || bits > 2048 || bits % 8) return SAR_INVALIDPARAMERR;
  uint8_t answer[512];
  size_t n = sizeof answer;
  if (hidcmd::cmd_GenRSAKeyPairEx(f.device->device, f.application->id, f.container->id,
                                  static_cast<uint16_t>(bits), key_spec, answer, &n) != CMD_OK)
    return command_failure();
  const size_t m = bits / 8;
  // The answer must hold the modulus and a 4-byte exponent: 260 bytes for a 2048-bit key. The blob
  // is untouched until this has passed.
  if (n < m + 4) return SAR_FAIL;
  *blob = RSAPUBLICKEYBLOB{};
  blob->alg_id = kRsaAlgId;
  blob->bit_len = bits;
  // Right-aligns the modulus: 1024 bits fill the last 128 bytes and leave zeros before them.
  // key_block reads it back from the same place.
  memcpy(blob->modulus + sizeof blob->modulus - m, answer, m);
  memcpy(blob->public_exponent, answer + m, 4);
  return SAR_OK;
}

// The blob goes to the token unchanged; only its presence is checked here, its layout is not.
uint32_t gm_ImportExtRSAKeyPair(HCONTAINER container, uint8_t key_spec, const uint8_t* blob,
                                uint32_t length) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().container(container, f)) return SAR_INVALIDHANDLEERR;
  if (!blob || !length) return SAR_INVALIDPARAMERR;
  return hidcmd::cmd_ImportExtRSAKeyPair(f.device->device, f.application->id, f.container->id, key_spec, blob,
                                         length) == CMD_OK
             ? SAR_OK
             : command_failure();
}

// Serves both key kinds and tells them apart by the answer's length, then rebuilds the matching
// blob with its numbers turned from big-endian to little-endian.
uint32_t gm_ExportPublicKey(HCONTAINER container, uint8_t key_spec, uint8_t* blob, uint32_t* length) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().container(container, f)) return SAR_INVALIDHANDLEERR;
  if (!length) return SAR_INVALIDPARAMERR;
  uint8_t answer[512];
  size_t n = sizeof answer;
  if (hidcmd::cmd_ExportPublicKey(f.device->device, f.application->id, f.container->id, key_spec, answer,
                                  &n) != CMD_OK)
    return command_failure();
  // The bit length takes the first four bytes, so nothing shorter can be read.
  if (n < 4) return SAR_FAIL;
  const uint32_t bits = hidcmd::get_be32(answer);
  // Sized for the RSA blob, the larger layout, and zeroed so that the padding before right-aligned
  // numbers needs no further work.
  uint8_t out[kRsaPublicBlobSize] = {};
  uint32_t needed = 0;
  // A 1024-bit RSA answer has 4 + 128 + 4 = 136 bytes and falls in the other branch, while an
  // elliptic-curve answer needs only 4 + 32 + 32 = 68.
  if (n <= 128) {
    if (n < 68) return SAR_FAIL;
    needed = kEccPublicBlobSize;
    put_le32(256, out);
    // Each 32-byte coordinate sits in the second half of a 64-byte field: the first ends at offset
    // 68, the second at 132.
    memcpy(out + 4 + 32, answer + 4, 32);
    memcpy(out + 68 + 32, answer + 36, 32);
  } else {
    const size_t m = (bits + 7) / 8;
    // Bounds the token's own bit count before it is used as a copy length, and makes sure the
    // answer really holds modulus and exponent.
    if (m == 0 || m > 256 || n < 4 + m + 4) return SAR_FAIL;
    needed = kRsaPublicBlobSize;
    put_le32(kRsaAlgId, out);
    put_le32(bits, out + 4);
    // With 2048 bits the modulus starts at offset 8, with 1024 bits at 136; in both cases it ends
    // at 264, where the exponent follows.
    memcpy(out + 8 + 256 - m, answer + 4, m);
    memcpy(out + 264, answer + 4 + m, 4);
  }
  return copy_out(out, needed, blob, length);
}

// The result goes through a local buffer, so its size is known before copy_out compares it with
// the caller's room. A size query still runs the key operation.
uint32_t gm_RSAPrivate(HCONTAINER container, uint8_t key_spec, const uint8_t* input, uint32_t length,
                       uint8_t* output, uint32_t* out) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().container(container, f)) return SAR_INVALIDHANDLEERR;
  if (!input || !out) return SAR_INVALIDPARAMERR;
  uint8_t answer[512];
  size_t n = sizeof answer;
  if (hidcmd::cmd_RSAPrivate(f.device->device, f.application->id, f.container->id, key_spec, input, length,
                             answer, &n) != CMD_OK)
    return command_failure();
  return copy_out(answer, n, output, out);
}

// Same path as gm_RSAPrivate, with another command and a larger answer buffer.
uint32_t gm_RSADecrypt(HCONTAINER container, uint8_t key_spec, const uint8_t* input, uint32_t length,
                       uint8_t* output, uint32_t* out) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().container(container, f)) return SAR_INVALIDHANDLEERR;
  if (!input || !out) return SAR_INVALIDPARAMERR;
  uint8_t answer[1024];
  size_t n = sizeof answer;
  if (hidcmd::cmd_RSADecrypt(f.device->device, f.application->id, f.container->id, key_spec, input, length,
                             answer, &n) != CMD_OK)
    return command_failure();
  return copy_out(answer, n, output, out);
}

// Signs on the token with the key that key_spec selects; the caller's hash identifier is
// translated to the token's one-byte code on the way.
uint32_t gm_RSASignData(HCONTAINER container, uint8_t key_spec, uint32_t hash, const uint8_t* data,
                        uint32_t length, uint8_t* signature, uint32_t* out) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().container(container, f)) return SAR_INVALIDHANDLEERR;
  // PKCS #1 v1.5 carries at most k - 11 bytes: 245 with the largest (2048-bit) key the token holds.
  if (!data || !out || length > 245) return SAR_INVALIDPARAMERR;
  uint8_t answer[2048];
  size_t n = sizeof answer;
  if (hidcmd::cmd_RSASignEx(f.device->device, f.application->id, f.container->id, key_spec,
                            static_cast<uint8_t>(gm_MapHashAlg(hash)), data, length, answer, &n) != CMD_OK)
    return command_failure();
  return copy_out(answer, n, signature, out);
}

// The registry records containers and session keys but no key pairs, so nothing has to be updated
// here after the token succeeds.
uint32_t gm_DeleteKeyPair(HCONTAINER container, uint8_t key_spec) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().container(container, f)) return SAR_INVALIDHANDLEERR;
  return hidcmd::cmd_DeleteKeyPair(f.device->device, f.application->id, f.container->id, key_spec) == CMD_OK
             ? SAR_OK
             : command_failure();
}

// As with key pairs, no registry record goes with a certificate.
uint32_t gm_DeleteCertificate(HCONTAINER container, uint8_t key_spec) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().container(container, f)) return SAR_INVALIDHANDLEERR;
  return hidcmd::cmd_DeleteCertificate(f.device->device, f.application->id, f.container->id, key_spec) ==
                 CMD_OK
             ? SAR_OK
             : command_failure();
}

// Uses a key supplied by the caller, so it needs a device but no container. An unknown device is
// reported as a bad parameter here, not as a bad handle.
uint32_t gm_ExtRSAPubKeyOperation(DEVHANDLE handle, const RSAPUBLICKEYBLOB& key, const uint8_t* input,
                                  uint32_t length, uint8_t* output, uint32_t* out) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  gm_device* d = registry::instance().device(handle);
  std::vector<uint8_t> block;
  // Only blocks of 128 or 256 bytes are taken, the modulus sizes of 1024-bit and 2048-bit keys.
  if (!d || !input || !out || (length != 128 && length != 256) || !key_block(key, block))
    return SAR_INVALIDPARAMERR;
  // The size query is answered without the token, because an RSA result is as long as its input
  // block. It comes after the checks, so a bad key fails here too.
  if (!output) {
    *out = length;
    return SAR_OK;
  }
  uint8_t answer[512];
  size_t n = sizeof answer;
  if (hidcmd::cmd_ExRSAPubKeyOperation(d->device, block.data(), block.size(), input, length, answer, &n) !=
      CMD_OK)
    return command_failure();
  return copy_out(answer, n, output, out);
}

// The token does the check with the caller's public key. A signature that it rejects comes back
// through command_failure, like any other failed command.
uint32_t gm_RSAVerify(DEVHANDLE handle, const RSAPUBLICKEYBLOB* key, uint32_t hash, const uint8_t* data,
                      uint32_t length, const uint8_t* signature, uint32_t signature_length) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  gm_device* d = registry::instance().device(handle);
  std::vector<uint8_t> block;
  // The order matters: the key pointer is tested before key_block receives what it points to.
  if (!d || !key || !data || !signature || (signature_length != 128 && signature_length != 256) ||
      !key_block(*key, block))
    return SAR_INVALIDPARAMERR;
  return hidcmd::cmd_RSAVerify(d->device, 2, static_cast<uint8_t>(gm_MapHashAlg(hash)), block.data(),
                               block.size(), data, length, signature, signature_length) == CMD_OK
             ? SAR_OK
             : command_failure();
}

// Loads a session key and records it under the container. When the token is full, one idle key
// with the sacrificed id is destroyed and the load tried once more.
uint32_t gm_SetSymmKey(HCONTAINER container, const uint8_t* key, uint32_t alg_id, HANDLE* handle) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().container(container, f)) return SAR_INVALIDHANDLEERR;
  // From here on only the mapped id is used; it decides the key length and is what the record
  // keeps.
  const uint32_t token_id = gm_MapAlgId(alg_id);
  if (!key || !handle || gm_CheckAlgId(token_id) != 0) return SAR_INVALIDPARAMERR;
  // The caller gives no length, so the key buffer must hold as many bytes as the algorithm calls
  // for.
  const uint32_t n = gm_KeyLength(token_id);
  uint16_t key_id = 0;
  int r = hidcmd::cmd_SetSessionKey(f.device->device, f.application->id, f.container->id, token_id, key, n,
                                    &key_id);
  // The status is read straight after the failed command; another command in between would replace
  // it. Other failures skip the eviction.
  if (r != CMD_OK && hidcmd::cmd_last_status() == 0x6A84) {
    // No room: only a key slot that this process registered may go, and never one in use by another
    // handle's operation; the token's other keys belong to others.
    gm_sc_key* victim = nullptr;
    // The owner is remembered because the key may belong to another container or application than
    // the caller's, and both the command and the removal need it.
    gm_container* owner = nullptr;
    for (auto& dev : registry::instance().devices())
      for (auto& a : dev->applications)
        for (auto& c : a->containers)
          for (auto& k : c->keys)
            if (dev.get() == f.device && k->key_id == kSacrificedKeyId && !k->operation_running) {
              victim = k.get();
              owner = c.get();
            }
    if (!victim) return SAR_NO_ROOM;
    // The token's slot is freed before the record goes, so a failure here leaves the two in step.
    if (hidcmd::cmd_DestroySessionKey(f.device->device, owner->app_id, owner->id, kSacrificedKeyId) != CMD_OK)
      return command_failure();
    // The handle is copied first, since the removal destroys the object that victim points to. The
    // evicted handle no longer resolves afterwards.
    const HANDLE gone = victim->handle;
    owner->keys.remove_if([gone](const std::unique_ptr<gm_sc_key>& k) { return k->handle == gone; });
    // The second try may fail as well; the check below then reports it, and the evicted key stays
    // gone.
    r = hidcmd::cmd_SetSessionKey(f.device->device, f.application->id, f.container->id, token_id, key, n,
                                  &key_id);
  }
  if (r != CMD_OK) return command_failure();
  auto k = std::make_unique<gm_sc_key>();
  k->handle = registry::instance().next_object_handle();
  k->key_id = key_id;
  k->alg_id = token_id;
  k->container_id = f.container->id;
  *handle = k->handle;
  f.container->keys.push_back(std::move(k));
  return SAR_OK;
}

// Closes session keys only: the lookup goes through the key records, so a container handle is not
// accepted for a key.
uint32_t gm_CloseHandle(HANDLE handle) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!handle || !registry::instance().key(handle, f)) return SAR_INVALIDHANDLEERR;
  // As with containers, the token goes first. A failed command keeps the record, so the close can
  // be repeated.
  if (hidcmd::cmd_DestroySessionKey(f.device->device, f.container->app_id, f.container->id,
                                    static_cast<uint16_t>(f.key->key_id)) != CMD_OK)
    return command_failure();
  f.container->keys.remove_if([handle](const std::unique_ptr<gm_sc_key>& k) { return k->handle == handle; });
  return SAR_OK;
}

}  // namespace skapi
