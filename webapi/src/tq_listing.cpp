// "TQ_GetTokenCertsInfo", "TQ_GetPubKeys", "TQ_GetCerts", "TQ_GetTokenPubkeys", "TQ_GetCertById",
// "TQ_GetPublicObject", "TQ_GetKeyPairs", "TQ_GetKeysID" and "TQ_GetSecKeyHandle".
#include "app.h"
#include "kmtvxe/kmtvxe.h"
#include "tq_frame.h"
#include "tq_methods.h"
#include "webapi/resultcodes.h"

namespace webapi {
namespace {

// The exports take no capacity: every buffer has room well beyond what its Part of a token holds.
constexpr size_t kListing = 1000000, kPubKeyListing = 5000000;
constexpr size_t kObjectText = 65536;  // one certificate or public key
constexpr size_t kKeyIdList = 65536;   // at most 100 key IDs of the core's own limit
constexpr size_t kLabels = 65536;
constexpr int kHandles = 100;
// Longest key text or key ID taken from a request: 8195 characters pass, 8196 are refused as bad
// input.
constexpr size_t kLookupLimit = 8195;

enum class Listing { TokenCertsInfo, PubKeys, Certs, TokenPubKeys };

// The number of %s in members must equal outputs, because outputs decides how many buffers are
// allocated and, for the kinds without reordering, how many texts are copied.
struct ListingShape {
  const char* members;  // member texts after the message
  int outputs;
};

// TokenPubKeys leaves the switch and takes the last return, so the function returns a shape on
// every path.
ListingShape shapeOf(Listing kind) {
  switch (kind) {
    case Listing::TokenCertsInfo:
      return {" \"tq_opKeyIDs\": \"%s\",  \"tq_opSubjects\": \"%s\",  \"tq_opPublicKeys\": \"%s\" }", 3};
    case Listing::PubKeys:
      return {" \"tq_opSubjects\": \"%s\",  \"tq_opPublicKeys\": \"%s\" }", 2};
    case Listing::Certs:
      return {
          " \"tq_opCerts\": \"%s\",  \"tq_opKeyIDs\": \"%s\",  \"tq_opSubjects\": \"%s\",  "
          "\"tq_opPublicKeys\": \"%s\" }",
          4};
    case Listing::TokenPubKeys:
      break;
  }
  return {" \"tq_opPublicKeys\": \"%s\" }", 1};
}

// One body serves the four listings, which differ in the export called, the buffers it fills and
// the reply members. The slot is checked first, then the buffers are allocated, the export is
// called and its texts are put into reply order. Each exit goes through the local finish, so a
// failing call answers with the same members as a successful one.
void listingMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m, Listing kind) {
  MethodCall call(nc, hm, m.name);
  ListingShape shape = shapeOf(kind);
  std::string texts[4];
  // Captures texts by reference: until the buffers have been copied, a reply carries empty
  // strings. Four arguments are handed over whatever the kind, while the pattern for TokenPubKeys
  // has a place for the first alone.
  auto finish = [&](int code, int line) {
    call.logResult(code, line);
    call.replyMembers(code, shape.members, {texts[0], texts[1], texts[2], texts[3]});
  };
  if (!call.tokenize()) return finish(kBadInputJson, __LINE__);
  const json_tok* slotTok = call.find("tq_ipSlotId");
  // Needs its own test, since number() accepts an absent token and the listing would then run on
  // slot 0.
  if (!slotTok) return finish(kBadInputJson, __LINE__);
  int slot = 0;
  if (int rc = call.number(slotTok, slot, 0, kIntMax, kBadSlot)) return finish(rc, __LINE__);
  OutputBuffer out[4];
  // The public key listing asks for two buffers of 5000000 bytes, the others for up to four of
  // 1000000. If one cannot be had, those already taken are given back before the reply is built.
  for (int i = 0; i < shape.outputs; ++i)
    if (!allocate(out[i], kind == Listing::PubKeys ? kPubKeyListing : kListing)) {
      for (auto& b : out) b.allocate(0);
      return finish(kNoMemory, __LINE__);
    }
  // Two results are kept apart: ret is what the export returns, rc the status it writes. Starting
  // ret at -1 makes a missing export end like a failed call, in kNoCoreFunction. With ret 0, a
  // non-zero rc is still answered together with the texts.
  int rc = 0, ret = -1;
  const App& a = app();
  switch (kind) {
    case Listing::TokenCertsInfo:
      if (auto fn = a.core.fn<getTokenCertsInfo_fn>("getTokenCertsInfo"))
        ret = fn(slot, out[0].data(), out[1].data(), out[2].data(), &rc);
      break;
    case Listing::PubKeys:
      if (auto fn = a.core.fn<getPubKeys_fn>("getPubKeys")) ret = fn(slot, out[0].data(), out[1].data(), &rc);
      break;
    case Listing::Certs:
      if (auto fn = a.core.fn<getCerts_fn>("getCerts"))
        ret = fn(slot, out[0].data(), out[1].data(), out[2].data(), out[3].data(), &rc);
      break;
    case Listing::TokenPubKeys:
      if (auto fn = a.core.fn<getTokenPubKeys_fn>("getTokenPubKeys")) ret = fn(slot, out[0].data(), &rc);
      break;
  }
  if (ret != 0) return finish(kNoCoreFunction, __LINE__);
  // The reply orders the outputs by member, which for the key listing differs from the export's order.
  if (kind == Listing::TokenCertsInfo) {
    texts[0] = bufferText(out[0]);  // key IDs
    texts[1] = bufferText(out[2]);  // subjects
    texts[2] = bufferText(out[1]);  // public keys
  } else if (kind == Listing::Certs) {
    // This export delivers public keys third and subjects fourth, while the reply names subjects
    // before public keys, so the last two are crossed. The order here has to follow the pattern in
    // shapeOf.
    texts[0] = bufferText(out[0]);
    texts[1] = bufferText(out[1]);
    texts[2] = bufferText(out[3]);
    texts[3] = bufferText(out[2]);
  } else {
    for (int i = 0; i < shape.outputs; ++i) texts[i] = bufferText(out[i]);
  }
  finish(rc, __LINE__);
}

}  // namespace

void getTokenCertsInfoMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  listingMethod(nc, hm, m, Listing::TokenCertsInfo);
}
void getPubKeysMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  listingMethod(nc, hm, m, Listing::PubKeys);
}
void getCertsMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  listingMethod(nc, hm, m, Listing::Certs);
}
void getTokenPubkeysMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  listingMethod(nc, hm, m, Listing::TokenPubKeys);
}

// Looks a certificate up by the public key text in the request. The certificate stays empty in
// replies sent before the export has succeeded; after that its text is sent along with whatever
// status the export wrote.
void getCertByIdMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  std::string cert;
  auto finish = [&](int code, int line) {
    call.logResult(code, line);
    call.replyMembers(code, " \"tq_opCertificate\": \"%s\" }", {cert});
  };
  if (!call.tokenize()) return finish(kBadInputJson, __LINE__);
  std::string pubKey;
  if (int rc = call.copyText(call.find("tq_ipPubKey"), pubKey, kLookupLimit, true))
    return finish(rc, __LINE__);
  OutputBuffer out;
  if (!allocate(out, kObjectText)) return finish(kNoMemory, __LINE__);
  auto fn = app().core.fn<getCertById_fn>("getCertById");
  int rc = 0;
  if (!fn || fn(pubKey.c_str(), out.data(), &rc) != 0) return finish(kNoCoreFunction, __LINE__);
  cert = bufferText(out);
  finish(rc, __LINE__);
}

void getPublicObjectMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  std::string cert, pubKey;
  auto finish = [&](int code, int line) {
    call.logResult(code, line);
    // A non-zero status empties both texts, so an error is never answered with an object the
    // export may have begun to write.
    if (code != 0) cert.clear(), pubKey.clear();
    call.replyMembers(code, " \"tq_opCert\": \"%s\",  \"tq_opPubkey\": \"%s\" }", {cert, pubKey});
  };
  if (!call.tokenize()) return finish(kBadInputJson, __LINE__);
  const json_tok* slotTok = call.find("tq_ipSlotID");
  const json_tok* keyTok = call.find("tq_ipKeyID");
  if (!slotTok || !keyTok) return finish(kBadInputJson, __LINE__);
  std::string keyId;
  int slot = 0;
  // The key ID is checked before the slot, so when both are bad the answer is the key ID's code.
  int rc = call.copyText(keyTok, keyId, kLookupLimit, true);
  if (rc == 0) rc = call.number(slotTok, slot, 0, kIntMax, kBadSlot);
  if (rc != 0) return finish(rc, __LINE__);
  OutputBuffer certOut, keyOut;
  if (!allocate(certOut, kObjectText) || !allocate(keyOut, kObjectText)) return finish(kNoMemory, __LINE__);
  auto fn = app().core.fn<getPublicObject_fn>("getPublicObject");
  if (!fn || fn(slot, keyId.c_str(), certOut.data(), keyOut.data(), &rc) != 0)
    return finish(kNoCoreFunction, __LINE__);
  cert = bufferText(certOut);
  pubKey = bufferText(keyOut);
  finish(rc, __LINE__);
}

namespace {

// Serves both key ID methods; withFilter selects the export, the reply member and whether
// tq_ipCheckObj is required. Shared state is reset first, so filter entries of an earlier request
// cannot narrow this one. Exits before the listing skip the logout step, while a failed allocation
// or export still passes through it because the login may have succeeded by then.
void keyIdsMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m, bool withFilter) {
  MethodCall call(nc, hm, m.name);
  const char* member = withFilter ? " \"tq_opKeysID\": \"%s\" }" : " \"tq_opKeyPairs\": \"%s\" }";
  std::string ids;
  auto finish = [&](int code, int line) {
    call.logResult(code, line);
    call.replyMembers(code, member, {ids});
  };
  resetSharedState();
  if (!call.tokenize()) return finish(kBadInputJson, __LINE__);
  const json_tok* filterTok = withFilter ? call.find("tq_ipCheckObj") : nullptr;
  if (withFilter && !filterTok) return finish(kBadInputJson, __LINE__);
  int filter = 0;
  ParamBlock block;
  // Each step runs only if the one before gave 0, so the first refusal is the one answered. An
  // object type of 5, for example, ends in kBadObjectType before a login panel can open.
  int rc = withFilter ? call.number(filterTok, filter, 0, 4, kBadObjectType) : 0;
  if (rc == 0) rc = readParamBlock(call, block);
  if (rc == 0) rc = loginStep(call, block, -1);
  if (rc != 0) return finish(rc, __LINE__);
  OutputBuffer out;
  if (!allocate(out, kKeyIdList)) {
    rc = kNoMemory;
  } else if (withFilter) {
    auto fn = app().core.fn<getKeysId_fn>("getKeysId");
    // A failed call replaces whatever status the export wrote into rc.
    if (!fn || fn(filter, out.data(), &rc) != 0) rc = kNoCoreFunction;
  } else {
    auto fn = app().core.fn<getKeyPairs_fn>("getKeyPairs");
    if (!fn || fn(out.data(), &rc) != 0) rc = kNoCoreFunction;
  }
  if (rc != kNoCoreFunction && rc != kNoMemory) ids = bufferText(out);
  // The reply is queued before the logout, so the logout's outcome cannot change the answer; it
  // can only be logged.
  finish(rc, __LINE__);
  logoutStep(call, block.logoutFlag, rc);
}

}  // namespace

void getKeyPairsMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) { keyIdsMethod(nc, hm, m, false); }
void getKeysIDMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) { keyIdsMethod(nc, hm, m, true); }

// Takes no input: the body is neither tokenized nor looked at, so a request with an empty or
// malformed body is answered like any other.
void getSecKeyHandleMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  OutputBuffer labels;
  // Filled with zeros because a zero marks the end of the list: if the export writes 7 and 9, the
  // loop stops at the third entry and the reply holds [7, 9]. A full array ends at kHandles
  // instead.
  std::vector<unsigned int> handles(kHandles, 0);
  int rc = 0;
  auto fn = app().core.fn<getSecKeyHandle_fn>("getSecKeyHandle");
  if (!allocate(labels, kLabels))
    rc = kNoMemory;
  else if (!fn || fn(labels.data(), handles.data(), &rc) != 0)
    rc = kNoCoreFunction;
  call.logResult(rc, __LINE__);
  std::string list;
  if (rc == 0) {
    for (int i = 0; i < kHandles && handles[i] != 0; ++i) {
      if (i) list += ", ";
      // Handles are written as signed numbers, so 4294967295 appears as -1 in the reply.
      list += std::to_string(static_cast<int>(handles[i]));
    }
    return call.replyMembers(0, " \"tq_opKeyLabel\": \"%s\", \"tq_opKeyHandle\": [%s] }",
                             {bufferText(labels), list});
  }
  // On failure the array has a fixed length of 100 zeros, unlike the success reply, which lists
  // just the handles found.
  for (int i = 0; i < kHandles; ++i) list += i ? ", 0" : "0";
  call.reply(
      jsonFormat("{ \"tq_opErrorCode\": %d, \"tq_opErrorMessage\": \"%s\",  \"tq_opKeyLabel\": \"\",  "
                 "\"tq_opKeyHandle\": [%s]}",
                 {rc, resultMessage(rc), list}));
}

}  // namespace webapi
