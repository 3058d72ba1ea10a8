// Applications and their files.
#include <openssl/crypto.h>

#include "card.h"

namespace hidsim {

namespace {

// Only these exact values pass, so a word with other bits added is refused instead of being
// masked.
bool validRights(uint32_t r) {
  return r == kNobody || r == kAdmin || r == kUser || r == kAdminOrUser || r == kAnyone;
}

}  // namespace

// Needs device authentication and a fixed block of 84 bytes: name (32), admin PIN (16) and retries
// (4), user PIN (16) and retries (4), rights at 72, and the length limits at 80 to 83. Retries are
// big-endian, rights little-endian. All checks come before the record is added, so a refused
// command leaves the applications unchanged.
Card::Reply Card::createApplication(const Command& c) {
  if (c.p1p2() != 0) fail(kWrongP1P2);
  if (!authenticated_) fail(kSecurityNotSatisfied);
  if (c.data.size() != 84) fail(kWrongLength);
  const uint8_t* d = c.data.data();
  const std::string name = fieldText(d, 32);
  std::string adminPin = fieldText(d + 32, 16), userPin = fieldText(d + 52, 16);
  const uint32_t adminRetries = be32At(d + 48), userRetries = be32At(d + 68);
  const uint32_t rights = le32At(d + 72);
  const uint8_t userMin = d[80], userMax = d[81], adminMin = d[82], adminMax = d[83];
  // The upper bound of 16 is the width of the PIN field, and a minimum of zero is refused, so a
  // PIN cannot be empty.
  auto lengthsFit = [](const std::string& pin, uint8_t min, uint8_t max) {
    return min >= 1 && min <= max && max <= 16 && pin.size() >= min && pin.size() <= max;
  };
  const bool ok = !name.empty() && adminRetries >= 1 && adminRetries <= 15 && userRetries >= 1 &&
                  userRetries <= 15 && validRights(rights) && lengthsFit(adminPin, adminMin, adminMax) &&
                  lengthsFit(userPin, userMin, userMax);
  // The PIN copies are wiped before fail, because it throws and nothing after it would run.
  if (!ok) {
    OPENSSL_cleanse(adminPin.data(), adminPin.size());
    OPENSSL_cleanse(userPin.data(), userPin.size());
    fail(kWrongData);
  }
  if (state.application(name)) fail(kAlreadyExists);
  if (state.applications.size() >= config.maxApplications) fail(kNoRoom);
  ApplicationRecord& a = state.addApplication(name, adminPin, userPin, static_cast<uint8_t>(userRetries));
  OPENSSL_cleanse(adminPin.data(), adminPin.size());
  OPENSSL_cleanse(userPin.data(), userPin.size());
  // addApplication receives only the user's retry count, so the admin's is set here.
  a.admin.maxRetries = a.admin.remaining = static_cast<uint8_t>(adminRetries);
  a.admin.minLength = adminMin;
  a.admin.maxLength = adminMax;
  a.user.minLength = userMin;
  a.user.maxLength = userMax;
  a.createRights = rights;
  dirty = true;
  return {};
}

// The names are collected at the first piece only, and a piece is at most 1024 bytes even when the
// page size is larger.
Card::Reply Card::enumApplication(const Command& c) {
  if (c.p1p2() != 0) fail(kWrongP1P2);
  return piece(c, std::min<size_t>(pageSize(), 1024), [&] {
    std::vector<std::string> names;
    for (const auto& a : state.applications) names.push_back(a.name);
    return nameList(names);
  });
}

// The whole command data is the name, without padding. The reply is eight zero bytes and then the
// id, so id 1 ends in 00 01. Opening changes nothing in the card, and later commands name the
// application by this id.
Card::Reply Card::openApplication(const Command& c) {
  if (c.p1p2() != 0) fail(kWrongP1P2);
  ApplicationRecord* a = state.application(std::string(c.data.begin(), c.data.end()));
  if (!a) fail(kApplicationNotFound);
  Reply r{Bytes(8, 0)};
  putBe16(r.data, a->id);
  return r;
}

// Only checks that the application exists. Logins and session keys stay as they are.
Card::Reply Card::closeApplication(const Command& c) {
  if (c.p1p2() != 0) fail(kWrongP1P2);
  FieldReader r(c.data);
  app(r.u16());
  r.end();
  return {};
}

Card::Reply Card::getAppExtInfo(const Command& c) {
  if (c.p1p2() != 0) fail(kWrongP1P2);
  FieldReader r(c.data);
  ApplicationRecord& a = app(r.u16());
  r.end();
  // PIN lengths, then a flag word (little-endian) with no flag set.
  return {Bytes{a.user.minLength, a.user.maxLength, a.admin.minLength, a.admin.maxLength, 0, 0, 0, 0}};
}

// P1 and P2 carry the application id. The 44 bytes are name (32), big-endian size, then
// little-endian read and write rights. The name needs a NUL within its field, so 31 characters is
// the limit.
Card::Reply Card::createFile(const Command& c) {
  ApplicationRecord& a = app(c.p1p2());
  if (c.data.size() != 44) fail(kWrongLength);
  const uint8_t* d = c.data.data();
  const std::string name = fieldText(d, 32);
  const uint32_t size = be32At(d + 32), read = le32At(d + 36), write = le32At(d + 40);
  if (name.empty() || name.size() > 31 || size > 0xFFFF || !validRights(read) || !validRights(write))
    fail(kWrongData);
  if (!allowed(a.createRights, a.id)) fail(kSecurityNotSatisfied);
  if (a.file(name)) fail(kFileExists);
  // The full size is charged at creation, and writeFile cannot enlarge a file later.
  if (a.files.size() >= config.maxFiles || state.usedSpace() + size > state.device.totalSpace) fail(kNoRoom);
  a.files.push_back(FileRecord{name, read, write, Bytes(size, 0)});
  dirty = true;
  return {};
}

Card::Reply Card::deleteFile(const Command& c) {
  ApplicationRecord& a = app(c.p1p2());
  const std::string name(c.data.begin(), c.data.end());
  FileRecord* f = a.file(name);
  if (!f) fail(kFileNotFound);
  if (!allowed(f->writeRights, a.id)) fail(kSecurityNotSatisfied);
  // The content is wiped while f is still valid, since erasing the record invalidates the pointer.
  OPENSSL_cleanse(f->content.data(), f->content.size());
  // a.file returns a pointer into the vector, so subtracting data() gives the index to erase.
  a.files.erase(a.files.begin() + (f - a.files.data()));
  dirty = true;
  return {};
}

Card::Reply Card::enumFiles(const Command& c) {
  ApplicationRecord& a = app(c.p1p2());
  return piece(c, pageSize(), [&] {
    std::vector<std::string> names;
    for (const auto& f : a.files) names.push_back(f.name);
    return nameList(names);
  });
}

// Answers 12 bytes and needs no login, even for a file whose content may not be read.
Card::Reply Card::getFileInfo(const Command& c) {
  ApplicationRecord& a = app(c.p1p2());
  const FileRecord* f = a.file(std::string(c.data.begin(), c.data.end()));
  if (!f) fail(kFileNotFound);
  Reply r;
  putBe32(r.data, static_cast<uint32_t>(f->content.size()));
  putLe32(r.data, f->readRights);  // the rights travel in the byte order of the creation block
  putLe32(r.data, f->writeRights);
  return r;
}

// The data holds application id, offset, length, name length and name. The length must equal Le
// and fit maxData.
Card::Reply Card::readFile(const Command& c) {
  if (c.p1p2() != 0) fail(kWrongP1P2);
  FieldReader r(c.data);
  ApplicationRecord& a = app(r.u16());
  const size_t offset = r.u16(), length = r.u16();
  const std::string name = r.text(r.u16());
  r.end();
  if (length != c.le || length > maxData()) fail(kWrongLength);
  const FileRecord* f = a.file(name);
  if (!f) fail(kFileNotFound);
  if (!allowed(f->readRights, a.id)) fail(kSecurityNotSatisfied);
  if (offset > f->content.size()) fail(kOffsetOutOfRange);
  // A read past the end is shortened: in a file of 100 bytes, offset 90 with length 20 gives 10
  // bytes. Offset 100 gives an empty reply with 9000, and 101 answers 6B00.
  const size_t n = std::min(length, f->content.size() - offset);
  return {Bytes(f->content.begin() + static_cast<long>(offset),
                f->content.begin() + static_cast<long>(offset + n))};
}

// Unlike readFile, the name comes before the length, and the content follows it.
Card::Reply Card::writeFile(const Command& c) {
  if (c.p1p2() != 0) fail(kWrongP1P2);
  FieldReader r(c.data);
  ApplicationRecord& a = app(r.u16());
  const size_t offset = r.u16();
  const std::string name = r.text(r.u16());
  const size_t length = r.u16();
  Bytes data = r.bytes(length);
  r.end();
  if (length > maxData()) fail(kWrongLength);
  FileRecord* f = a.file(name);
  if (!f) fail(kFileNotFound);
  if (!allowed(f->writeRights, a.id)) fail(kSecurityNotSatisfied);
  // A write that does not fit is refused whole: offset 90 with length 20 in a file of 100 bytes
  // answers 6A84. Both numbers come from 16-bit fields, so their sum cannot overflow.
  if (offset + length > f->content.size()) fail(kNoRoom);
  std::copy(data.begin(), data.end(), f->content.begin() + static_cast<long>(offset));
  OPENSSL_cleanse(data.data(), data.size());
  dirty = true;
  return {};
}

}  // namespace hidsim
