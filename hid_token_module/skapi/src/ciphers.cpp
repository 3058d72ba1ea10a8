// Session-key ciphers: one-shot and multi-part encryption and decryption through the token's commands,
// or, for bulk data, through the transport's direct channel where it carries more than a command.
#include <cstring>

#include "hidcmd/commands.h"
#include "hidcmd/results.h"
#include "hidcmd/transaction.h"
#include "hiddev/device_registry.h"
#include "registry.h"

namespace skapi {
namespace {

using hidcmd::CMD_OK;

// Runs block cipher operations under a session key, collecting input in the key's pending_buffer
// so that updates go out in whole blocks. cipher_init starts the operation on the token and resets
// that buffer; a one-shot call then processes its input and ends the operation, while updates can
// repeat until a final call flushes what is held. with_key takes the lock and resolves the key,
// drain feeds pieces to a sender, and the sender uses token commands or the direct channel. Output
// room is checked before data is sent, because results that do not fit could not be produced
// again.
bool gm_id_needs_iv(uint32_t id) {
  // Ids outside this list, 0x101 for instance, fall through to false. cipher_init asks for
  // encryption alone.
  switch (id) {
    case 0x102:
    case 0x104:
    case 0x108:
    case 0x202:
    case 0x204:
    case 0x208:
    case 0x402:
    case 0x404:
    case 0x408:
      return true;
  }
  return false;
}

uint32_t command_size(gm_device* d) { return static_cast<uint32_t>(hidcmd::max_data_size(d->device)); }
// Strictly less: at equal sizes commands are used. cipher_init sizes the pieces by the same test
// that later picks the route in the calls without Direct in their name.
bool direct_path(gm_device* d) { return command_size(d) < d->direct_max; }

// Output of one token cipher step, appended to out.
using step_fn = int (*)(hiddev::device_base*, uint16_t, uint16_t, uint16_t, const uint8_t*, size_t, uint8_t*,
                        size_t*);

bool run_step(step_fn fn, found& f, const uint8_t* data, size_t n, std::vector<uint8_t>& out) {
  const size_t at = out.size();
  // Room for the input, two blocks and 32 bytes more: 64 bytes with a block of 16 get 128. m goes
  // in as that room and comes back as the bytes produced.
  out.resize(at + n + 2 * f.key->pending.block + 32);
  size_t m = out.size() - at;
  if (fn(f.device->device, f.container->app_id, f.container->id, static_cast<uint16_t>(f.key->key_id), data,
         n, out.data() + at, &m) != CMD_OK)
    return false;
  // Trims the unused room so that the next piece continues straight after this output. A failure
  // skips the trim, and the callers then discard out.
  out.resize(at + m);
  return true;
}

bool run_direct(bool encrypt, found& f, const uint8_t* data, size_t n, std::vector<uint8_t>& out) {
  const size_t at = out.size();
  out.resize(at + n + f.device->direct_max);
  size_t m = out.size() - at;
  const int r =
      encrypt ? hiddev::dev_direct_encrypt(f.device->device, f.key->alg_id, data, n, out.data() + at, &m)
              : hiddev::dev_direct_decrypt(f.device->device, f.key->alg_id, data, n, out.data() + at, &m);
  if (r != 0) {
    // The failure did not come from a token command, so a status is recorded by hand for
    // command_failure to report.
    hidcmd::set_last_status(hidcmd::SW_DEVICE_GONE);
    return false;
  }
  out.resize(at + m);
  return true;
}

// Sends whole pieces while `amount` (ready, or ready keeping the last block) is above 0.
template <class Amount, class Send>
bool drain(pending_buffer& p, Amount amount, Send send, std::vector<uint8_t>& out) {
  // The amount is asked again after each piece because consume shortens the buffer. With 100
  // bytes, blocks of 16 and pieces of 64, ready gives 64, then 32, then 0, and 4 bytes stay held.
  for (size_t n = amount(); n > 0; n = amount()) {
    if (!send(p.data.data(), n, out)) return false;
    p.consume(n);
  }
  return true;
}

uint32_t finish(found& f, const std::vector<uint8_t>& out, uint8_t* output, uint32_t* length) {
  // The held data is gone before copy_out runs, so callers must have checked the output size
  // beforehand.
  f.key->pending.release();
  f.key->operation_running = false;
  return copy_out(out.data(), out.size(), output, length);
}

// A one-shot or final step that failed: the operation is over, on the token as here.
uint32_t end_failed(found& f) {
  // Taken first, so the result belongs to the failed step and not to anything done while clearing
  // up.
  const uint32_t r = command_failure();
  f.key->pending.release();
  f.key->operation_running = false;
  return r;
}

uint32_t cipher_init(HANDLE key, const BLOCKCIPHERPARAM& param, bool encrypt) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().key(key, f)) return SAR_INVALIDHANDLEERR;
  const uint32_t block = gm_BlockSize(f.key->alg_id);
  // The init command is given param.iv with this length, so a length beyond the array must stop
  // here.
  if (param.iv_len > sizeof param.iv) return SAR_INVALIDPARAMERR;
  if (encrypt) {
    if (gm_id_needs_iv(f.key->alg_id) && param.iv_len != block) return SAR_INVALIDPARAMERR;
    // For encryption this is set to 1 here and back to 0 in gm_EncryptFinal; decrypt_update sets
    // and resets it around its own drain.
    hiddev::dev_direct_control(f.device->device, 1);
  }
  auto init = encrypt ? hidcmd::cmd_EncryptInit : hidcmd::cmd_DecryptInit;
  if (init(f.device->device, f.container->app_id, f.container->id, static_cast<uint16_t>(f.key->key_id),
           param.iv, param.iv_len, param.padding_type, param.feed_bit_len) != CMD_OK)
    return command_failure();
  // Local state changes only after the token has accepted the init, so a refused one leaves the
  // previous buffer as it was.
  f.key->padding_type = param.padding_type;
  const size_t piece = direct_path(f.device) ? f.device->direct_max : command_size(f.device);
  f.key->pending.reset(2 * command_size(f.device), block, piece, param.padding_type == 1, f.key->alg_id);
  f.key->operation_running = true;
  return SAR_OK;
}

}  // namespace

// ---- pending data ----

void pending_buffer::reset(size_t capacity, size_t block_length, size_t max_piece, bool with_padding,
                           uint32_t alg) {
  release();
  data.reserve(capacity);
  // A block length of 0 falls back to 16, which keeps the divisions by block defined.
  block = block_length ? block_length : 16;
  // Pieces are whole blocks, so no piece ever splits one.
  piece = std::max(block, max_piece / block * block);
  padding = with_padding;
  alg_id = alg;
}

void pending_buffer::consume(size_t n) {
  if (n > data.size()) return;
  // Moves the rest to the front, so data.data() points at the next unsent byte.
  data.erase(data.begin(), data.begin() + static_cast<long>(n));
}

size_t pending_buffer::ready() const {
  if (data.size() < block) return 0;
  return data.size() < piece ? whole(data.size()) : piece;
}

// With padding, the last block must stay for the final command. For 96 bytes, blocks of 16 and
// pieces of 64, drain sends 48, then 32, and leaves 16.
size_t pending_buffer::ready_keeping_last() const {
  const size_t r = ready();
  if (!padding) return r;
  return r < block ? 0 : r - block;
}

// Rounds n up to whole blocks and, with padding, adds one more block if n already fills them. With
// blocks of 16 and padding, 20 gives 32, 32 gives 48 and 0 gives 16.
size_t pending_buffer::out_size(size_t n) const {
  size_t out = (n + block - 1) / block * block;
  if (padding && n % block == 0) out += block;
  return out;
}

// Without padding, ids whose low digit is 1 or 2 need whole blocks: with blocks of 16, 20 bytes
// are misaligned under 0x102 but not under 0x104.
bool pending_buffer::misaligned(size_t n) const {
  if (padding) return false;
  const uint32_t mode = alg_id & 0xF;
  return (mode == 1 || mode == 2) && n % block != 0;
}

// ---- encryption and decryption ----

namespace {

// The size rule before anything is sent: a null output asks for `needed`, a shorter one is refused.
bool size_answered(size_t needed, const uint8_t* output, uint32_t* out, uint32_t* result) {
  // An exact fit passes, and *out then keeps the caller's capacity for copy_out.
  if (output && *out >= needed) return false;
  *result = output ? SAR_BUFFER_TOO_SMALL : SAR_OK;
  *out = static_cast<uint32_t>(needed);
  return true;
}

// Sends the data of update steps by token command, or through the direct channel.
struct sender {
  // Held by reference, so a sender must not outlive the found it was built from; here it lives for
  // one drain call.
  found& f;
  bool encrypt;
  bool direct;
  bool operator()(const uint8_t* d, size_t n, std::vector<uint8_t>& o) const {
    if (direct) return run_direct(encrypt, f, d, n, o);
    return run_step(encrypt ? hidcmd::cmd_EncryptUpdate : hidcmd::cmd_DecryptUpdate, f, d, n, o);
  }
};

uint32_t encrypt_once(found& f, const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* out,
                      bool direct) {
  pending_buffer& p = f.key->pending;
  if (p.misaligned(length)) return SAR_INVALIDPARAMERR;
  uint32_t r = SAR_OK;
  if (size_answered(p.out_size(length), output, out, &r)) return r;
  p.append(input, length);
  std::vector<uint8_t> result;
  if (!drain(
          p, [&] { return p.ready(); }, sender{f, true, direct}, result))
    return end_failed(f);
  // Sent even when drain left nothing, since the final command ends the operation and, with
  // padding, has a last block to give: 40 bytes go as 32 and then 8, 32 bytes as 32 and then 0.
  if (!run_step(hidcmd::cmd_EncryptFinal, f, p.data.data(), p.pending(), result)) return end_failed(f);
  return finish(f, result, output, out);
}

uint32_t encrypt_update(found& f, const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* out,
                        bool direct) {
  pending_buffer& p = f.key->pending;
  uint32_t r = SAR_OK;
  // An update gives whole blocks: 10 held bytes plus 30 new ones need room for 32, and 8 stay
  // held. Nothing is appended before this check, so a refused call can be repeated with the same
  // input.
  if (size_answered(p.whole(p.pending() + length), output, out, &r)) return r;
  p.append(input, length);
  std::vector<uint8_t> result;
  if (!drain(
          p, [&] { return p.ready(); }, sender{f, true, direct}, result))
    return command_failure();
  return copy_out(result.data(), result.size(), output, out);
}

// Makes no size check itself: gm_Decrypt and gm_DecryptDirect have already required room for
// length bytes.
uint32_t decrypt_once(found& f, const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* out,
                      bool direct) {
  pending_buffer& p = f.key->pending;
  if (length % p.block) return SAR_INDATALENERR;
  p.append(input, length);
  std::vector<uint8_t> result;
  if (!drain(
          p, [&] { return p.ready_keeping_last(); }, sender{f, false, direct}, result))
    return end_failed(f);
  if (!run_step(hidcmd::cmd_DecryptFinal, f, p.data.data(), p.pending(), result)) return end_failed(f);
  return finish(f, result, output, out);
}

uint32_t decrypt_update(found& f, const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* out,
                        bool direct) {
  pending_buffer& p = f.key->pending;
  const size_t whole = p.whole(p.pending() + length);
  if (!output) {
    *out = static_cast<uint32_t>(whole);
    return SAR_OK;
  }
  // What this step gives, checked before anything is sent: a short buffer must not lose data.
  uint32_t r = SAR_OK;
  // With padding, the block kept back gives no output yet: 32 bytes in blocks of 16 need room for
  // 16 here, although the null-output query above answers 32.
  if (size_answered(p.padding && whole >= p.block ? whole - p.block : whole, output, out, &r)) return r;
  p.append(input, length);
  std::vector<uint8_t> result;
  if (direct) hiddev::dev_direct_control(f.device->device, 1);
  const bool ok = drain(
      p, [&] { return p.ready_keeping_last(); }, sender{f, false, direct}, result);
  // Reset before ok is tested, so a failed drain does not leave it at 1.
  if (direct) hiddev::dev_direct_control(f.device->device, 0);
  if (!ok) return command_failure();
  return copy_out(result.data(), result.size(), output, out);
}

// Resolves the key and checks the arguments every cipher step shares, then runs step(f).
template <class Step>
uint32_t with_key(HANDLE key, const uint8_t* input, uint32_t length, uint32_t* out, Step step) {
  // Held until step returns, so the pending buffer and the sequence of token commands stay
  // together for the whole step.
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  found f;
  if (!registry::instance().key(key, f)) return SAR_INVALIDHANDLEERR;
  // Null input is accepted with length 0, which is how the two final calls come through here.
  if ((!input && length) || !out) return SAR_INVALIDPARAMERR;
  return step(f);
}

// A one-shot decryption answers its size and a short buffer before the key is looked at.
bool decrypt_size_answered(uint32_t length, uint8_t* output, uint32_t* out, uint32_t* result) {
  if (!out) {
    *result = SAR_INVALIDPARAMERR;
    return true;
  }
  // Removing padding can only shorten the data, so the input length serves as an upper bound.
  return size_answered(length, output, out, result);
}

}  // namespace

uint32_t gm_EncryptInit(HANDLE key, BLOCKCIPHERPARAM param) { return cipher_init(key, param, true); }
uint32_t gm_DecryptInit(HANDLE key, BLOCKCIPHERPARAM param) { return cipher_init(key, param, false); }

uint32_t gm_Encrypt(HANDLE key, const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* out) {
  return with_key(key, input, length, out, [&](found& f) {
    return encrypt_once(f, input, length, output, out, direct_path(f.device));
  });
}

// Uses the direct channel for the drained pieces whatever direct_path would choose; the final step
// is still a token command.
uint32_t gm_EncryptDirect(HANDLE key, const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* out) {
  return with_key(key, input, length, out,
                  [&](found& f) { return encrypt_once(f, input, length, output, out, true); });
}

uint32_t gm_EncryptUpdate(HANDLE key, const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* out) {
  return with_key(key, input, length, out, [&](found& f) {
    return encrypt_update(f, input, length, output, out, direct_path(f.device));
  });
}

uint32_t gm_EncryptUpdateDirect(HANDLE key, const uint8_t* input, uint32_t length, uint8_t* output,
                                uint32_t* out) {
  return with_key(key, input, length, out,
                  [&](found& f) { return encrypt_update(f, input, length, output, out, true); });
}

uint32_t gm_EncryptFinal(HANDLE key, uint8_t* output, uint32_t* out) {
  return with_key(key, nullptr, 0, out, [&](found& f) -> uint32_t {
    hiddev::dev_direct_control(f.device->device, 0);
    pending_buffer& p = f.key->pending;
    const size_t needed = p.out_size(p.pending());
    if (!output) {
      *out = static_cast<uint32_t>(needed);
      return SAR_OK;
    }
    if (p.misaligned(p.pending())) return SAR_INVALIDPARAMERR;
    uint32_t r = SAR_OK;
    if (size_answered(needed, output, out, &r)) return r;
    std::vector<uint8_t> result;
    // A completed update leaves less than one block, so whole blocks are found here when an
    // earlier update failed partway. They go by token command, not by the direct channel.
    const size_t whole = p.whole(p.pending());
    if (whole > 0) {
      if (!run_step(hidcmd::cmd_EncryptUpdate, f, p.data.data(), whole, result)) return end_failed(f);
      p.consume(whole);
    }
    if (!run_step(hidcmd::cmd_EncryptFinal, f, p.data.data(), p.pending(), result)) return end_failed(f);
    return finish(f, result, output, out);
  });
}

uint32_t gm_Decrypt(HANDLE key, const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* out) {
  uint32_t r = SAR_OK;
  if (decrypt_size_answered(length, output, out, &r)) return r;
  return with_key(key, input, length, out, [&](found& f) {
    return decrypt_once(f, input, length, output, out, direct_path(f.device));
  });
}

uint32_t gm_DecryptDirect(HANDLE key, const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* out) {
  uint32_t r = SAR_OK;
  if (decrypt_size_answered(length, output, out, &r)) return r;
  return with_key(key, input, length, out,
                  [&](found& f) { return decrypt_once(f, input, length, output, out, true); });
}

uint32_t gm_DecryptUpdate(HANDLE key, const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* out) {
  return with_key(key, input, length, out, [&](found& f) {
    return decrypt_update(f, input, length, output, out, direct_path(f.device));
  });
}

uint32_t gm_DecryptUpdateDirect(HANDLE key, const uint8_t* input, uint32_t length, uint8_t* output,
                                uint32_t* out) {
  return with_key(key, input, length, out,
                  [&](found& f) { return decrypt_update(f, input, length, output, out, true); });
}

// A null output is answered with the held byte count. A short buffer is refused before anything is
// sent, so the held data stays and the call can be repeated.
uint32_t gm_DecryptFinal(HANDLE key, uint8_t* output, uint32_t* out) {
  return with_key(key, nullptr, 0, out, [&](found& f) -> uint32_t {
    pending_buffer& p = f.key->pending;
    if (!output) {
      *out = static_cast<uint32_t>(p.pending());
      return SAR_OK;
    }
    if (p.pending() % p.block) return SAR_INDATALENERR;
    uint32_t r = SAR_OK;
    if (size_answered(p.pending(), output, out, &r)) return r;
    std::vector<uint8_t> result;
    // Sends everything but the last block as an update: 48 held bytes in blocks of 16 go as 32
    // here and 16 with the final command.
    if (p.pending() >= 2 * p.block) {
      const size_t n = p.pending() - p.block;
      if (!run_step(hidcmd::cmd_DecryptUpdate, f, p.data.data(), n, result)) return end_failed(f);
      p.consume(n);
    }
    if (!run_step(hidcmd::cmd_DecryptFinal, f, p.data.data(), p.pending(), result)) return end_failed(f);
    return finish(f, result, output, out);
  });
}

}  // namespace skapi
