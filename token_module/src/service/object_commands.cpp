/*
 * Creates, changes, destroys, measures, reads and finds token objects, with one request and one
 * reply per call. Each command writes its code, the owner field and its parameters, then runs the
 * exchange. Replies of fixed size go through one shared check, while attribute answers and found
 * handles have parsers of their own that work on a plain buffer. These parsers test lengths before
 * they read, because the counts and sizes inside a reply come from the token.
 */
#include "object_commands.h"

#include <openssl/crypto.h>

#include <p11-kit/pkcs11.h>

#include <algorithm>

#include "command_frame.h"
#include "exchange.h"
#include "token_commands.h"
#include "wire.h"

namespace tovelin {

// The value may be key material; OPENSSL_cleanse is used because the compiler may drop a plain
// memset on memory about to be freed.
WireAttribute::~WireAttribute() {
  if (!value.empty()) OPENSSL_cleanse(value.data(), value.size());
}

// Asks with a null value and zero length, so the answer rests on the type alone.
bool isUlongAttribute(uint32_t type) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  return normalizeUlongAttribute(a) == 0;
}

std::vector<uint8_t> ulongValue(uint32_t v) {
  std::vector<uint8_t> out(4);
  putLE32(out.data(), v);
  return out;
}

std::vector<uint8_t> boolValue(bool v) { return {static_cast<uint8_t>(v ? 1 : 0)}; }

// With duplicate types the first one wins; null means the type is absent.
const WireAttribute* findAttribute(const WireTemplate& t, uint32_t type) {
  for (const auto& a : t)
    if (a.type == type) return &a;
  return nullptr;
}

WireAttribute* findAttribute(WireTemplate& t, uint32_t type) {
  return const_cast<WireAttribute*>(findAttribute(static_cast<const WireTemplate&>(t), type));
}

void putTokenAttributes(Request& r, const WireTemplate& t) {
  for (const auto& a : t) {
    if (isUlongAttribute(a.type)) {
      // A short value is padded with zeros and a longer one cut to its first four bytes: 05 alone
      // goes out as 05 00 00 00.
      uint8_t v[4] = {};
      std::copy_n(a.value.begin(), std::min<size_t>(4, a.value.size()), v);
      r.u32(a.type).u32(4).raw(v, 4);
    } else {
      r.u32(a.type).u32(static_cast<uint32_t>(a.value.size())).raw(a.value.data(), a.value.size());
    }
  }
}

namespace {

constexpr int kObjectTimeoutMs = 25000;

// Commands whose reply is the status and, on success, exactly `length` bytes.
Step exact(Exchange& x, const Request& r, int flag, int slot, int32_t length) {
  Rv rc = x.run(r, flag, slot, kObjectTimeoutMs);
  if (rc.failed()) return fail(1, rc);
  // The status comes first because an error reply need not carry the payload. The length includes
  // the 5-byte head: 5 means no payload, 9 one 4-byte value.
  if (x.status().failed()) return fail(2, x.status());
  if (x.length() != length) return fail(3, rv::ReplyNotExpected);
  return done();
}

Rv readAttributes(const char* name, uint8_t command, int slot, uint32_t processId, uint32_t session,
                  uint32_t handle, WireTemplate& t, int flag, bool forWrapping) {
  return runCommand(name, [&]() -> Step {
    if (handle == 0) return fail(1, rv::ArgumentsBad);
    Request r(static_cast<uint8_t>(flag), command);
    uint8_t owner[4];
    putOwnerField(owner, slot, processId, session);
    r.raw(owner, 4).u32(handle).u32(static_cast<uint32_t>(t.size()));
    for (auto& a : t) {
      // A CK_ULONG has 4 bytes on the link whatever its size in the host: room for 8 becomes 4,
      // room for 2 becomes 0. The template keeps the new capacity.
      if (isUlongAttribute(a.type)) a.capacity = a.capacity >= 4 ? 4 : 0;
      r.u32(a.type).u32(a.capacity).u8(a.wantValue ? 1 : 0);
    }
    Exchange x;
    Rv rc = x.run(r, flag, slot, kObjectTimeoutMs);
    if (rc.failed()) return fail(2, rc);
    // The status is left to the parser, since some error statuses still come with answers.
    return readAttributeAnswers(x.reply.start, x.length(), t, forWrapping);
  });
}

}  // namespace

// Walks the answers in the order of the template: type, reported length, byte count m, then m
// bytes. A fault stops the walk and leaves that attribute and the later ones with answered false.
Step readAttributeAnswers(const uint8_t* reply, int32_t length, WireTemplate& t, bool forWrapping) {
  for (auto& a : t) {
    a.answered = false;
    if (isUlongAttribute(a.type)) a.capacity = a.capacity >= 4 ? 4 : 0;
  }
  if (length < kReplyHeadLength) return fail(3, rv::ReplyLength);
  Rv status(getLE32(reply + 1));
  // In PKCS #11 these errors concern single attributes while the others are still answered, so the
  // walk goes on and the status is returned at the end.
  const bool accepted = status.ok() || status == CKR_ATTRIBUTE_SENSITIVE ||
                        status == CKR_ATTRIBUTE_TYPE_INVALID || status == CKR_BUFFER_TOO_SMALL ||
                        (forWrapping && status == CKR_KEY_NOT_WRAPPABLE);
  if (!accepted) return fail(3, status);

  bool overlong = false;
  int64_t at = kReplyHeadLength;
  const int64_t end = length;
  for (auto& a : t) {
    if (end - at < 12) return fail(4, rv::ReplyNotExpected);
    if (getLE32(reply + at) != a.type) return fail(5, rv::AnswerTypeMismatch);
    const int32_t reported = static_cast<int32_t>(getLE32(reply + at + 4));
    const uint32_t m = getLE32(reply + at + 8);
    at += 12;
    // Compared as 64-bit values before the position moves, so a huge m can neither wrap nor lead
    // past the end.
    if (static_cast<uint64_t>(end - at) < m) return fail(6, rv::AttributeDataShort);
    const uint8_t* data = reply + at;
    at += m;
    a.value.clear();
    if (isUlongAttribute(a.type)) {
      // A negative length means the value is not available; for wrapping it is still given as 4.
      a.length = (reported < 0 && !forWrapping) ? -1 : 4;
      if (m >= 4 && a.wantValue && a.capacity >= 4) a.value.assign(data, data + 4);
    } else {
      a.length = reported;
      if (m > a.capacity) {
        // More than the room asked for: the caller learns the length, the bytes stay out.
        overlong = true;
        // If the token reports 10 but sends 20 bytes, the caller is told 20, since room for 10
        // would fail again; a negative length stays.
        if (reported >= 0 && static_cast<uint32_t>(reported) < m) a.length = static_cast<int32_t>(m);
      } else if (a.wantValue && m > 0) {
        a.value.assign(data, data + m);
      }
    }
    a.answered = true;
  }
  if (overlong && status.ok()) status = rv::BufferTooSmall;
  return {status.ok() ? 0 : 7, status};
}

Step readFoundHandles(const uint8_t* reply, int32_t length, uint32_t* handles, uint32_t maxCount,
                      uint32_t* count) {
  if (length < kReplyHeadLength) return fail(3, rv::ReplyLength);
  const Rv status(getLE32(reply + 1));
  if (status.failed()) return fail(3, status);
  if (length < 9) return fail(4, rv::ReplyNotExpected);
  const uint32_t c = getLE32(reply + 5);
  // Three handles need 9 + 12 = 21 bytes. The sum is 64-bit because a count of 0x40000000 would
  // wrap to 9 in 32 bits and pass.
  if (static_cast<uint64_t>(length) != 9ull + 4ull * c) return fail(5, rv::FindReplyLength);
  // The caller's array holds maxCount handles: more is a fault of the token.
  if (c > maxCount) return fail(6, rv::ReplyNotExpected);
  for (uint32_t i = 0; i < c; ++i) handles[i] = getLE32(reply + 9 + 4 * static_cast<size_t>(i));
  *count = c;
  return done();
}

Rv s_CreateObj(int slot, uint32_t processId, uint32_t session, const WireTemplate& t, uint32_t* handle,
               int flag) {
  return runCommand("s_CreateObj", [&]() -> Step {
    if (handle == nullptr) return fail(1, rv::ArgumentsBad);
    Request r(static_cast<uint8_t>(flag), 6);
    uint8_t owner[4];
    putOwnerField(owner, slot, processId, session);
    r.raw(owner, 4).u32(static_cast<uint32_t>(t.size()));
    putTokenAttributes(r, t);
    Exchange x;
    Step s = exact(x, r, flag, slot, 9);
    if (s.rv.ok()) *handle = getLE32(x.at(5));
    return s;
  });
}

Rv s_SetAttrVal(int slot, uint32_t processId, uint32_t session, const WireTemplate& t, uint32_t handle,
                int flag) {
  return runCommand("s_SetAttrVal", [&]() -> Step {
    if (handle == 0) return fail(1, rv::ArgumentsBad);
    Request r(static_cast<uint8_t>(flag), 16);
    uint8_t owner[4];
    putOwnerField(owner, slot, processId, session);
    r.raw(owner, 4).u32(handle).u32(static_cast<uint32_t>(t.size()));
    putTokenAttributes(r, t);
    Exchange x;
    return exact(x, r, flag, slot, 5);
  });
}

Rv s_DestroyObj(int slot, uint32_t processId, uint32_t session, uint32_t handle, bool readOnlySession,
                int flag) {
  return runCommand("s_DestroyObj", [&]() -> Step {
    Request r(static_cast<uint8_t>(flag), 7);
    uint8_t owner[4];
    putOwnerField(owner, slot, processId, session);
    r.u8(readOnlySession ? 1 : 0).raw(owner, 4).u32(handle);
    Exchange x;
    return exact(x, r, flag, slot, 5);
  });
}

Rv s_GetObjSize(int slot, uint32_t processId, uint32_t session, uint32_t handle, int flag, uint32_t* size) {
  return runCommand("s_GetObjSize", [&]() -> Step {
    if (size == nullptr) return fail(1, rv::ArgumentsBad);
    Request r(static_cast<uint8_t>(flag), 8);
    uint8_t owner[4];
    putOwnerField(owner, slot, processId, session);
    r.raw(owner, 4).u32(handle);
    Exchange x;
    Step s = exact(x, r, flag, slot, 9);
    if (s.rv.ok()) *size = getLE32(x.at(5));
    return s;
  });
}

Rv s_GetAttrVal(int slot, uint32_t processId, uint32_t session, uint32_t handle, WireTemplate& t, int flag) {
  return readAttributes("s_GetAttrVal", 9, slot, processId, session, handle, t, flag, false);
}

// The last argument makes the parser read the answers under CKR_KEY_NOT_WRAPPABLE too, and that
// status is still returned.
Rv s_GetWrapKeyAttribs(int slot, uint32_t processId, uint32_t session, uint32_t handle, WireTemplate& t,
                       int flag) {
  return readAttributes("s_GetWrapKeyAttribs", 119, slot, processId, session, handle, t, flag, true);
}

Rv s_FindObj(int slot, uint32_t processId, uint32_t session, uint32_t* handles, uint32_t maxCount,
             uint32_t* count, uint32_t cursor, const WireTemplate& t, int flag) {
  return runCommand("s_FindObj", [&]() -> Step {
    if (handles == nullptr || count == nullptr) return fail(1, rv::ArgumentsBad);
    Request r(static_cast<uint8_t>(flag), 11);
    uint8_t owner[4];
    putOwnerField(owner, slot, processId, session);
    // maxCount goes to the token as its limit, and readFoundHandles checks the reply against it
    // again before writing to the array.
    r.raw(owner, 4).u32(maxCount).u32(cursor).u32(static_cast<uint32_t>(t.size()));
    putTokenAttributes(r, t);
    Exchange x;
    Rv rc = x.run(r, flag, slot, kObjectTimeoutMs);
    if (rc.failed()) return fail(2, rc);
    return readFoundHandles(x.reply.start, x.length(), handles, maxCount, count);
  });
}

}  // namespace tovelin
