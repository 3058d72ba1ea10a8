// Session keys (at most kMaxSessionKeys on the token, ids 1 to 8, gone at power-off) and the
// encryption and decryption that an Init starts on one of them.
#include <openssl/crypto.h>

#include <algorithm>

#include "card.h"

namespace hidsim {

// The id must belong to a key set under the same application and container. The reference points
// into sessionKeys_, so a later push_back or erase there makes it stale.
Card::SessionKey& Card::sessionKey(uint16_t appId, uint16_t containerId, uint16_t id) {
  auto k = std::find_if(sessionKeys_.begin(), sessionKeys_.end(), [&](const SessionKey& s) {
    return s.id == id && s.app == appId && s.container == containerId;
  });
  if (k == sessionKeys_.end()) fail(kKeyNotFound);
  return *k;
}

// A containerId of 0 matches every container of the application. The comparison with currentKey_
// and the wiping come before erase, because the entry is gone afterwards; erase yields the next
// position, so the iterator is stepped by hand just for keys that stay.
void Card::dropSessionKeys(uint16_t appId, uint16_t containerId) {
  for (auto it = sessionKeys_.begin(); it != sessionKeys_.end();) {
    if (it->app == appId && (containerId == 0 || it->container == containerId)) {
      if (it->id == currentKey_) currentKey_ = 0;
      OPENSSL_cleanse(it->key.data(), it->key.size());
      it = sessionKeys_.erase(it);
    } else {
      ++it;
    }
  }
}

Card::Reply Card::setSessionKey(const Command& c) {
  if (c.p1p2() != 0) fail(kWrongP1P2);
  FieldReader r(c.data);
  auto [a, k] = target(r);
  const uint32_t algorithm = r.u32();
  // The field is 32 bytes long whatever the algorithm. A shorter key stands at its front: for
  // 0x401, with a key length of 16, bytes 16 to 31 are ignored.
  Bytes field = r.bytes(32);
  r.end();
  auto spec = cipherSpec(algorithm);
  if (!spec) {
    // fail does not return, so the key bytes have to be wiped before it is called.
    OPENSSL_cleanse(field.data(), field.size());
    fail(kWrongData);
  }
  if (sessionKeys_.size() >= kMaxSessionKeys) {
    OPENSSL_cleanse(field.data(), field.size());
    fail(kNoRoom);
  }
  // The lowest free id is taken: with 1, 2 and 4 in use the new key gets 3. The size check above
  // bounds the search.
  uint16_t id = 1;
  while (
      std::any_of(sessionKeys_.begin(), sessionKeys_.end(), [&](const SessionKey& s) { return s.id == id; }))
    ++id;
  SessionKey key;
  key.id = id;
  key.app = a.id;
  key.container = k.id;
  key.algorithm = algorithm;
  key.spec = *spec;
  key.key.assign(field.begin(), field.begin() + static_cast<long>(spec->keyLength));
  OPENSSL_cleanse(field.data(), field.size());
  sessionKeys_.push_back(std::move(key));
  Reply reply;
  putBe16(reply.data, id);
  return reply;
}

Card::Reply Card::destroySessionKey(const Command& c) {
  if (c.p1p2() != 0) fail(kWrongP1P2);
  FieldReader r(c.data);
  const uint16_t appId = r.u16(), containerId = r.u16(), id = r.u16();
  r.end();
  app(appId);
  SessionKey& k = sessionKey(appId, containerId, id);
  if (k.id == currentKey_) currentKey_ = 0;
  OPENSSL_cleanse(k.key.data(), k.key.size());
  // The index is worked out from the address of k, which relies on the keys lying in one
  // contiguous array; k must not be used after this.
  sessionKeys_.erase(sessionKeys_.begin() + (&k - sessionKeys_.data()));
  return {};
}

Card::Reply Card::encryptInit(const Command& c) { return cipherInit(c, true); }
Card::Reply Card::decryptInit(const Command& c) { return cipherInit(c, false); }
Card::Reply Card::encryptUpdate(const Command& c) { return cipherStep(c, true, false); }
Card::Reply Card::encryptFinal(const Command& c) { return cipherStep(c, true, true); }
Card::Reply Card::decryptUpdate(const Command& c) { return cipherStep(c, false, false); }
Card::Reply Card::decryptFinal(const Command& c) { return cipherStep(c, false, true); }

Card::Reply Card::cipherInit(const Command& c, bool encrypt) {
  if (c.p1p2() != 0) fail(kWrongP1P2);
  FieldReader r(c.data);
  const uint16_t appId = r.u16(), containerId = r.u16(), id = r.u16();
  Bytes iv = r.bytes(r.u16());
  const uint32_t padding = r.u32();
  r.u32();  // feedback bit length: no feedback mode here
  r.end();
  app(appId);
  SessionKey& k = sessionKey(appId, containerId, id);
  // The IV length matters for CBC alone; in ECB an IV of another length is read and left unused.
  if (padding > 1 || (k.spec.cbc && iv.size() != k.spec.block)) fail(kWrongData);
  // A new Init replaces an operation still under way on this key, in either direction.
  k.op = std::make_unique<BlockCipher>(k.spec, k.key, iv, encrypt);
  k.encrypt = encrypt;
  k.padding = padding == 1;
  currentKey_ = k.id;
  return {};
}

Card::Reply Card::cipherStep(const Command& c, bool encrypt, bool last) {
  if (c.p1p2() != 0) fail(kWrongP1P2);
  FieldReader r(c.data);
  const uint16_t appId = r.u16(), containerId = r.u16(), id = r.u16();
  Bytes data = r.rest();
  app(appId);
  SessionKey& k = sessionKey(appId, containerId, id);
  // A step in the wrong direction is refused before the operation is touched, so the one under way
  // can go on.
  if (!k.op || k.encrypt != encrypt) fail(kConditionsNotSatisfied);
  std::unique_ptr<BlockCipher> op;
  if (last) op = std::move(k.op);  // a final step ends the operation, whatever it answers
  BlockCipher& cipher = last ? *op : *k.op;
  const size_t block = k.spec.block;
  if (data.size() > maxData()) fail(kWrongLength);
  if (last && encrypt && k.padding) {
    // Between 1 and a full block is added: with 16-byte blocks, 20 bytes get 12 bytes of value 12,
    // and 32 bytes get 16 of value 16, so the padding can be told from data again.
    const size_t pad = block - data.size() % block;
    data.insert(data.end(), pad, static_cast<uint8_t>(pad));
  }
  if (data.size() % block != 0) fail(kWrongLength);
  Reply reply{cipher.run(data)};
  OPENSSL_cleanse(data.data(), data.size());
  if (last && !encrypt && k.padding) {
    const size_t n = reply.data.size();
    const uint8_t pad = n ? reply.data[n - 1] : 0;
    // The last byte gives the padding length and must lie within one block and within the answer;
    // an empty answer yields 0 and fails here. The loop then wants that same value in each padding
    // byte.
    bool ok = pad >= 1 && pad <= block && pad <= n;
    for (size_t i = 0; ok && i < pad; ++i) ok = reply.data[n - 1 - i] == pad;
    if (!ok) {
      OPENSSL_cleanse(reply.data.data(), n);
      fail(kDataNotUsable);
    }
    reply.data.resize(n - pad);
  }
  return reply;
}

}  // namespace hidsim
