// Key containers: their names, extended information, certificates and RSA key pairs, and the RSA
// operations with the container's keys or with a key given in the command.
#include <openssl/crypto.h>

#include "card.h"

namespace hidsim {

namespace {

// Counted in bytes, and enforced when a container is created.
inline constexpr size_t kMaxContainerName = 64;

// Hash codes of the signing commands: the DigestInfo the token puts around the data.
const EVP_MD* digestOf(uint8_t code, bool& raw) {
  // The result is null exactly when raw is true, so callers can test either one; an unknown code
  // does not return.
  raw = false;
  switch (code) {
    case 0x80:
      raw = true;
      return nullptr;  // the data is encoded already
    case 0x81:
      return EVP_md5();
    case 0x02:
      return EVP_sha1();
    case 0x03:
      return EVP_sha256();
    case 0x82:
      return EVP_sha384();
    case 0x83:
      return EVP_sha512();
    default:
      fail(kWrongP1P2);
  }
}

// Bit length (u32), modulus and 4-byte exponent: the key block of the public-key commands.
Pkey keyBlock(FieldReader& r) {
  // The reader is left just behind the exponent, where the caller goes on with its own fields.
  const uint32_t bits = r.u32();
  if (bits < 512 || bits > 2048) fail(kWrongData);
  Bytes modulus = r.bytes((bits + 7) / 8);
  Bytes exponent = r.bytes(4);
  Pkey key = rsaPublicKey(modulus, exponent);
  // The stated length must be the true bit length of the modulus: a block that says 1024 but has
  // the top bit of its 128 bytes clear yields a shorter key and is refused.
  if (!key || rsaBits(key.get()) != static_cast<int>(bits)) fail(kWrongData);
  return key;
}

}  // namespace

Card::Reply Card::createContainer(const Command& c) {
  if (c.p1p2() != 0) fail(kWrongP1P2);
  FieldReader r(c.data);
  ApplicationRecord& a = app(r.u16());
  const std::string name = r.text(r.left());
  if (name.empty() || name.size() > kMaxContainerName) fail(kWrongData);
  requireUser(a.id);
  if (a.container(name)) fail(kAlreadyExists);
  // Hidden containers take no place in the limit, just as enumContainers does not list them.
  size_t count = 0;
  for (const auto& k : a.containers) count += k.hidden ? 0 : 1;
  if (count >= config.maxContainers) fail(kNoRoom);
  Reply reply;
  putBe16(reply.data, a.addContainer(name).id);
  dirty = true;
  return reply;
}

// Opening turns a name into the id that the other commands take. Nothing records that the
// container is open, so closeContainer has no state to undo.
Card::Reply Card::openContainer(const Command& c) {
  if (c.p1p2() != 0) fail(kWrongP1P2);
  FieldReader r(c.data);
  ApplicationRecord& a = app(r.u16());
  Reply reply;
  putBe16(reply.data, container(a, r.text(r.left())).id);
  return reply;
}

Card::Reply Card::closeContainer(const Command& c) {
  if (c.p1p2() != 0) fail(kWrongP1P2);
  FieldReader r(c.data);
  ApplicationRecord& a = app(r.u16());
  container(a, r.u16());
  r.end();
  return {};  // session keys stay: another process may still use its keys of this container
}

Card::Reply Card::enumContainers(const Command& c) {
  if (c.p1p2() != 0) fail(kWrongP1P2);
  FieldReader r(c.data);
  ApplicationRecord& a = app(r.u16());
  r.end();
  return piece(c, pageSize(), [&] {
    std::vector<std::string> names;
    for (const auto& k : a.containers)
      if (!k.hidden) names.push_back(k.name);
    return nameList(names);
  });
}

Card::Reply Card::deleteContainer(const Command& c) {
  if (c.p1p2() != 0) fail(kWrongP1P2);
  FieldReader r(c.data);
  ApplicationRecord& a = app(r.u16());
  ContainerRecord& k = container(a, r.text(r.left()));
  if (k.hidden) fail(kWrongData);
  requireUser(a.id);
  // The order matters: k refers into a.containers, so its id and its private keys have to be used
  // and wiped before the erase that ends the reference.
  dropSessionKeys(a.id, k.id);
  for (auto& key : k.keys) OPENSSL_cleanse(key.data(), key.size());
  a.containers.erase(a.containers.begin() + (&k - a.containers.data()));
  dirty = true;
  return {};
}

Card::Reply Card::getContainerInfo(const Command& c) {
  if (c.p1p2() != 0) fail(kWrongP1P2);
  FieldReader r(c.data);
  ApplicationRecord& a = app(r.u16());
  ContainerRecord& k = container(a, r.text(r.left()));
  // An empty slot, or one whose bytes do not load as an RSA key, is reported as 0 bits.
  auto bits = [&](int spec) -> uint32_t {
    if (k.keys[spec].empty()) return 0;
    Pkey key = loadRsaKey(k.keys[spec]);
    return key ? static_cast<uint32_t>(rsaBits(key.get())) : 0;
  };
  Reply reply;
  // The answer is 11 bytes: the type, two lengths and two certificate flags, each pair with slot 1
  // before slot 0. With just a 2048-bit key in slot 0 it reads 1, 0, 2048, 0, 0.
  reply.data.push_back(k.keys[0].empty() && k.keys[1].empty() ? 0 : 1);  // 1: RSA
  putBe32(reply.data, bits(1));
  putBe32(reply.data, bits(0));
  reply.data.push_back(k.certificates[1].empty() ? 0 : 1);
  reply.data.push_back(k.certificates[0].empty() ? 0 : 1);
  return reply;
}

// An import runs over several commands that share chain_. The first one checks the user's rights
// and records the target and the announced length, the following ones append their data, and the
// first that is not marked as chained stores the certificate. Until then the container keeps its
// old one.
Card::Reply Card::importCertificate(const Command& c) {
  if (c.p1p2() != 0) fail(kWrongP1P2);
  if (!chain_) {
    // The first command: application, container, key spec, length; the certificate follows chained.
    if (!c.chained()) fail(kWrongLength);
    FieldReader r(c.data);
    auto [a, k] = target(r);
    const uint8_t spec = keySpec(r.u8());
    const uint32_t length = r.u32();
    r.end();
    requireUser(a.id);
    if (length == 0 || length > kMaxCertificate) fail(kWrongData);
    chain_ = Chain{entryOf(&Card::importCertificate), 0, a.id, k.id, spec, length, {}};
    return {};
  }
  Chain& chain = *chain_;
  // Data beyond the announced length ends the whole import, and the host has to begin again with
  // the first command.
  if (c.data.size() > maxData() || chain.payload.size() + c.data.size() > chain.expected) {
    chain_.reset();
    fail(kWrongLength);
  }
  chain.payload.insert(chain.payload.end(), c.data.begin(), c.data.end());
  if (c.chained()) return {};
  // The chain is taken out of the card before the remaining checks, so a failure below leaves no
  // half-finished import behind.
  Chain done = std::move(*chain_);
  chain_.reset();
  if (done.payload.size() != done.expected) fail(kWrongLength);
  // The chain holds ids rather than references, so application and container are looked up afresh.
  ApplicationRecord& a = app(done.app);
  ContainerRecord& k = container(a, done.container);
  // The certificate being replaced gives its space back first: with 1000 bytes in total, 900 used
  // and an old certificate of 300, a new one of 400 just fits.
  const size_t replaced = k.certificates[done.spec].size();
  if (state.usedSpace() - replaced + done.payload.size() > state.device.totalSpace) fail(kNoRoom);
  k.certificates[done.spec] = std::move(done.payload);
  dirty = true;
  return {};
}

// Each call returns one page and moves certCursor_ on. With pages of 256 bytes a 600-byte
// certificate makes a stream of 604, read as 256, 256 and 92; the first two answers carry
// kMoreData and the last sets the cursor back to 0. The cursor belongs to the card, not to a
// certificate, so a read broken off midway is continued by the next export unless setMfsCursor
// moves it.
Card::Reply Card::exportCertificate(const Command& c) {
  if (c.p2 != 0) fail(kWrongP1P2);
  const uint8_t spec = keySpec(c.p1);
  FieldReader r(c.data);
  auto [a, k] = target(r);
  r.end();
  const Bytes& cert = k.certificates[spec];
  if (cert.empty()) fail(kCertificateNotFound);
  // What is read: the length (u32), then the certificate, from the file-system cursor on.
  Bytes stream;
  putBe32(stream, static_cast<uint32_t>(cert.size()));
  stream.insert(stream.end(), cert.begin(), cert.end());
  // A cursor at or past the end starts over, which also keeps the subtraction below from wrapping.
  if (certCursor_ >= stream.size()) certCursor_ = 0;
  const size_t n = std::min(pageSize(), stream.size() - certCursor_);
  Reply reply{Bytes(stream.begin() + static_cast<long>(certCursor_),
                    stream.begin() + static_cast<long>(certCursor_ + n))};
  certCursor_ += n;
  if (certCursor_ < stream.size())
    reply.status = kMoreData;
  else
    certCursor_ = 0;
  return reply;
}

Card::Reply Card::setMfsCursor(const Command& c) {
  // Any position is accepted, since exportCertificate deals with one past the end. It counts the
  // length field too: 4 is the first byte of the certificate itself.
  certCursor_ = c.p1p2();
  return {};
}

Card::Reply Card::setContainerExtInfo(const Command& c) {
  const size_t offset = c.p1p2();
  FieldReader r(c.data);
  auto [a, k] = target(r);
  Bytes data = r.rest();
  if (data.empty() || data.size() > maxData()) fail(kWrongLength);
  requireUser(a.id);
  // The area has a fixed size and a write does not extend it. A start outside it and a write that
  // runs over its end get different errors, and in both cases nothing is written: in an area of
  // 256 bytes, 10 bytes at offset 250 are refused whole.
  if (offset >= k.extInfo.size()) fail(kOffsetOutOfRange);
  if (offset + data.size() > k.extInfo.size()) fail(kNoRoom);
  std::copy(data.begin(), data.end(), k.extInfo.begin() + static_cast<long>(offset));
  dirty = true;
  return {};
}

Card::Reply Card::getContainerExtInfo(const Command& c) {
  const size_t offset = c.p1p2();
  FieldReader r(c.data);
  auto [a, k] = target(r);
  r.end();
  if (c.le > maxData()) fail(kWrongLength);
  if (offset >= k.extInfo.size()) fail(kOffsetOutOfRange);
  // Unlike a write, a read that runs over the end is cut short: 10 bytes asked for at offset 250
  // of 256 give 6.
  const size_t n = std::min(c.le, k.extInfo.size() - offset);
  return {Bytes(k.extInfo.begin() + static_cast<long>(offset),
                k.extInfo.begin() + static_cast<long>(offset + n))};
}

Card::Reply Card::genRsaKeyPair(const Command& c) {
  if (c.p2 != 0) fail(kWrongP1P2);
  const uint8_t spec = keySpec(c.p1);
  FieldReader r(c.data);
  auto [a, k] = target(r);
  const uint16_t bits = r.u16();
  r.end();
  requireUser(a.id);
  if (bits != 1024 && bits != 2048) fail(kWrongData);
  // A key already in the slot is replaced without a question.
  k.keys[spec] = generateRsaKey(bits);
  dirty = true;
  // The public half is read back from the stored encoding. For 2048 bits the answer is 256 bytes
  // of modulus and 4 of exponent.
  Pkey key = loadRsaKey(k.keys[spec]);
  Reply reply{rsaModulus(key.get())};
  Bytes e = rsaExponent4(key.get()).value_or(Bytes(4, 0));
  reply.data.insert(reply.data.end(), e.begin(), e.end());
  return reply;
}

// Works in steps like importCertificate, with chain_ holding the blob between commands, but the
// expected length is fixed and each command has to repeat the P1 of the first. As the payload
// holds a private key, it is wiped when the import ends or goes wrong here.
Card::Reply Card::importRsaKeyPair(const Command& c) {
  if (c.p2 != 0) fail(kWrongP1P2);
  const uint8_t spec = keySpec(c.p1);
  if (!chain_) {
    // The first command: application and container; the 1164-byte key blob follows chained.
    if (!c.chained()) fail(kWrongLength);
    FieldReader r(c.data);
    auto [a, k] = target(r);
    r.end();
    requireUser(a.id);
    chain_ = Chain{entryOf(&Card::importRsaKeyPair), c.p1, a.id, k.id, spec, 1164, {}};
    return {};
  }
  Chain& chain = *chain_;
  if (c.p1 != chain.p1 || c.data.size() > maxData() ||
      chain.payload.size() + c.data.size() > chain.expected) {
    OPENSSL_cleanse(chain.payload.data(), chain.payload.size());
    chain_.reset();
    fail(kWrongLength);
  }
  chain.payload.insert(chain.payload.end(), c.data.begin(), c.data.end());
  if (c.chained()) return {};
  Chain done = std::move(*chain_);
  chain_.reset();
  // Parsing comes first and the errors are raised after the wipe, because fail does not return and
  // would skip it.
  auto der = done.payload.size() == done.expected ? rsaKeyFromBlob(done.payload) : std::nullopt;
  const bool complete = done.payload.size() == done.expected;
  OPENSSL_cleanse(done.payload.data(), done.payload.size());
  if (!complete) fail(kWrongLength);
  if (!der) fail(kWrongData);
  ContainerRecord& k = container(app(done.app), done.container);
  // The old key is given up at this point, after the new blob has passed its checks; a bad import
  // leaves the slot as it was.
  OPENSSL_cleanse(k.keys[done.spec].data(), k.keys[done.spec].size());
  k.keys[done.spec] = std::move(*der);
  dirty = true;
  return {};
}

Card::Reply Card::deleteKeyPair(const Command& c) {
  if (c.p2 != 0) fail(kWrongP1P2);
  const uint8_t spec = keySpec(c.p1);
  FieldReader r(c.data);
  auto [a, k] = target(r);
  r.end();
  requireUser(a.id);
  // Just this slot is emptied: its certificate, the other slot and the container's session keys
  // stay.
  if (k.keys[spec].empty()) fail(kKeyNotFound);
  OPENSSL_cleanse(k.keys[spec].data(), k.keys[spec].size());
  k.keys[spec].clear();
  dirty = true;
  return {};
}

Card::Reply Card::deleteCertificate(const Command& c) {
  if (c.p2 != 0) fail(kWrongP1P2);
  const uint8_t spec = keySpec(c.p1);
  FieldReader r(c.data);
  auto [a, k] = target(r);
  r.end();
  requireUser(a.id);
  if (k.certificates[spec].empty()) fail(kCertificateNotFound);
  k.certificates[spec].clear();
  dirty = true;
  return {};
}

Card::Reply Card::exportPublicKey(const Command& c) {
  if (c.p2 != 0) fail(kWrongP1P2);
  const uint8_t spec = keySpec(c.p1);
  FieldReader r(c.data);
  auto [a, k] = target(r);
  r.end();
  // No separate public key is stored, so it is derived from the private one. The answer has the
  // fields that keyBlock reads, in the same order, 264 bytes for a 2048-bit key.
  Pkey key = privateKey(k, spec);
  Reply reply;
  putBe32(reply.data, static_cast<uint32_t>(rsaBits(key.get())));
  Bytes n = rsaModulus(key.get()), e = rsaExponent4(key.get()).value_or(Bytes(4, 0));
  reply.data.insert(reply.data.end(), n.begin(), n.end());
  reply.data.insert(reply.data.end(), e.begin(), e.end());
  return reply;
}

Card::Reply Card::rsaPrivate(const Command& c) { return privateKeyOperation(c, false); }
Card::Reply Card::rsaDecrypt(const Command& c) { return privateKeyOperation(c, true); }

// Both directions apply the private key to one block exactly as long as the modulus. For decrypt
// the PKCS#1 padding is checked and removed; otherwise the whole result is returned with no
// padding handled.
Card::Reply Card::privateKeyOperation(const Command& c, bool decrypt) {
  if (c.p2 != 0) fail(kWrongP1P2);
  const uint8_t spec = keySpec(c.p1);
  FieldReader r(c.data);
  auto [a, k] = target(r);
  Bytes input = r.rest();
  requireUser(a.id);
  Pkey key = privateKey(k, spec);
  if (input.size() != static_cast<size_t>(EVP_PKEY_get_size(key.get()))) fail(kWrongLength);
  auto out = decrypt ? rsaDecryptPkcs1(key.get(), input) : rsaRaw(key.get(), input, true);
  if (!out) fail(decrypt ? kDataNotUsable : kWrongData);
  return {*out};
}

Card::Reply Card::rsaSignEx(const Command& c) {
  const uint8_t spec = keySpec(c.p1);
  bool raw = false;
  const EVP_MD* md = digestOf(c.p2, raw);
  FieldReader r(c.data);
  auto [a, k] = target(r);
  Bytes data = r.rest();
  requireUser(a.id);
  Pkey key = privateKey(k, spec);
  // PKCS#1 v1.5 signature padding takes at least 11 bytes, so a 1024-bit key signs up to 117 bytes
  // of ready-encoded data. An empty input is refused in either mode.
  const size_t size = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
  // A hash code means that the data is that digest; without one it is padded as it stands.
  if (data.empty() || (md && data.size() != static_cast<size_t>(EVP_MD_get_size(md))) ||
      (raw && data.size() > size - 11))
    fail(kWrongLength);
  auto sig = rsaSign(key.get(), md, data);
  if (!sig) fail(kWrongData);
  return {*sig};
}

// The key comes with the command, so neither a container nor a login is involved. The data has a
// 4-byte length in front and the signature a 2-byte one.
Card::Reply Card::rsaVerify(const Command& c) {
  if (c.p1 != 2) fail(kWrongP1P2);
  bool raw = false;
  const EVP_MD* md = digestOf(c.p2, raw);
  FieldReader r(c.data);
  Pkey key = keyBlock(r);
  Bytes data = r.bytes(r.u32());
  Bytes signature = r.bytes(r.u16());
  r.end();
  if (md && data.size() != static_cast<size_t>(EVP_MD_get_size(md))) fail(kWrongLength);
  if (signature.size() != static_cast<size_t>(EVP_PKEY_get_size(key.get()))) fail(kWrongLength);
  // The qualifier is needed: inside the class the plain name finds this member function and hides
  // the free one.
  if (!hidsim::rsaVerify(key.get(), md, data, signature)) fail(kVerificationFailed);
  return {};
}

Card::Reply Card::rsaPublicOperation(const Command& c) {
  if (c.p1p2() != 0) fail(kWrongP1P2);
  FieldReader r(c.data);
  Pkey key = keyBlock(r);
  Bytes input = r.bytes(r.u32());
  r.end();
  // No padding is added, so the caller has to supply a block of the full modulus length; one whose
  // value is not below the modulus fails in rsaRaw.
  if (input.size() != static_cast<size_t>(EVP_PKEY_get_size(key.get()))) fail(kWrongLength);
  auto out = rsaRaw(key.get(), input, false);
  if (!out) fail(kWrongData);
  return {*out};
}

}  // namespace hidsim
