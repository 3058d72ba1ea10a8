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

bool gm_id_needs_iv(uint32_t id) {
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
bool direct_path(gm_device* d) { return command_size(d) < d->direct_max; }

// Output of one token cipher step, appended to out.
using step_fn = int (*)(hiddev::device_base*, uint16_t, uint16_t, uint16_t, const uint8_t*, size_t, uint8_t*,
                        size_t*);

bool run_step(step_fn fn, found& f, const uint8_t* data, size_t n, std::vector<uint8_t>& out) {
  const size_t at = out.size();
  out.resize(at + n + 2 * f.key->pending.block + 32);
  size_t m = out.size() - at;
  if (fn(f.device->device, f.container->app_id, f.container->id, static_cast<uint16_t>(f.key->key_id), data,
         n, out.data() + at, &m) != CMD_OK)
    return false;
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
    hidcmd::set_last_status(hidcmd::SW_DEVICE_GONE);
    return false;
  }
  out.resize(at + m);
  return true;
}

// Sends whole pieces while `amount` (ready, or ready keeping the last block) is above 0.
template <class Amount, class Send>
bool drain(pending_buffer& p, Amount amount, Send send, std::vector<uint8_t>& out) {
  for (size_t n = amount(); n > 0; n = amount()) {
    if (!send(p.data.data(), n, out)) return false;
    p.consume(n);
  }
  return true;
}

uint32_t finish(found& f, const std::vector<uint8_t>& out, uint8_t* output, uint32_t* length) {
  f.key->pending.release();
  f.key->operation_running = false;
  return copy_out(out.data(), out.size(), output, length);
}

// A one-shot or final step that failed: the operation is over, on the token as here.
uint32_t end_failed(found& f) {
  const uint32_t r = command_failure();
  f.key->pending.release();
  f.key->operation_running = false;
  return r;
}

uint32_t cipher_init(HANDLE key, const BLOCKCIPHERPARAM& param, bool encrypt) {
  zv_auto_mutex lock;
  found f;
  if (!registry::instance().key(key, f)) return SAR_INVALIDHANDLEERR;
  const uint32_t block = gm_BlockSize(f.key->alg_id);
  if (param.iv_len > sizeof param.iv) return SAR_INVALIDPARAMERR;
  if (encrypt) {
    if (gm_id_needs_iv(f.key->alg_id) && param.iv_len != block) return SAR_INVALIDPARAMERR;
    hiddev::dev_direct_control(f.device->device, 1);
  }
  auto init = encrypt ? hidcmd::cmd_EncryptInit : hidcmd::cmd_DecryptInit;
  if (init(f.device->device, f.container->app_id, f.container->id, static_cast<uint16_t>(f.key->key_id),
           param.iv, param.iv_len, param.padding_type, param.feed_bit_len) != CMD_OK)
    return command_failure();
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
  block = block_length ? block_length : 16;
  // Pieces are whole blocks, so no piece ever splits one.
  piece = std::max(block, max_piece / block * block);
  padding = with_padding;
  alg_id = alg;
}

void pending_buffer::consume(size_t n) {
  if (n > data.size()) return;
  data.erase(data.begin(), data.begin() + static_cast<long>(n));
}

size_t pending_buffer::ready() const {
  if (data.size() < block) return 0;
  return data.size() < piece ? whole(data.size()) : piece;
}

size_t pending_buffer::ready_keeping_last() const {
  const size_t r = ready();
  if (!padding) return r;
  return r < block ? 0 : r - block;
}

size_t pending_buffer::out_size(size_t n) const {
  size_t out = (n + block - 1) / block * block;
  if (padding && n % block == 0) out += block;
  return out;
}

bool pending_buffer::misaligned(size_t n) const {
  if (padding) return false;
  const uint32_t mode = alg_id & 0xF;
  return (mode == 1 || mode == 2) && n % block != 0;
}

// ---- encryption ----

uint32_t gm_EncryptInit(HANDLE key, BLOCKCIPHERPARAM param) { return cipher_init(key, param, true); }
uint32_t gm_DecryptInit(HANDLE key, BLOCKCIPHERPARAM param) { return cipher_init(key, param, false); }

uint32_t gm_Encrypt(HANDLE key, const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* out) {
  zv_auto_mutex lock;
  found f;
  if (!registry::instance().key(key, f)) return SAR_INVALIDHANDLEERR;
  if ((!input && length) || !out) return SAR_INVALIDPARAMERR;
  if (direct_path(f.device)) return gm_EncryptDirect(key, input, length, output, out);
  pending_buffer& p = f.key->pending;
  if (p.misaligned(length)) return SAR_INVALIDPARAMERR;
  const uint32_t needed = static_cast<uint32_t>(p.out_size(length));
  if (!output || *out < needed) {
    const bool query = !output;
    *out = needed;
    return query ? SAR_OK : SAR_BUFFER_TOO_SMALL;
  }
  p.append(input, length);
  std::vector<uint8_t> result;
  auto send = [&](const uint8_t* d, size_t n, std::vector<uint8_t>& o) {
    return run_step(hidcmd::cmd_EncryptUpdate, f, d, n, o);
  };
  if (!drain(
          p, [&] { return p.ready(); }, send, result))
    return end_failed(f);
  if (!run_step(hidcmd::cmd_EncryptFinal, f, p.data.data(), p.pending(), result)) return end_failed(f);
  return finish(f, result, output, out);
}

uint32_t gm_EncryptUpdate(HANDLE key, const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* out) {
  zv_auto_mutex lock;
  found f;
  if (!registry::instance().key(key, f)) return SAR_INVALIDHANDLEERR;
  if ((!input && length) || !out) return SAR_INVALIDPARAMERR;
  if (direct_path(f.device)) return gm_EncryptUpdateDirect(key, input, length, output, out);
  pending_buffer& p = f.key->pending;
  const uint32_t needed = static_cast<uint32_t>(p.whole(p.pending() + length));
  if (!output || *out < needed) {
    const bool query = !output;
    *out = needed;
    return query ? SAR_OK : SAR_BUFFER_TOO_SMALL;
  }
  p.append(input, length);
  std::vector<uint8_t> result;
  auto send = [&](const uint8_t* d, size_t n, std::vector<uint8_t>& o) {
    return run_step(hidcmd::cmd_EncryptUpdate, f, d, n, o);
  };
  if (!drain(
          p, [&] { return p.ready(); }, send, result))
    return command_failure();
  return copy_out(result.data(), result.size(), output, out);
}

uint32_t gm_EncryptFinal(HANDLE key, uint8_t* output, uint32_t* out) {
  zv_auto_mutex lock;
  found f;
  if (!registry::instance().key(key, f)) return SAR_INVALIDHANDLEERR;
  if (!out) return SAR_INVALIDPARAMERR;
  hiddev::dev_direct_control(f.device->device, 0);
  pending_buffer& p = f.key->pending;
  const uint32_t needed = static_cast<uint32_t>(p.out_size(p.pending()));
  if (!output) {
    *out = needed;
    return SAR_OK;
  }
  if (p.misaligned(p.pending())) return SAR_INVALIDPARAMERR;
  if (*out < needed) {
    *out = needed;
    return SAR_BUFFER_TOO_SMALL;
  }
  std::vector<uint8_t> result;
  const size_t whole = p.whole(p.pending());
  if (whole > 0) {
    if (!run_step(hidcmd::cmd_EncryptUpdate, f, p.data.data(), whole, result)) return end_failed(f);
    p.consume(whole);
  }
  if (!run_step(hidcmd::cmd_EncryptFinal, f, p.data.data(), p.pending(), result)) return end_failed(f);
  return finish(f, result, output, out);
}

// ---- decryption ----

uint32_t gm_Decrypt(HANDLE key, const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* out) {
  if (!out) return SAR_INVALIDPARAMERR;
  if (!output) {
    *out = length;
    return SAR_OK;
  }
  zv_auto_mutex lock;
  found f;
  if (!registry::instance().key(key, f)) return SAR_INVALIDHANDLEERR;
  if (!input && length) return SAR_INVALIDPARAMERR;
  if (direct_path(f.device)) return gm_DecryptDirect(key, input, length, output, out);
  pending_buffer& p = f.key->pending;
  if (*out < length) {
    *out = length;
    return SAR_BUFFER_TOO_SMALL;
  }
  if (length % p.block) return SAR_INDATALENERR;
  p.append(input, length);
  std::vector<uint8_t> result;
  auto send = [&](const uint8_t* d, size_t n, std::vector<uint8_t>& o) {
    return run_step(hidcmd::cmd_DecryptUpdate, f, d, n, o);
  };
  if (!drain(
          p, [&] { return p.ready_keeping_last(); }, send, result))
    return end_failed(f);
  if (!run_step(hidcmd::cmd_DecryptFinal, f, p.data.data(), p.pending(), result)) return end_failed(f);
  return finish(f, result, output, out);
}

uint32_t gm_DecryptUpdate(HANDLE key, const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* out) {
  zv_auto_mutex lock;
  found f;
  if (!registry::instance().key(key, f)) return SAR_INVALIDHANDLEERR;
  if ((!input && length) || !out) return SAR_INVALIDPARAMERR;
  if (direct_path(f.device)) return gm_DecryptUpdateDirect(key, input, length, output, out);
  pending_buffer& p = f.key->pending;
  const size_t whole = p.whole(p.pending() + length);
  if (!output) {
    *out = static_cast<uint32_t>(whole);
    return SAR_OK;
  }
  // What this step will give, checked before anything is sent: a short buffer must not lose data.
  const size_t coming = p.padding && whole >= p.block ? whole - p.block : whole;
  if (*out < coming) {
    *out = static_cast<uint32_t>(coming);
    return SAR_BUFFER_TOO_SMALL;
  }
  p.append(input, length);
  std::vector<uint8_t> result;
  auto send = [&](const uint8_t* d, size_t n, std::vector<uint8_t>& o) {
    return run_step(hidcmd::cmd_DecryptUpdate, f, d, n, o);
  };
  if (!drain(
          p, [&] { return p.ready_keeping_last(); }, send, result))
    return command_failure();
  return copy_out(result.data(), result.size(), output, out);
}

uint32_t gm_DecryptFinal(HANDLE key, uint8_t* output, uint32_t* out) {
  zv_auto_mutex lock;
  found f;
  if (!registry::instance().key(key, f)) return SAR_INVALIDHANDLEERR;
  if (!out) return SAR_INVALIDPARAMERR;
  pending_buffer& p = f.key->pending;
  if (!output) {
    *out = static_cast<uint32_t>(p.pending());
    return SAR_OK;
  }
  if (p.pending() % p.block) return SAR_INDATALENERR;
  if (*out < p.pending()) {
    *out = static_cast<uint32_t>(p.pending());
    return SAR_BUFFER_TOO_SMALL;
  }
  std::vector<uint8_t> result;
  if (p.pending() >= 2 * p.block) {
    const size_t n = p.pending() - p.block;
    if (!run_step(hidcmd::cmd_DecryptUpdate, f, p.data.data(), n, result)) return end_failed(f);
    p.consume(n);
  }
  if (!run_step(hidcmd::cmd_DecryptFinal, f, p.data.data(), p.pending(), result)) return end_failed(f);
  return finish(f, result, output, out);
}

// ---- the direct path ----

uint32_t gm_EncryptUpdateDirect(HANDLE key, const uint8_t* input, uint32_t length, uint8_t* output,
                                uint32_t* out) {
  zv_auto_mutex lock;
  found f;
  if (!registry::instance().key(key, f)) return SAR_INVALIDHANDLEERR;
  if ((!input && length) || !out) return SAR_INVALIDPARAMERR;
  pending_buffer& p = f.key->pending;
  const uint32_t needed = static_cast<uint32_t>(p.whole(p.pending() + length));
  if (!output || *out < needed) {
    const bool query = !output;
    *out = needed;
    return query ? SAR_OK : SAR_BUFFER_TOO_SMALL;
  }
  p.append(input, length);
  std::vector<uint8_t> result;
  auto send = [&](const uint8_t* d, size_t n, std::vector<uint8_t>& o) {
    return run_direct(true, f, d, n, o);
  };
  if (!drain(
          p, [&] { return p.ready(); }, send, result))
    return command_failure();
  return copy_out(result.data(), result.size(), output, out);
}

uint32_t gm_DecryptUpdateDirect(HANDLE key, const uint8_t* input, uint32_t length, uint8_t* output,
                                uint32_t* out) {
  zv_auto_mutex lock;
  found f;
  if (!registry::instance().key(key, f)) return SAR_INVALIDHANDLEERR;
  if ((!input && length) || !out) return SAR_INVALIDPARAMERR;
  pending_buffer& p = f.key->pending;
  const size_t whole = p.whole(p.pending() + length);
  if (!output) {
    *out = static_cast<uint32_t>(whole);
    return SAR_OK;
  }
  const size_t coming = p.padding && whole >= p.block ? whole - p.block : whole;
  if (*out < coming) {
    *out = static_cast<uint32_t>(coming);
    return SAR_BUFFER_TOO_SMALL;
  }
  p.append(input, length);
  std::vector<uint8_t> result;
  hiddev::dev_direct_control(f.device->device, 1);
  auto send = [&](const uint8_t* d, size_t n, std::vector<uint8_t>& o) {
    return run_direct(false, f, d, n, o);
  };
  const bool ok = drain(
      p, [&] { return p.ready_keeping_last(); }, send, result);
  hiddev::dev_direct_control(f.device->device, 0);
  if (!ok) return command_failure();
  return copy_out(result.data(), result.size(), output, out);
}

uint32_t gm_EncryptDirect(HANDLE key, const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* out) {
  zv_auto_mutex lock;
  found f;
  if (!registry::instance().key(key, f)) return SAR_INVALIDHANDLEERR;
  if ((!input && length) || !out) return SAR_INVALIDPARAMERR;
  pending_buffer& p = f.key->pending;
  // Refused before any data goes, as on the command path.
  if (p.misaligned(length)) return SAR_INVALIDPARAMERR;
  const uint32_t needed = static_cast<uint32_t>(p.out_size(length));
  if (!output || *out < needed) {
    const bool query = !output;
    *out = needed;
    return query ? SAR_OK : SAR_BUFFER_TOO_SMALL;
  }
  p.append(input, length);
  std::vector<uint8_t> result;
  auto send = [&](const uint8_t* d, size_t n, std::vector<uint8_t>& o) {
    return run_direct(true, f, d, n, o);
  };
  if (!drain(
          p, [&] { return p.ready(); }, send, result))
    return end_failed(f);
  if (!run_step(hidcmd::cmd_EncryptFinal, f, p.data.data(), p.pending(), result)) return end_failed(f);
  return finish(f, result, output, out);
}

uint32_t gm_DecryptDirect(HANDLE key, const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* out) {
  if (!out) return SAR_INVALIDPARAMERR;
  if (!output) {
    *out = length;
    return SAR_OK;
  }
  if (*out < length) {
    *out = length;
    return SAR_BUFFER_TOO_SMALL;
  }
  zv_auto_mutex lock;
  found f;
  if (!registry::instance().key(key, f)) return SAR_INVALIDHANDLEERR;
  if (!input && length) return SAR_INVALIDPARAMERR;
  pending_buffer& p = f.key->pending;
  p.append(input, length);
  std::vector<uint8_t> result;
  auto send = [&](const uint8_t* d, size_t n, std::vector<uint8_t>& o) {
    return run_direct(false, f, d, n, o);
  };
  if (!drain(
          p, [&] { return p.ready_keeping_last(); }, send, result))
    return end_failed(f);
  if (!run_step(hidcmd::cmd_DecryptFinal, f, p.data.data(), p.pending(), result)) return end_failed(f);
  return finish(f, result, output, out);
}

}  // namespace skapi
