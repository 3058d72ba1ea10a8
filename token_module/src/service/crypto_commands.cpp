/*
 * Has the token sign, verify, compute MACs and encipher, and checks each reply's status and
 * lengths before copying anything to the caller. A command lays out its fields in a Request, sends
 * it through an Exchange and returns a Step whose number tells which check failed. ECDSA takes two
 * special paths: signing first teaches the token the curve in a question-and-answer dialogue, with
 * the token held across both, while verification reads the public key from the token and does the
 * arithmetic on the host. The HMAC pair keeps its state with the caller, who carries the context
 * and operation word from s_SignInit to s_SignFinal.
 */
#include "crypto_commands.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <vector>

#include "command_frame.h"
#include "ec_curves.h"
#include "object_commands.h"
#include "token_commands.h"
#include "wire.h"

namespace tovelin {
namespace {

// In milliseconds. The first limit also covers the old verification and RSA decryption, so a
// change to it reaches beyond signing.
constexpr int kSignTimeoutMs = 120000;
constexpr int kEcdsaTimeoutMs = 11000;
constexpr int kOldSignTimeoutMs = 25000;
constexpr int kCurveTimeoutMs = 4000;

// Codes 12 and 17 each serve two functions whose replies are laid out differently: s_Sign_RSA and
// s_Decrypt use readOutputReply, the old signing form and s_Decrypt_RSA use readLengthReply.
constexpr uint8_t kCmdSign = 12, kCmdVerify = 13, kCmdDecrypt = 17, kCmdEncrypt = 23, kCmdCurve = 104,
                  kCmdSignEcdsa = 112, kCmdHmacStart = 121, kCmdHmacFinish = 122;

// Must be called before other fields are added, because the owner field directly follows the flag
// and command bytes.
Request& owner(Request& r, const Requester& who) {
  uint8_t field[4];
  putOwnerField(field, who.slot, who.processId, who.session);
  return r.raw(field, 4);
}

// The output reply of 12, 112, 17 and 23: status 0 or 0x150; 9 the output length, which must be the
// capacity; 13 the output.
Step readOutputReply(const Exchange& x, uint8_t* output, uint32_t capacity, int firstExit) {
  const Rv st = x.status();
  // BufferTooSmall is let through: the output is still checked and copied, and the status is
  // returned with exit 0.
  if (st.failed() && st != rv::BufferTooSmall) return fail(firstExit, st);
  if (x.length() < 13) return fail(firstExit + 1, rv::ReplyNotExpected);
  const uint32_t n = getLE32(x.at(9));
  // Equality, not just a fit, is required, so the copy below fills the caller's buffer exactly.
  if (n != capacity) return fail(firstExit + 2, rv::ReplyLength);
  if (static_cast<uint64_t>(x.length()) < 13ull + n) return fail(firstExit + 3, kReplyOutputShort);
  std::memcpy(output, x.at(13), n);
  return {0, st};
}

// The replies of the old signing form and of RSA decryption: status 0 or 0x150; 5 the result's
// length, 9 the bytes that follow, 13 the bytes. What does not fit the caller's buffer is not copied.
Step readLengthReply(const Exchange& x, uint8_t* output, uint32_t* length, int firstExit) {
  Rv st = x.status();
  if (st.failed() && st != rv::BufferTooSmall) return fail(firstExit, st);
  if (x.length() < 13) return fail(firstExit + 1, rv::ReplyNotExpected);
  // The two lengths are separate: the first is reported to the caller, the second bounds the copy.
  const uint32_t resultLength = getLE32(x.at(5)), n = getLE32(x.at(9));
  // The sum is taken in 64 bits because n comes from the reply: 13 + 0xFFFFFFFF would wrap to 12
  // in 32 bits and pass.
  if (static_cast<uint64_t>(x.length()) < 13ull + n) return fail(firstExit + 2, kReplyOutputShort);
  // Saved before *length is overwritten, since the copy is checked against what the caller
  // offered.
  const uint32_t capacity = *length;
  *length = resultLength;
  // A null output asks for the length alone. When the buffer is too small, *length already holds
  // the token's figure, so the caller can retry with it.
  if (output && n > 0) {
    if (n > capacity) return fail(firstExit + 3, rv::BufferTooSmall);
    std::memcpy(output, x.at(13), n);
  }
  return {0, st};
}

// A curve component as the dialogue sends it: text for A and B, bytes for the others.
std::vector<uint8_t> componentText(const char* hex) {
  // The sign is set aside first so that zero stripping and padding see digits only; it goes back
  // in front at the end. "-3" becomes the characters '-', '0', '3' and a zero byte, four bytes in
  // all.
  std::string s = hex;
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) s.erase(0, 1);
  size_t zeros = 0;
  while (zeros + 2 < s.size() && s.compare(zeros, 2, "00") == 0) zeros += 2;
  // Zeros go in pairs and the last pair stays, so "0000" becomes "00" and not an empty string.
  s.erase(0, zeros);
  if (s.size() % 2) s.insert(0, "0");
  std::vector<uint8_t> out;
  if (negative) out.push_back('-');
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
  return out;
}

// Turns hex into big-endian bytes without leading zeros, keeping one byte for a zero value.
// "0001F" is padded to "00001F", read as 00 00 1F and sent as 1F.
std::vector<uint8_t> componentBytes(const char* hex) {
  std::vector<uint8_t> out;
  std::string s = hex;
  if (s.size() % 2) s.insert(0, "0");
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  size_t lead = 0;
  while (lead + 1 < out.size() && out[lead] == 0) ++lead;
  out.erase(out.begin(), out.begin() + static_cast<long>(lead));
  return out;
}

// The reply of a dialogue step: exactly 6 bytes; the status from bytes 1 to 3 only; byte 5 the token's
// next question.
Step dialogueReply(const Exchange& x, int exitBase, uint8_t* question, bool statusFirst) {
  // A reply under 4 bytes has no readable status; it counts as 0 here and is then refused by the
  // length check.
  const uint32_t st =
      x.length() >= 4 ? (uint32_t(x.at(1)[0]) | uint32_t(x.at(2)[0]) << 8 | uint32_t(x.at(3)[0]) << 16) : 0;
  // With statusFirst set, an error reply of another length still yields the token's own code;
  // without it, a wrong length is reported first. The exit numbers stay tied to the check, not to
  // the order: exitBase for length, exitBase + 1 for status.
  if (!statusFirst && x.length() != 6) return fail(exitBase, rv::ReplyNotExpected);
  if (st != 0) return fail(exitBase + 1, Rv{st});
  if (x.length() != 6) return fail(exitBase, rv::ReplyNotExpected);
  *question = x.at(5)[0];
  return done();
}

}  // namespace

// The capacity must be the signature's exact length, for instance 256 for a 2048-bit key, since
// readOutputReply refuses any other.
Rv s_Sign_RSA(const Requester& who, uint32_t mechanism, const uint8_t* data, uint32_t dataLength,
              uint8_t* signature, uint32_t capacity, uint32_t key) {
  return runCommand("s_Sign_RSA", [&]() -> Step {
    if (!signature || capacity == 0) return fail(1, rv::NoOutputBuffer);
    Request r(static_cast<uint8_t>(who.flag), kCmdSign);
    owner(r, who);
    r.u32(key).u32(capacity).u32(dataLength);
    // Mechanism 0 leaves the field out altogether, so the data then follows its length directly.
    if (mechanism != 0) r.u32(mechanism);
    r.raw(data, dataLength);
    Exchange x;
    Rv rc = x.run(r, who.flag, who.slot, kSignTimeoutMs);
    if (rc.failed()) return fail(2, rc);
    return readOutputReply(x, signature, capacity, 3);
  });
}

// Here *length goes in as the buffer's size and comes back as the signature's length; a null
// signature sends capacity 0.
Rv s_Sign_FIRMWARE_2_54_AND_BEFORE(const Requester& who, const uint8_t* data, uint32_t dataLength,
                                   uint8_t* signature, uint32_t* length, uint32_t key) {
  return runCommand("s_Sign_FIRMWARE_2_54_AND_BEFORE", [&]() -> Step {
    if (!length) return fail(1, rv::ArgumentsBad);
    Request r(static_cast<uint8_t>(who.flag), kCmdSign);
    owner(r, who);
    r.u32(key).u32(signature ? *length : 0).u32(dataLength).raw(data, dataLength);
    Exchange x;
    Rv rc = x.run(r, who.flag, who.slot, kOldSignTimeoutMs);
    if (rc.failed()) return fail(2, rc);
    return readLengthReply(x, signature, length, 3);
  });
}

Rv s_Sign_ECDSA(const Requester& who, uint32_t mechanism, const uint8_t* hash, uint32_t hashLength,
                uint8_t* signature, uint32_t capacity, uint32_t key, const uint8_t* curveParams,
                uint32_t curveParamsLength) {
  return runCommand("s_Sign_ECDSA", [&]() -> Step {
    if (!signature || capacity == 0) return fail(1, rv::NoOutputBuffer);
    int bits = 0;
    if (findCurveOrderBits(curveParams, curveParamsLength, &bits) != 0)
      return fail(2, Rv{CKR_DOMAIN_PARAMS_INVALID});
    std::vector<uint8_t> cut(hash, hash + hashLength);
    size_t used = hashLength;
    // Only a hash longer than the order's whole bytes is cut. For a 256-bit order the limit is 32,
    // so a 48-byte hash is cut; for 521 bits it is 66, so a 64-byte hash goes whole.
    if (hashLength > (static_cast<uint32_t>(bits) + 7) / 8 &&
        truncateHashToOrder(cut.data(), &used, hash, hashLength, bits) != 0)
      return fail(3, rv::ArgumentsBad);
    Request r(static_cast<uint8_t>(who.flag), kCmdSignEcdsa);
    owner(r, who);
    r.u32(key).u32(capacity).u32(static_cast<uint32_t>(used));
    if (mechanism != 0) r.u32(mechanism);
    r.raw(cut.data(), used);
    // No other process's dialogue may come between ours and the signature it prepares.
    TokenExchangeHold hold(who.slot);
    // This runs as a command of its own, with its own log lines, and reports trouble by its result
    // rather than by throwing. The signing exchange must follow while the hold is still in scope.
    Rv curve = s_SendEcParams(curveParams, curveParamsLength, who.slot, who.flag);
    if (curve == CKR_TEMPLATE_INCONSISTENT) return fail(4, rv::ArgumentsBad);
    if (curve.failed()) return fail(4, curve);
    Exchange x;
    Rv rc = x.run(r, who.flag, who.slot, kEcdsaTimeoutMs);
    if (rc.failed()) return fail(5, rc);
    return readOutputReply(x, signature, capacity, 6);
  });
}

Rv s_Verify_FIRMWARE_2_54_AND_BEFORE(uint32_t mechanism, const Requester& who, const uint8_t* data,
                                     uint32_t dataLength, const uint8_t* signature, uint32_t signatureLength,
                                     uint32_t key) {
  return runCommand("s_Verify_FIRMWARE_2_54_AND_BEFORE", [&]() -> Step {
    Request r(static_cast<uint8_t>(who.flag), kCmdVerify);
    owner(r, who);
    // Data and signature each follow their own length, and the optional mechanism comes last,
    // unlike in signing, where it precedes the data.
    r.u32(key).u32(dataLength).raw(data, dataLength).u32(signatureLength).raw(signature, signatureLength);
    if (mechanism != 0) r.u32(mechanism);
    Exchange x;
    Rv rc = x.run(r, who.flag, who.slot, kSignTimeoutMs);
    if (rc.failed()) return fail(1, rc);
    // The answer lies in the status alone, so exactly 5 bytes are expected, and a wrong length is
    // reported before the status is looked at.
    if (x.length() != 5) return fail(2, rv::ReplyLength);
    if (x.status().failed()) return fail(3, x.status());
    return done();
  });
}

// Verifies on the host with key material already fetched. Exit numbers start at 3 because
// s_Verify_ECDSA, which returns this Step as its own, uses 1 and 2.
Step verifyEcdsaWithKey(const std::vector<uint8_t>& params, const std::vector<uint8_t>& point,
                        const uint8_t* hash, uint32_t hashLength, const uint8_t* signature,
                        uint32_t signatureLength) {
  EcGroup group;
  if (loadNamedCurve(params.data(), params.size(), group, nullptr) != 0)
    return fail(3, Rv{CKR_DOMAIN_PARAMS_INVALID});
  const size_t orderBytes = (mbedtls_mpi_bitlen(group.n.get()) + 7) / 8;
  // The signature is r and s side by side, each at the order's width: 64 bytes for a 256-bit
  // order, 132 for 521 bits.
  if (signatureLength != 2 * orderBytes) return fail(4, Rv{CKR_SIGNATURE_LEN_RANGE});
  AffinePoint q;
  if (readEcPoint(q.x, q.y, point.data(), point.size()) != 0) return fail(5, rv::ArgumentsBad);
  q.infinity = false;
  Mpi r, s, e;
  if (readEcdsaSignature(r, s, signature, signatureLength) != 0) return fail(6, Rv{CKR_SIGNATURE_LEN_RANGE});
  // A longer hash counts only by its leading bytes: 32 of 48 for a 256-bit order.
  const size_t used = hashLength > orderBytes ? orderBytes : hashLength;
  if (!hash || mbedtls_mpi_read_binary(e.get(), hash, used) != 0) return fail(7, Rv{CKR_FUNCTION_FAILED});
  // CKR_SIGNATURE_INVALID is kept for a true mismatch, so a caller can tell it from arithmetic
  // that failed.
  switch (verifyEcdsa(r, s, group, q, e)) {
    case 0:
      return done();
    case kEcPointAtInfinity:
      return fail(8, Rv{CKR_SIGNATURE_LEN_RANGE});
    case kEcSignatureMismatch:
      return fail(9, Rv{CKR_SIGNATURE_INVALID});
    default:
      return fail(10, Rv{CKR_FUNCTION_FAILED});
  }
}

Rv s_Verify_ECDSA(const Requester& who, const uint8_t* hash, uint32_t hashLength, const uint8_t* signature,
                  uint32_t signatureLength, uint32_t key) {
  return runCommand("s_Verify_ECDSA", [&]() -> Step {
    if (!signature || signatureLength == 0) return fail(1, Rv{CKR_SIGNATURE_LEN_RANGE});
    WireTemplate t(2);
    t[0].type = CKA_EC_PARAMS;
    t[0].capacity = 30;
    t[1].type = CKA_EC_POINT;
    t[1].capacity = 200;
    for (auto& a : t) a.wantValue = true;
    // Whatever made the read fail, the caller sees a bad key handle. A negative length is treated
    // alike, as an attribute with no value to use.
    if (s_GetAttrVal(who.slot, who.processId, who.session, key, t, who.flag).failed())
      return fail(2, Rv{CKR_OBJECT_HANDLE_INVALID});
    if (t[0].length < 0 || t[1].length < 0) return fail(2, Rv{CKR_OBJECT_HANDLE_INVALID});
    return verifyEcdsaWithKey(t[0].value, t[1].value, hash, hashLength, signature, signatureLength);
  });
}

Rv s_SignInit(const Requester& who, uint32_t key, uint32_t mechanism, uint8_t* context,
              uint32_t contextLength, uint32_t* operationWord) {
  return runCommand("s_SignInit", [&]() -> Step {
    Request r(static_cast<uint8_t>(who.flag), kCmdHmacStart);
    owner(r, who);
    r.u32(key).u32(mechanism);
    Exchange x;
    Rv rc = x.run(r, who.flag, who.slot, kDefaultTimeoutMs);
    if (rc.failed()) return fail(1, rc);
    if (x.status().failed()) return fail(2, x.status());
    if (x.length() < 9) return fail(3, rv::ReplyNotExpected);
    const uint32_t c = getLE32(x.at(5));
    // The token may count 4 bytes more than the context. For a 100-byte context both 100 and 104
    // pass, and the reply needs at least 113 bytes either way.
    if (c != contextLength && c != contextLength + 4) return fail(4, kHmacContextLength);
    if (static_cast<uint64_t>(x.length()) < 13ull + contextLength) return fail(5, rv::ReplyNotExpected);
    *operationWord = getLE32(x.at(9));
    // Context and operation word are written only after all checks, so a failed start leaves the
    // caller's state untouched.
    std::memcpy(context, x.at(13), contextLength);
    return done();
  });
}

Rv s_SignFinal(const Requester& who, uint8_t* mac, uint32_t macLength, uint32_t mechanism,
               const uint8_t* context, uint32_t contextLength, uint32_t operationWord) {
  return runCommand("s_SignFinal", [&]() -> Step {
    if (!mac || macLength == 0) return fail(1, rv::NoOutputBuffer);
    // A SHA-384/512 context travels at the width of its structure.
    const uint32_t n = contextLength == 468 ? 472 : contextLength;
    Request r(static_cast<uint8_t>(who.flag), kCmdHmacFinish);
    owner(r, who);
    r.u32(operationWord).u32(mechanism).u32(n).raw(context, contextLength);
    // Sends the padding that n has announced: four zero bytes after a 468-byte context, none for
    // other lengths.
    for (uint32_t i = contextLength; i < n; ++i) r.u8(0);
    Exchange x;
    Rv rc = x.run(r, who.flag, who.slot, kDefaultTimeoutMs);
    if (rc.failed()) return fail(2, rc);
    if (x.status().failed()) return fail(3, x.status());
    if (x.length() < 9) return fail(4, rv::ReplyNotExpected);
    const uint32_t f = getLE32(x.at(5));
    // The token may return the full-width digest for a shortened hash: 64 bytes where 48 are
    // wanted, or 32 where 28 are. The leading macLength bytes are the MAC.
    const bool wide = (f == 64 && macLength == 48) || (f == 32 && macLength == 28);
    if (!wide && f != macLength) return fail(5, rv::ReplyLength);
    if (static_cast<uint64_t>(x.length()) < 9ull + f) return fail(6, kHmacMacShort);
    std::memcpy(mac, x.at(9), macLength);
    return done();
  });
}

namespace {

// Shared body of the three cipher functions. For RSA, capacity is both input and output and a null
// output is allowed; otherwise it is only read and must equal the output length.
Rv cipherCommand(const char* name, uint8_t command, const Requester& who, const uint8_t* input,
                 uint32_t inputLength, uint8_t* output, uint32_t* capacity, uint32_t key,
                 const CK_MECHANISM& mechanism, bool rsa, bool log) {
  auto body = [&]() -> Step {
    const bool encrypt = command == kCmdEncrypt;
    if (!rsa && (!output || *capacity == 0)) return fail(1, rv::NoOutputBuffer);
    const CK_MECHANISM_TYPE type = rsa ? mechanism.mechanism : unpaddedMechanism(mechanism.mechanism);
    // Without a parameter pointer the length is forced to 0, whatever the mechanism claims, so
    // nothing is read through null.
    const uint32_t p = mechanism.pParameter ? static_cast<uint32_t>(mechanism.ulParameterLen) : 0;
    Request r(static_cast<uint8_t>(who.flag), command);
    owner(r, who);
    r.u32(key);
    // The two commands take their lengths in opposite order: encryption puts the input length
    // first, decryption the capacity.
    if (encrypt)
      r.u32(inputLength).u32(*capacity);
    else
      r.u32(*capacity).u32(inputLength);
    r.u32(static_cast<uint32_t>(type)).u32(p).raw(input, inputLength);
    r.raw(static_cast<const uint8_t*>(mechanism.pParameter), p);
    Exchange x;
    Rv rc = x.run(r, who.flag, who.slot, rsa ? kSignTimeoutMs : kDefaultTimeoutMs);
    if (rc.failed()) return fail(2, rc);
    return rsa ? readLengthReply(x, output, capacity, 3) : readOutputReply(x, output, *capacity, 3);
  };
  // The unlogged path below maps exceptions to the same results as runCommand, but writes no entry
  // or exit line and does not check the session key after a misshapen reply.
  if (log) return runCommand(name, body);
  try {
    return body().rv;
  } catch (const Error& e) {
    return e.rv();
  } catch (const std::bad_alloc&) {
    return rv::HostMemory;
  } catch (...) {
    return rv::GeneralError;
  }
}

}  // namespace

// The capacity is a local copy, so no length comes back; the caller must know the exact output
// size beforehand.
Rv s_Decrypt(const Requester& who, const uint8_t* input, uint32_t inputLength, uint8_t* output,
             uint32_t capacity, uint32_t key, const CK_MECHANISM& mechanism) {
  return cipherCommand("s_Decrypt", kCmdDecrypt, who, input, inputLength, output, &capacity, key, mechanism,
                       false, true);
}

Rv s_Encrypt(const Requester& who, const uint8_t* input, uint32_t inputLength, uint8_t* output,
             uint32_t capacity, uint32_t key, const CK_MECHANISM& mechanism, bool log) {
  return cipherCommand("s_Encrypt", kCmdEncrypt, who, input, inputLength, output, &capacity, key, mechanism,
                       false, log);
}

// With a null output this only learns the length, though the capacity sent is still *length.
Rv s_Decrypt_RSA(const Requester& who, const uint8_t* input, uint32_t inputLength, uint8_t* output,
                 uint32_t* length, uint32_t key, const CK_MECHANISM& mechanism) {
  return cipherCommand("s_Decrypt_RSA", kCmdDecrypt, who, input, inputLength, output, length, key, mechanism,
                       true, true);
}

// Teaches the token a curve. The opening request carries the encoded parameters, each reply names
// the component wanted next, and question 22 ends the dialogue. Only curves that findNamedCurve
// knows can be sent, since the answers come from its table.
Rv s_SendEcParams(const uint8_t* curveParams, uint32_t curveParamsLength, int slot, int flag) {
  return runCommand("s_SendEcParams", [&]() -> Step {
    const NamedCurve* curve = findNamedCurve(curveParams, curveParamsLength);
    if (!curve) return fail(1, Rv{CKR_DOMAIN_PARAMS_INVALID});
    // Every step repeats the parameters, after the step's own code byte, which must therefore be
    // appended first.
    auto start = [&](Request& r) { r.u32(curveParamsLength).raw(curveParams, curveParamsLength); };
    Request first(static_cast<uint8_t>(flag), kCmdCurve);
    first.u8(32);
    start(first);
    Exchange x0;
    Rv rc = x0.run(first, flag, slot, kCurveTimeoutMs);
    if (rc.failed()) return fail(2, rc);
    uint8_t question = 0;
    Step st = dialogueReply(x0, 3, &question, false);
    if (st.rv.failed()) return st;
    bool parametersOnly = false;
    // Each round answers one question; a token that never ends is cut off.
    for (int round = 0; question != 22; ++round) {
      // Rounds 0 to 16 are answered, so the dialogue fails when an eighteenth answer would be due.
      if (round > 16) return fail(5, rv::GeneralError);
      const char* component = nullptr;
      bool text = false;
      uint8_t sub = 0;
      switch (question) {
        case 16:
          sub = 33, component = curve->a, text = true;
          break;
        case 17:
          sub = 34, component = curve->b, text = true;
          break;
        case 18:
          sub = 35, component = curve->p;
          break;
        case 19:
          sub = 36, component = curve->n;
          break;
        case 20:
          sub = 37, component = curve->gx;
          break;
        case 21:
          sub = 38, component = curve->gy;
          break;
        case 23:
          // Never cleared again: from here on each answer is the opening request, without a
          // component.
          parametersOnly = true;
          break;
        default:
          return fail(6, rv::GeneralError);
      }
      Request r(static_cast<uint8_t>(flag), kCmdCurve);
      if (parametersOnly) {
        r.u8(32);
        start(r);
      } else {
        r.u8(sub);
        start(r);
        const std::vector<uint8_t> v = text ? componentText(component) : componentBytes(component);
        // The length counts everything componentText adds, the minus sign and closing zero byte
        // included.
        r.u32(static_cast<uint32_t>(v.size())).raw(v.data(), v.size());
      }
      Exchange x;
      rc = x.run(r, flag, slot, kCurveTimeoutMs);
      if (rc.failed()) return fail(7, rc);
      // The reply overwrites question, which the loop condition then tests; a failed step leaves
      // at once with the dialogue unfinished.
      st = dialogueReply(x, 8, &question, true);
      if (st.rv.failed()) return st;
    }
    return done();
  });
}

}  // namespace tovelin
