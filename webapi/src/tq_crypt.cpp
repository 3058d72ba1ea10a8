// "TQ_GenRandom", "TQ_GetRandom", "TQ_GenHash", "TQ_GenHashByToken", "TQ_SetCryptMech" and "TQ_DoCrypt".
#include <algorithm>
#include <cstdint>

#include "app.h"
#include "kmtvxe/kmtvxe.h"
#include "tq_frame.h"
#include "tq_methods.h"
#include "webapi/resultcodes.h"
#include "webapi/textutil.h"

namespace webapi {
namespace {

// Sizes come from the page: every buffer is computed in 64 bits and held below these caps.
constexpr uint64_t kMaxRandomSize = 16u << 20;
// Counts decoded bytes, not the Base64 text. It also keeps doCryptMethod's sizes within an int: at
// the cap of 67108864 bytes an encryption's capacity comes to 89486684.
constexpr uint64_t kMaxCryptInput = 64u << 20;
// Serves both the raw digest and its hex text, which is twice as long: a 64-byte digest takes 128
// characters.
constexpr size_t kDigestBuffer = 1024;
constexpr size_t kMechParam1Limit = 99, kMechParam2Limit = 32767, kPinLimit = 99, kKeyIdLimit = 4095,
                 kRecipientsLimit = 32767;

// Shared by both random methods. onToken decides whether a slot is required and which export runs;
// the page's size is checked before it sizes the buffer, and the export's hex text goes into the
// reply.
void randomMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m, bool onToken) {
  MethodCall call(nc, hm, m.name);
  std::string hex;
  auto finish = [&](int code, int line) {
    call.logResult(code, line);
    call.replyMembers(code, " \"tq_opHexRnadomString\": \"%s\" }", {hex});
  };
  if (!call.tokenize()) return finish(kBadInputJson, __LINE__);
  // Without onToken the slot is not looked up at all, so a page that sends one anyway has it
  // ignored.
  const json_tok* slotTok = onToken ? call.find("tq_ipSlotId") : nullptr;
  const json_tok* sizeTok = call.find("tq_ipSize");
  if ((onToken && !slotTok) || !sizeTok) return finish(kBadInputJson, __LINE__);
  int slot = 0, size = 0;
  int rc = onToken ? call.number(slotTok, slot, 0, kIntMax, kBadSlot) : 0;
  if (rc == 0) rc = call.number(sizeTok, size, 0, kIntMax, kBadRandomSize);
  // The range check above lets 0 and very large sizes through; both are refused here. 16777216 is
  // the last size accepted, 16777217 the first refused.
  if (rc == 0 && (size == 0 || static_cast<uint64_t>(size) > kMaxRandomSize)) rc = kBadRandomSize;
  if (rc != 0) return finish(rc, __LINE__);
  OutputBuffer out;
  // Two hex characters for each byte and one for the terminator: 16 random bytes need 33.
  if (!allocate(out, 2 * static_cast<size_t>(size) + 1)) return finish(kNoMemory, __LINE__);
  // Starting from -1 gives an absent export the same answer as one whose call failed.
  int ret = -1;
  if (onToken) {
    if (auto fn = app().core.fn<genRandom_fn>("genRandom")) ret = fn(slot, size, out.data(), &rc);
  } else if (auto fn = app().core.fn<getRandom_fn>("getRandom")) {
    ret = fn(out.data(), size, &rc);
  }
  if (ret != 0) return finish(kNoCoreFunction, __LINE__);
  hex = bufferText(out);
  finish(rc, __LINE__);
}

// Shared by both hash methods. The first number is a slot for genHashByToken and a data type for
// genHash; everything after it is read and checked alike, and only the hex digest is sent back.
void hashMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m, bool onToken) {
  MethodCall call(nc, hm, m.name);
  std::string hex;
  auto finish = [&](int code, int line) {
    call.logResult(code, line);
    call.replyMembers(code, " \"tq_opHexDigest\": \"%s\" }", {hex});
  };
  if (!call.tokenize()) return finish(kBadInputJson, __LINE__);
  const json_tok* firstTok = call.find(onToken ? "tq_ipSlotId" : "tq_ipDataType");
  const json_tok* algTok = call.find("tq_ipHashAlg");
  const json_tok* lenTok = call.find("tq_ipDataLen");
  const json_tok* dataTok = call.find("tq_ipData");
  if (!firstTok || !algTok || !lenTok || !dataTok) return finish(kBadInputJson, __LINE__);
  int first = 0, alg = 0, length = 0;
  int rc = onToken ? call.number(firstTok, first, 0, kIntMax, kBadSlot)
                   : call.number(firstTok, first, 0, kIntMax, kBadDataType);
  if (rc == 0) rc = call.number(algTok, alg, 0, 5, kBadHashAlg);
  if (rc == 0) rc = call.number(lenTok, length, 0, kIntMax, kBadDataLength);
  if (rc != 0) return finish(rc, __LINE__);
  const std::string data = MethodCall::text(dataTok);
  // Data type 0 makes the data a file path. The page's length then says nothing about the text
  // sent, so it is not compared with data.size() below and goes to the export as given.
  const bool isFile = !onToken && first == 0;
  // A file on the user's disk is digested only for pages the configuration names.
  if (isFile && !app().config.originCheck) return finish(kFileAccess, __LINE__);
  // The export reads as many bytes as the page says: never more than the page sent.
  if (!isFile && static_cast<size_t>(length) > data.size()) return finish(kBadDataLength, __LINE__);
  OutputBuffer copy, digest, hexOut;
  // The copy is sized by the text received, not by the page's length, so the copying below cannot
  // run past it.
  if (!allocate(copy, data.size() + 1) || !allocate(digest, kDigestBuffer) ||
      !allocate(hexOut, kDigestBuffer))
    return finish(kNoMemory, __LINE__);
  std::copy(data.begin(), data.end(), copy.begin());
  const auto* bytes = reinterpret_cast<const unsigned char*>(copy.data());
  auto* digestBytes = reinterpret_cast<unsigned char*>(digest.data());
  int ret = -1;
  // The two exports take their first numbers in opposite order: slot then algorithm for the token,
  // algorithm then data type for the other.
  if (onToken) {
    if (auto fn = app().core.fn<genHashByToken_fn>("genHashByToken"))
      ret = fn(first, alg, bytes, length, digestBytes, hexOut.data(), &rc);
  } else if (auto fn = app().core.fn<genHash_fn>("genHash")) {
    ret = fn(alg, first, bytes, length, digestBytes, hexOut.data(), &rc);
  }
  if (ret != 0) return finish(kNoCoreFunction, __LINE__);
  hex = bufferText(hexOut);
  finish(rc, __LINE__);
}

// "[16,2,1]", "16,2,1" or "16,2": at most three whole numbers; a blank or any other character refuses.
int readMechNumbers(std::string text, int numbers[3]) {
  // Brackets are dropped wherever they stand: "[16,2,1]" becomes "16,2,1" and yields 16, 2 and 1.
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '[' || c == ']'; }),
             text.end());
  std::vector<std::string> parts = splitString(text, ",");
  // Numbers not given keep the caller's value, so "16,2" leaves the third at 0 and an empty
  // parameter leaves all three at 0. Parts after the third are not read.
  for (size_t i = 0; i < parts.size() && i < 3; ++i)
    if (str2int(parts[i], numbers[i], kIntMin, kIntMax) != 0) return kBadCryptParams;
  return 0;
}

}  // namespace

void genRandomMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) { randomMethod(nc, hm, m, true); }
void getRandomMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) { randomMethod(nc, hm, m, false); }
void genHashMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) { hashMethod(nc, hm, m, false); }
void genHashByTokenMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) { hashMethod(nc, hm, m, true); }

// Hands the mechanism to the core and keeps type, format and mechanism in app().lastCryptMech.
// doCryptMethod sizes its buffers and treats its texts by them, so this call has to come before
// the matching "TQ_DoCrypt".
void setCryptMechMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  auto& last = app().lastCryptMech;
  // Cleared before anything is parsed, so a refused request does not leave the previous call's
  // values. Each value is then kept once its own check passes, even if a later one fails: type 1
  // and format 2 stay when the cipher is refused.
  last.type = last.format = last.mechanism = 0;
  if (!call.tokenize()) return call.finish(kBadInputJson, __LINE__);
  const char* names[] = {"tq_ipOperationType",  "tq_ipCryptType", "tq_ipCryptFormat",
                         "tq_ipCryptMech",      "tq_ipCipherAlg", "tq_ipCryptMechParam1",
                         "tq_ipCryptMechParam2"};
  const json_tok* t[7];
  for (int i = 0; i < 7; ++i)
    if (!(t[i] = call.find(names[i]))) return call.finish(kBadInputJson, __LINE__);
  int operation = 0, type = 0, format = 0, mechanism = 0, cipher = 0;
  int numbers[3] = {0, 0, 0};
  std::string param1, param2;
  int rc = call.number(t[0], operation, 0, 1, kBadCryptType);
  if (rc == 0 && (rc = call.number(t[1], type, 0, 1, kBadCryptOperation)) == 0) last.type = type;
  // With type 0 the format and mechanism must be present but their values are not read: the core
  // gets 0 for both, and doCryptMethod sees 0 as well.
  if (rc == 0 && type == 1) {
    if ((rc = call.number(t[2], format, 0, 2, kBadCryptFormat)) == 0) last.format = format;
    if (rc == 0 && (rc = call.number(t[3], mechanism, 0, 2, kBadCryptMech)) == 0) last.mechanism = mechanism;
  }
  if (rc == 0) rc = call.number(t[4], cipher, -1, 18, kBadCipherAlg);
  if (rc == 0) rc = call.copyText(t[5], param1, kMechParam1Limit, true);
  if (rc == 0) rc = readMechNumbers(param1, numbers);
  if (rc == 0) rc = call.copyText(t[6], param2, kMechParam2Limit, true);
  if (rc != 0) return call.finish(rc, __LINE__);
  auto fn = app().core.fn<setCryptMech_fn>("setCryptMech");
  // The second parameter travels without a length, as zero-terminated bytes; the numbers always
  // travel as an array of three.
  if (!fn || fn(operation, type, format, mechanism, cipher, numbers,
                reinterpret_cast<const unsigned char*>(param2.c_str()), &rc) != 0)
    rc = kNoCoreFunction;
  call.finish(rc, __LINE__);
}

// Decodes the Base64 input, sizes the buffers from it and from the last "TQ_SetCryptMech", lets
// the core encrypt (operation 0) or decrypt (operation 1), and replies with the output, plus its
// Base64 form for a decryption.
void doCryptMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  std::string output, outputBase64;
  int outputLength = 0, base64Length = 0;
  auto finish = [&](int code, int line) {
    // With an error code the page gets empty texts and zero lengths, whatever had been filled in
    // before.
    if (code != 0) output.clear(), outputBase64.clear(), outputLength = base64Length = 0;
    call.logResult(code, line);
    call.replyMembers(
        code,
        " \"tq_opOutputData\": \"%s\",  \"tq_opOutputDataLen\": %d,  \"tq_opOutputDataBase64\": "
        "\"%s\",  \"tq_opOutputDataBase64Len\": %d }",
        {output, outputLength, outputBase64, base64Length});
  };
  if (!call.tokenize()) return finish(kBadInputJson, __LINE__);
  const json_tok* opTok = call.find("tq_ipOperationType");
  const json_tok* handleTok = call.find("tq_ipKeyHandle");
  const json_tok* slotTok = call.find("tq_ipSlotId");
  const json_tok* pinTok = call.find("tq_ipPincode");
  const json_tok* keyIdTok = call.find("tq_ipKeyId");
  const json_tok* certsTok = call.find("tq_ipRecipsCerts");
  const json_tok* typeTok = call.find("tq_ipInputDataType");
  const json_tok* inputTok = call.find("tq_ipInputData");
  const json_tok* lenTok = call.find("tq_ipInputDataLen");
  if (!opTok || !handleTok || !slotTok || !pinTok || !keyIdTok || !certsTok || !inputTok || !lenTok)
    return finish(kBadInputJson, __LINE__);
  int inputType = 0, operation = 0, handle = 0, slot = 0, length = 0;
  std::string pin, keyId, certs;
  int rc = call.number(typeTok, inputType, 0, 20, kBadDataType);
  if (rc == 0) rc = call.number(opTok, operation, 0, 20, kBadCryptType);
  if (rc == 0) rc = call.number(handleTok, handle, kIntMin, kIntMax, kBadObjectHandle);
  if (rc == 0) rc = call.number(slotTok, slot, 0, kIntMax, kBadSlot);
  if (rc == 0) rc = call.number(lenTok, length, 0, kIntMax, kBadDataLength);
  if (rc == 0) rc = call.copyText(pinTok, pin, kPinLimit, true);
  if (rc == 0) rc = call.copyText(keyIdTok, keyId, kKeyIdLimit, true);
  if (rc == 0) rc = call.copyText(certsTok, certs, kRecipientsLimit, true);
  // The PIN may already have been copied when a later parameter fails, so this exit wipes it too.
  // From here on refuse does so, until the core call is over.
  if (rc != 0) {
    wipe(pin);
    return finish(rc, __LINE__);
  }
  std::vector<uint8_t> decoded = base64ToBytes(MethodCall::text(inputTok));
  const uint64_t n = decoded.size();
  auto refuse = [&](int code, int line) {
    wipe(pin);
    finish(code, line);
  };
  // The page's length only sizes the buffers; it may not claim more than it sent, nor more than the cap.
  if (static_cast<uint64_t>(length) > n || n > kMaxCryptInput) return refuse(kBadDataLength, __LINE__);
  // The range check above lets 2 to 20 through, and they end here: 5 answers kBadCryptOperation,
  // while 21 was already refused with kBadCryptType.
  if (operation != 0 && operation != 1) return refuse(kBadCryptOperation, __LINE__);
  const auto& last = app().lastCryptMech;
  const uint64_t size = std::max<uint64_t>(length, n);
  uint64_t capacity;
  if (operation == 0) {
    // A symmetric encryption writes the Base64 of its input and a margin.
    capacity = size + (last.format != 0 ? 2000000 : 8196);
    // Base64 grows by a third, which soon outruns the fixed margin. For 30000 bytes and format 0
    // the line above gives 38196 and this one 48200, so the larger is taken; with another format
    // 2030000 stands.
    capacity = std::max<uint64_t>(capacity, 4 * (n / 3 + 1) + 8196);
  } else {
    // A decryption gets the input's size and a margin, which is larger when the last format was
    // not 0.
    capacity = size + (last.format != 0 ? 500000 : 8196);
  }
  // The Base64 buffer exists only for a decryption, at twice the capacity, more than the four
  // thirds that Base64 takes. An encryption passes null in its place.
  OutputBuffer message, out, base64;
  if (!allocate(message, n + 1) || !allocate(out, capacity + 1) ||
      (operation == 1 && !allocate(base64, 2 * capacity + 1)))
    return refuse(kNoMemory, __LINE__);
  std::copy(decoded.begin(), decoded.end(), message.begin());
  // For format 1 the decoded message is itself escaped text. It is read up to its first zero byte,
  // unescaped and put back at the start of the same buffer.
  if (operation == 1 && last.format == 1) {
    std::string text(message.data());
    unescapeText(text);
    // Cleared first because unescaping can shorten the text: the export is still told n bytes, and
    // the rest must not be remains of the escaped form. A longer text is cut at n.
    std::fill(message.begin(), message.end(), 0);
    std::copy(text.begin(), text.begin() + std::min<size_t>(text.size(), n), message.begin());
  }
  // Goes in as the room available in out and comes back as the length the export reports.
  int outLen = static_cast<int>(capacity), b64Len = 0;
  auto fn = app().core.fn<doCrypt_fn>("doCrypt");
  // The handle passes through unsigned int so that a negative one is not sign-extended where long
  // has 64 bits: -1 arrives as 4294967295. The input length given is n, not the page's number.
  int ret =
      fn ? fn(operation, static_cast<unsigned long>(static_cast<unsigned int>(handle)), slot, pin.c_str(),
              keyId.c_str(), certs.c_str(), inputType, reinterpret_cast<const unsigned char*>(message.data()),
              static_cast<int>(n), reinterpret_cast<unsigned char*>(out.data()), &outLen,
              operation == 1 ? reinterpret_cast<unsigned char*>(base64.data()) : nullptr, &b64Len, &rc)
         : -1;
  // The core was the last user of the PIN, so it is wiped before either result is looked at and
  // the exits below need not do it.
  wipe(pin);
  if (ret != 0) return finish(kNoCoreFunction, __LINE__);
  if (rc != 0) return finish(rc, __LINE__);
  // Held between 0 and the capacity because it bounds the range edited below: a reported -5 counts
  // as 0, and a length above the capacity as the capacity.
  const size_t produced = std::min<size_t>(outLen < 0 ? 0 : static_cast<size_t>(outLen), capacity);
  // Raw RSA without padding leaves the zero bytes of a short message: a blank first byte marks a
  // text whose zeros are dropped.
  if (operation == 1 && last.type == 1 && last.format == 0 && last.mechanism == 0 && produced > 0 &&
      out[0] == ' ') {
    // A blank, two zeros and "Hi" become a blank and "Hi". std::remove only moves the kept bytes
    // forward, so the old bytes behind them are overwritten with zeros.
    auto end = std::remove(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(produced), '\0');
    std::fill(end, out.begin() + static_cast<std::ptrdiff_t>(produced), '\0');
  }
  output = bufferText(out);
  // Both lengths are those the export reported, not measured from the texts.
  outputLength = outLen;
  if (operation == 1) {
    outputBase64 = bufferText(base64);
    base64Length = b64Len;
  }
  finish(0, __LINE__);
}

}  // namespace webapi
