/*
 * Gives web methods their shared course: a call object tokenizes the JSON body, looks members up
 * in the tokens, converts them with a refusal code for each, then logs the result and queues the
 * reply. Lookups find nothing until tokenizing has succeeded, and the tokens are freed with the
 * call object. The functions at the end work on the signing session and token filter in app(),
 * which outlive a request. A method that uses them therefore resets that state first, reads its
 * parameters, logs in, replies and only then logs out.
 */
#include "tq_frame.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "app.h"
#include "tq_flows.h"
#include "tq_tokens.h"
#include "webapi/eventlog.h"
#include "webapi/reply.h"
#include "webapi/resultcodes.h"
#include "webapi/textutil.h"

namespace webapi {

MethodCall::MethodCall(hs_conn* nc, hs_http_msg* hm, const char* name) : nc_(nc), hm_(hm), name_(name) {
  writeLog(0, kRecordInformation, name_ + " is started");
}

MethodCall::~MethodCall() { std::free(toks_); }

bool MethodCall::tokenize() {
  std::free(toks_);
  toks_ = nullptr;
  if (!hm_ || hm_->body.len == 0xFFFFFFFFu || !hm_->body.p) return false;
  toks_ = json_tokenize(hm_->body.p, hm_->body.len);
  return toks_ != nullptr;
}

const json_tok* MethodCall::find(const std::string& path) const {
  return toks_ ? json_find(path.c_str(), toks_) : nullptr;
}

std::string MethodCall::text(const json_tok* t) { return t ? std::string(t->ptr, t->len) : std::string(); }

int MethodCall::copyText(const json_tok* t, std::string& out, size_t maxLength, bool required) const {
  if (!t) return required ? kBadInputJson : 0;
  if (t->len > maxLength) return kBadInputJson;
  out = text(t);
  return 0;
}

// An absent member counts as success and leaves out at the caller's default, so a method that
// requires the member must test the token itself. The value goes through a local, so a refused
// text leaves out unchanged too.
int MethodCall::number(const json_tok* t, int& out, int minimum, int maximum, int refusedCode) const {
  if (!t) return 0;
  int v = 0;
  if (str2int(t->ptr, static_cast<int>(t->len), v, minimum, maximum) != 0) return refusedCode;
  out = v;
  return 0;
}

// Reading stops at the first missing index: with only [0] and [2] present, count is 1. The
// caller's array needs room for maxCount strings, and entries from count on keep their old
// content.
int MethodCall::textArray(const std::string& member, int maxCount, size_t maxLength, std::string* out,
                          int& count) const {
  count = 0;
  for (int i = 0; i < maxCount; ++i) {
    const json_tok* t = find(member + "[" + std::to_string(i) + "]");
    if (!t) break;
    if (t->len > maxLength) return kBadInputJson;
    out[i] = text(t);
    count = i + 1;
  }
  return 0;
}

std::string MethodCall::where(int line) const { return locationTag(line, "tq_webmthod", name_); }

void MethodCall::logResult(int code, int line, const std::string& message) const {
  std::string loc = where(line);
  std::string text = message.empty() ? resultMessage(code, &loc) : prefixWithLocation(message, &loc);
  writeLog(code, code == 0 ? kRecordInformation : kRecordError, text);
}

void MethodCall::reply(const std::string& body) const { sendReply(nc_, jsonReply(app().replyOrigin, body)); }

void MethodCall::replyShort(int code) const { reply(shortReplyBody(code, resultMessage(code))); }

void MethodCall::finish(int code, int line) const {
  logResult(code, line);
  replyShort(code);
}

// The first part ends in a comma after the message, so members must add at least one member and
// the closing brace.
void MethodCall::replyMembers(int code, const char* members, std::initializer_list<JsonArg> args) const {
  reply(
      jsonFormat("{ \"tq_opErrorCode\": %d,  \"tq_opErrorMessage\": \"%s\", ", {code, resultMessage(code)}) +
      jsonFormat(members, args));
}

namespace {
// From this size on a buffer is mapped rather than taken from the heap and cleared.
constexpr size_t kMappedFrom = 64 * 1024;
}  // namespace

bool OutputBuffer::allocate(size_t size) {
  release();
  if (size == 0) return true;
  if (size >= kMappedFrom) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<char*>(p);
    mapped_ = true;
  } else {
    data_ = static_cast<char*>(std::calloc(size, 1));
    if (!data_) return false;
  }
  size_ = size;
  return true;
}

void OutputBuffer::release() {
  if (data_) {
    // The buffer must go back to the allocator it came from, and munmap needs the mapped length,
    // so size_ and mapped_ are cleared only afterwards.
    if (mapped_)
      munmap(data_, size_);
    else
      std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

std::string OutputBuffer::text() const {
  if (!data_) return {};
  const void* end = std::memchr(data_, 0, size_);
  return std::string(data_, end ? static_cast<size_t>(static_cast<const char*>(end) - data_) : size_);
}

void resetSharedState() {
  SignSession& s = app().signSession;
  clearTokenFilterParams();
  s.resultCode = 0;
  s.dialogClosed = 0;
  s.statusMessage.clear();
}

int readParamBlock(const MethodCall& call, ParamBlock& block, const char* filterMember) {
  const json_tok* loginType = call.find("tq_ipLoginType");
  const json_tok* userType = call.find("tq_ipLoginUserType");
  const json_tok* logout = call.find("tq_ipLogoutAfterSign");
  int count = 0;
  // The elements go straight into the shared filter, and entries beyond those sent are not cleared
  // here. That is why resetSharedState has to run before this.
  if (call.find(filterMember))
    if (int rc = call.textArray(filterMember, 10, 4095, app().tokenFilterParams, count)) return rc;
  if (int rc = call.number(loginType, block.loginType, 0, 1, kBadLoginType)) return rc;
  if (int rc = call.number(userType, block.loginUserType, 0, 1, kBadUserType)) return rc;
  return call.number(logout, block.logoutFlag, 0, kIntMax, kBadLogoutFlag);
}

int loginStep(const MethodCall& call, const ParamBlock& block, int slot) {
  if (block.loginType == 0) return 0;
  int rc = loginTokenMgr(block.loginType, block.loginUserType, slot, "");
  app().signSession.loginUserType = 1;
  std::string where = call.where(__LINE__);
  writeLog(rc, kRecordError, resultMessage(rc, &where));
  return rc == kAlreadyLoggedIn ? 0 : rc;
}

// The slot is forgotten only after a real logout. When the session is kept, loggedSlot stays, so a
// later call can still find the login.
int logoutStep(const MethodCall& call, int logoutFlag, int result) {
  int rc = logoutToken(logoutFlag, result);
  if (rc == 0) app().signSession.loggedSlot = -1;
  if (rc != 0 && rc != kNoPrivateSession && rc != kLogoutKept) call.logResult(rc, __LINE__);
  return rc;
}

}  // namespace webapi
