/*
 * Runs one command at a time: it matches class and instruction against a table, checks chaining
 * and form, calls the handler, and appends the status word to the reply. Handlers and helpers
 * refuse by throwing StatusError, which run turns into a reply without data. Between commands the
 * card keeps a challenge for one command, and an unfinished list or chain for as long as the same
 * command goes on. Login states and session keys last until powerOff at the latest, while the
 * token state outlives it.
 */
#include "card.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace hidsim {

// Class and instruction together pick an entry: 0x20 is CreateApplication under 0x80 and
// ImportExtRSAKeyPair under 0xC0. Classes stand here without the chaining bit 0x10, because find
// clears it before comparing. The last column lets a command arrive in chained pieces.
const Card::Entry Card::kCommands[] = {
    {0x80, 0x02, "SetLabel", ApduCase::Data, &Card::setLabel, false},
    {0x80, 0x04, "GetDevInfo", ApduCase::Le, &Card::getDevInfo, false},
    {0x80, 0x50, "GenRandom", ApduCase::Le, &Card::genRandom, false},
    {0x80, 0x10, "DevAuth", ApduCase::Data, &Card::devAuth, false},
    {0x80, 0x14, "GetPinInfo", ApduCase::DataLe, &Card::getPinInfo, false},
    {0x80, 0x18, "VerifyPin", ApduCase::Data, &Card::verifyPin, false},
    {0x84, 0x16, "ChangePin", ApduCase::Data, &Card::changePin, false},
    {0x84, 0x1A, "UnblockPin", ApduCase::Data, &Card::unblockPin, false},
    {0xC4, 0x34, "ReloadPin", ApduCase::Data, &Card::reloadPin, false},
    {0x80, 0x1C, "ClearSecureState", ApduCase::Data, &Card::clearSecureState, false},
    {0x80, 0x20, "CreateApplication", ApduCase::Data, &Card::createApplication, false},
    {0x80, 0x22, "EnumApplication", ApduCase::Le, &Card::enumApplication, false},
    {0x80, 0x26, "OpenApplication", ApduCase::DataLe, &Card::openApplication, false},
    {0x80, 0x28, "CloseApplication", ApduCase::Data, &Card::closeApplication, false},
    {0xC0, 0x60, "GetAppExtenedInfo", ApduCase::DataLe, &Card::getAppExtInfo, false},
    {0x80, 0x30, "CreateFile", ApduCase::Data, &Card::createFile, false},
    {0x80, 0x32, "DeleteFile", ApduCase::Data, &Card::deleteFile, false},
    {0x80, 0x34, "EnumFiles", ApduCase::Le, &Card::enumFiles, false},
    {0x80, 0x36, "GetFileInfo", ApduCase::DataLe, &Card::getFileInfo, false},
    {0x80, 0x38, "ReadFile", ApduCase::DataLe, &Card::readFile, false},
    {0x80, 0x3A, "WriteFile", ApduCase::Data, &Card::writeFile, false},
    {0x80, 0x40, "CreateContainer", ApduCase::DataLe, &Card::createContainer, false},
    {0x80, 0x42, "OpenContainer", ApduCase::DataLe, &Card::openContainer, false},
    {0x80, 0x44, "CloseContainer", ApduCase::Data, &Card::closeContainer, false},
    {0x80, 0x46, "EnumContainers", ApduCase::Data, &Card::enumContainers, false},
    {0x80, 0x48, "DeleteContainer", ApduCase::Data, &Card::deleteContainer, false},
    {0x80, 0x4A, "GetContainerInfo", ApduCase::DataLe, &Card::getContainerInfo, false},
    {0x80, 0x4C, "ImportCertificate", ApduCase::Data, &Card::importCertificate, true},
    {0x80, 0x4E, "ExportCertificate", ApduCase::DataLe, &Card::exportCertificate, false},
    {0xC0, 0x52, "SetmFSCursor", ApduCase::Header, &Card::setMfsCursor, false},
    {0xC0, 0x70, "SetContainerExtInfo", ApduCase::Data, &Card::setContainerExtInfo, false},
    {0xC0, 0x72, "GetContainerExtInfo", ApduCase::DataLe, &Card::getContainerExtInfo, false},
    {0xC0, 0x26, "GenRSAKeyPairEx", ApduCase::DataLe, &Card::genRsaKeyPair, false},
    {0xC0, 0x20, "ImportExtRSAKeyPair", ApduCase::Data, &Card::importRsaKeyPair, true},
    {0xC0, 0x22, "DeleteKeyPair", ApduCase::Data, &Card::deleteKeyPair, false},
    {0xC0, 0x24, "DeleteCertificate", ApduCase::Data, &Card::deleteCertificate, false},
    {0x80, 0x88, "ExportPublicKey", ApduCase::DataLe, &Card::exportPublicKey, false},
    {0xC0, 0x16, "RSAPrivate", ApduCase::DataLe, &Card::rsaPrivate, false},
    {0xC0, 0x1A, "RSADecrypt", ApduCase::DataLe, &Card::rsaDecrypt, false},
    {0xC0, 0x1C, "RSASignEx", ApduCase::DataLe, &Card::rsaSignEx, false},
    {0x80, 0x5E, "RSAVerify", ApduCase::Data, &Card::rsaVerify, false},
    {0x80, 0x60, "ExRSAPubKeyOperation", ApduCase::DataLe, &Card::rsaPublicOperation, false},
    {0xC0, 0x12, "SetSessionKey", ApduCase::DataLe, &Card::setSessionKey, false},
    {0x80, 0xC4, "DestroySessionKey", ApduCase::Data, &Card::destroySessionKey, false},
    {0x80, 0xA4, "EncryptInit", ApduCase::Data, &Card::encryptInit, false},
    {0x80, 0xAC, "DecryptInit", ApduCase::Data, &Card::decryptInit, false},
    {0x80, 0xA8, "EncryptUpdate", ApduCase::DataLe, &Card::encryptUpdate, false},
    {0x80, 0xAA, "EncryptFinal", ApduCase::DataLe, &Card::encryptFinal, false},
    {0x80, 0xB0, "DecryptUpdate", ApduCase::DataLe, &Card::decryptUpdate, false},
    {0x80, 0xB2, "DecryptFinal", ApduCase::DataLe, &Card::decryptFinal, false},
    {0xC0, 0x00, "Format", ApduCase::Data, &Card::format, false},
    {0xC0, 0x02, "GetFSMaxCap", ApduCase::Le, &Card::getFsMaxCap, false},
    {0xC0, 0x04, "GetRawHWSN", ApduCase::Le, &Card::getRawHwsn, false},
    {0xC0, 0x0A, "ReadOemInfo", ApduCase::Le, &Card::readOemInfo, false},
    {0xC0, 0x0C, "WriteOemInfo", ApduCase::Data, &Card::writeOemInfo, false},
};

// The chaining bit is ignored, so class 0x90 with instruction 0x4C finds ImportCertificate under
// 0x80. insKnown becomes true once the instruction matches under some class, which lets run answer
// 6E00 instead of 6D00.
const Card::Entry* Card::find(uint8_t cla, uint8_t ins, bool& insKnown) {
  insKnown = false;
  for (const auto& e : kCommands) {
    if (e.ins != ins) continue;
    insKnown = true;
    if (e.cla == (cla & ~0x10)) return &e;
  }
  return nullptr;
}

// Returns a pointer into the same table as find, so the result can be compared with an entry
// remembered in a chain.
const Card::Entry* Card::entryOf(Handler handler) {
  for (const auto& e : kCommands)
    if (e.handler == handler) return &e;
  return nullptr;
}

// The configured values seed a fresh device record. Serial and label are cut to 32 characters.
Card::Card(FirmwareConfig cfg, const Key16& devAuthKey) : config(std::move(cfg)) {
  DeviceRecord& d = state.device;
  // Eight random bytes give a serial of 16 hex digits, which is also kept in config.
  if (config.serial.empty()) config.serial = hex(randomBytes(8));
  d.serial = config.serial.substr(0, 32);
  // The default label ends in the last six characters of the serial. With 16 characters the tail
  // starts at index 10, and a serial of six or fewer is taken whole.
  d.label = config.label.empty()
                ? "HID token " + d.serial.substr(d.serial.size() > 6 ? d.serial.size() - 6 : 0)
                : config.label.substr(0, 32);
  d.symCaps = 0x403;         // SM4 ECB and CBC
  d.asymCaps = 0x10000;      // RSA
  d.hashCaps = 0x02 | 0x04;  // SHA-1, SHA-256
  d.totalSpace = config.capacity;
  d.devAuthKey = devAuthKey;
  d.devAuthMax = d.devAuthRemaining = config.devAuthRetries;
  Bytes serialBytes(d.serial.begin(), d.serial.end());
  uint8_t digest[32];
  unsigned int len = 0;
  EVP_Digest(serialBytes.data(), serialBytes.size(), digest, &len, EVP_sha256(), nullptr);
  // The raw serial is the first half of the 32-byte SHA-256 digest of the serial text, so equal
  // serials give equal raw serials.
  d.rawSerial.assign(digest, digest + 16);
  d.oem.assign(kOemSize, 0xFF);
}

// Decides whether the trace may show command data. Apart from 0x00, the instruction alone decides,
// whatever the class, so EnumFiles is withheld too because it shares 0x34 with ReloadPin. A new
// command that carries a PIN or a key in clear needs its instruction listed here.
bool Card::confidential(const Bytes& apdu) {
  if (apdu.size() < 2) return false;
  const uint8_t cla = apdu[0] & ~0x10, ins = apdu[1];
  switch (ins) {
    case 0x18:  // VerifyPin
    case 0x16:  // ChangePin, RSAPrivate
    case 0x1A:  // UnblockPin, RSADecrypt
    case 0x34:  // ReloadPin
    case 0x20:  // CreateApplication (PINs in clear), ImportExtRSAKeyPair
    case 0x10:  // DevAuth
    case 0x12:  // SetSessionKey (the key in clear)
      return true;
    case 0x00:  // Format (the device-authentication key in clear)
      return cla == 0xC0;
    default:
      return false;
  }
}

Bytes Card::run(const Bytes& apdu, std::string* trace) {
  Reply reply;
  const Entry* entry = nullptr;
  // The move comes before parsing, so a malformed command uses up the challenge as well. With
  // taken_ kept apart, a handler can set a new challenge_ for the following command while the old
  // one is in use.
  taken_ = challenge_;  // a challenge serves the very next command only
  challenge_.reset();
  auto cmd = parseCommand(apdu);
  if (!cmd) {
    reply.status = kWrongLength;
  } else {
    bool insKnown = false;
    entry = find(cmd->cla, cmd->ins, insKnown);
    // A list in pieces or a chain goes on only while its own command follows.
    if (continuation_ && !(continuation_->cla == cmd->cla && continuation_->ins == cmd->ins &&
                           continuation_->p1p2 == cmd->p1p2() && continuation_->request == cmd->data))
      continuation_.reset();
    // A chain is tied to its table entry, not to P1, P2 or data, which may differ from piece to
    // piece. An unknown command has a null entry and ends the chain too.
    if (chain_ && chain_->entry != entry) chain_.reset();

    // The first matching fault wins, and a negative class in it matches every class.
    auto fault = std::find_if(faults.begin(), faults.end(), [&](const CommandFault& f) {
      return f.ins == cmd->ins && (f.cla < 0 || (f.cla & ~0x10) == (cmd->cla & ~0x10));
    });
    // SetLabel may also come as a bare header without data, although its entry says Data.
    const bool headerOnlyLabel = entry && entry->handler == &Card::setLabel && cmd->form == ApduCase::Header;
    // A fault with skip = 2 lets two matching commands run normally and answers the third.
    if (fault != faults.end() && fault->skip > 0) {
      --fault->skip;
      fault = faults.end();
    }
    // An injected fault comes before all table checks, so it can answer for an unknown instruction
    // too, and the handler does not run. With times = 1 it is erased after this one answer.
    if (fault != faults.end()) {
      reply.status = fault->status;
      if (--fault->times <= 0) faults.erase(fault);
    } else if (!entry) {
      reply.status = insKnown ? kClaNotSupported : kInsNotSupported;
    } else if (cmd->chained() && !entry->chainable) {
      reply.status = kClaNotSupported;
    } else if (cmd->form != entry->form && !headerOnlyLabel) {
      reply.status = kWrongLength;
    } else {
      try {
        reply = (this->*entry->handler)(*cmd);
      } catch (const StatusError& e) {
        // The status alone is answered, but state a handler changed before throwing is not rolled
        // back. Handlers should therefore finish their checks before they alter anything.
        reply = Reply{{}, e.status};
      }
      const bool hasLe = cmd->form == ApduCase::Le || cmd->form == ApduCase::DataLe;
      // A reply longer than Le is replaced by 6700, not cut to fit.
      if (hasLe && reply.data.size() > cmd->le) reply = Reply{{}, kWrongLength};
    }
    // The parsed copy may hold PINs or keys, so it is wiped whether or not a handler ran.
    OPENSSL_cleanse(cmd->data.data(), cmd->data.size());
  }
  taken_.reset();

  if (trace) {
    char sw[8];
    std::snprintf(sw, sizeof sw, "%04X", reply.status);
    std::string line = entry ? entry->name : "?";
    if (entry && entry->ins == 0x04 && apdu.size() > 2 && apdu[2] == 1) line = "GetShortDevInfo";
    line += " " + hex(apdu.data(), std::min<size_t>(apdu.size(), 4));
    if (confidential(apdu)) {
      line += " data withheld";
    } else if (apdu.size() > 7) {
      // Data starts after four header bytes and three length bytes. At most 64 bytes are shown,
      // and in the DataLe form the trailing Le bytes count among them. Of the reply only the size
      // is traced.
      const size_t shown = std::min<size_t>(apdu.size() - 7, 64);
      line += " " + hex(apdu.data() + 7, shown) + (apdu.size() - 7 > shown ? "..." : "");
    }
    line += " -> " + std::string(sw) + " (" + std::to_string(reply.data.size()) + " bytes)";
    *trace = line;
  }
  Bytes out = reply.data;
  OPENSSL_cleanse(reply.data.data(), reply.data.size());
  putBe16(out, reply.status);
  return out;
}

// Stored state, configuration and pending faults stay. The taken challenge needs no reset here,
// because run clears it at the end of each command.
void Card::powerOff() {
  security_.clear();
  authenticated_ = false;
  challenge_.reset();
  continuation_.reset();
  certCursor_ = 0;
  chain_.reset();
  // Clearing the vector would only release the memory, so the key bytes are overwritten first.
  for (auto& k : sessionKeys_) OPENSSL_cleanse(k.key.data(), k.key.size());
  sessionKeys_.clear();
  currentKey_ = 0;
  directControlByte = 0;
}

// A buffer of 2048 gives 2016. The floor of 1 prevents wrapping below zero and keeps the list page
// above zero, without which piece would make no progress.
size_t Card::maxData() const { return config.bufferSize > 32 ? config.bufferSize - 32u : 1u; }

size_t Card::pageSize() const { return config.listPage ? config.listPage : maxData(); }

ApplicationRecord& Card::app(uint16_t id) {
  ApplicationRecord* a = state.application(id);
  if (!a) fail(kApplicationNotFound);
  return *a;
}

ContainerRecord& Card::container(ApplicationRecord& a, uint16_t id) {
  ContainerRecord* c = a.container(id);
  if (!c) fail(kContainerNotFound);
  return *c;
}

ContainerRecord& Card::container(ApplicationRecord& a, const std::string& name) {
  ContainerRecord* c = a.container(name);
  if (!c) fail(kContainerNotFound);
  return *c;
}

// Reads the application id, then the container id, and leaves the reader after these four bytes
// for the handler's own fields.
Card::Target Card::target(FieldReader& r) {
  ApplicationRecord& a = app(r.u16());
  return {a, container(a, r.u16())};
}

PinRecord& Card::pin(ApplicationRecord& a, uint8_t type) {
  if (type == 0) return a.admin;
  if (type == 1) return a.user;
  fail(kWrongP1P2);
}

// Either role named in rights is enough if it is logged in to this application. kAnyone is tested
// first because an application without a login may have no entry in security_.
bool Card::allowed(uint32_t rights, uint16_t appId) const {
  if (rights == kAnyone) return true;
  auto it = security_.find(appId);
  if (it == security_.end()) return false;
  return ((rights & kAdmin) && it->second.admin) || ((rights & kUser) && it->second.user);
}

void Card::requireUser(uint16_t appId) const {
  if (!allowed(kUser, appId)) fail(kSecurityNotSatisfied);
}

// The result is used as an index into a container's keys, and privateKey does not check it again.
uint8_t Card::keySpec(uint8_t p) {
  if (p > 1) fail(kWrongP1P2);
  return p;
}

// The count stops at zero and is reported in the low digit of the status: 3 tries left become 2,
// answered as 63C2. Setting dirty marks the new count as a change to the stored state. One digit
// is enough because createApplication allows at most 15 tries.
Card::Reply Card::wrongPin(PinRecord& p) {
  if (p.remaining > 0) --p.remaining;
  dirty = true;
  return Reply{{}, static_cast<uint16_t>(0x63C0 | p.remaining)};
}

// Repeating the identical command fetches the next piece. A list of 2500 bytes with limit 1024
// goes out as 1024, 1024 and 452 bytes, the first two with 6A9E and the last with 9000. An empty
// list gives one empty reply with 9000.
Card::Reply Card::piece(const Command& c, size_t limit, const std::function<Bytes()>& make) {
  if (!continuation_) continuation_ = Continuation{c.cla, c.ins, c.p1p2(), c.data, make(), 0};
  Continuation& k = *continuation_;
  const size_t n = std::min(limit, k.list.size() - k.at);
  Reply r;
  r.data.assign(k.list.begin() + static_cast<long>(k.at), k.list.begin() + static_cast<long>(k.at + n));
  k.at += n;
  // The reset destroys what k refers to, so k must not be used after it.
  if (k.at < k.list.size())
    r.status = kMoreData;
  else
    continuation_.reset();
  return r;
}

// Each name ends in a NUL and one more NUL closes the list: "ab" and "c" give 61 62 00 63 00 00.
// No names give no bytes at all.
Bytes Card::nameList(const std::vector<std::string>& names) {
  Bytes out;
  for (const auto& n : names) {
    out.insert(out.end(), n.begin(), n.end());
    out.push_back(0);
  }
  if (!out.empty()) out.push_back(0);
  return out;
}

// An empty slot answers 6A8C, while stored bytes that do not load as a key answer 6984.
Pkey Card::privateKey(ContainerRecord& k, uint8_t spec) {
  if (k.keys[spec].empty()) fail(kKeyNotFound);
  Pkey key = loadRsaKey(k.keys[spec]);
  if (!key) fail(kDataNotUsable);
  return key;
}

// Works with the key of the last cipher Init, and only while its operation is open. Algorithm and
// direction must match that Init, with mode 1 meaning encryption, and the data must be whole
// blocks. Otherwise there is no value, and no status is thrown.
std::optional<Bytes> Card::directCrypt(uint32_t algorithm, uint8_t mode, const Bytes& data) {
  auto k = std::find_if(sessionKeys_.begin(), sessionKeys_.end(),
                        [&](const SessionKey& s) { return s.id == currentKey_; });
  if (k == sessionKeys_.end() || !k->op || k->algorithm != algorithm || k->encrypt != (mode == 1) ||
      data.size() % k->spec.block != 0)
    return std::nullopt;
  return k->op->run(data);
}

}  // namespace hidsim
