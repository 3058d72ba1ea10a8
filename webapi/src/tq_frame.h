// The frame every web method shares: start record, JSON body, members, result record, one reply.
#pragma once
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "tq_httpd.h"
#include "tq_json.h"
#include "webapi/reply.h"

namespace webapi {

class MethodCall {
 public:
  MethodCall(hs_conn* nc, hs_http_msg* hm, const char* name);
  ~MethodCall();
  MethodCall(const MethodCall&) = delete;
  MethodCall& operator=(const MethodCall&) = delete;

  const std::string& name() const { return name_; }
  // Tokenizes the body; false when it is not one JSON object.
  bool tokenize();
  // The member's token, null when absent.
  const json_tok* find(const std::string& path) const;
  static std::string text(const json_tok* t);
  // Copies a text member. 2005 when required and absent, or longer than maxLength; 0 otherwise
  // (an absent optional member leaves out unchanged).
  int copyText(const json_tok* t, std::string& out, size_t maxLength, bool required) const;
  // Converts a present member with str2int; refusals give refusedCode (str2int logs its own).
  int number(const json_tok* t, int& out, int minimum, int maximum, int refusedCode) const;
  // Elements "<member>[0]" ... while present, at most maxCount, each at most maxLength characters
  // (2005 beyond that).
  int textArray(const std::string& member, int maxCount, size_t maxLength, std::string* out,
                int& count) const;

  std::string where(int line) const;
  // Logs code with its located message (error when not 0, information otherwise).
  void logResult(int code, int line, const std::string& message = "") const;
  // Queues the JSON reply under this request's origin.
  void reply(const std::string& body) const;
  // "{ code, message }" with the message of the code.
  void replyShort(int code) const;
  // Logs code and answers "{ code, message }".
  void finish(int code, int line) const;
  // "{ code, message, " followed by the method's member texts (pattern and arguments as jsonFormat).
  void replyMembers(int code, const char* members, std::initializer_list<JsonArg> args) const;

 private:
  hs_conn* nc_;
  hs_http_msg* hm_;
  std::string name_;
  json_tok* toks_ = nullptr;
};

inline constexpr int kIntMin = -2147483647 - 1, kIntMax = 2147483647;

// A zero-filled output buffer for an export that takes no capacity. Large ones are fresh pages from
// the system, so only what the export writes is ever touched: their size costs nothing.
class OutputBuffer {
 public:
  OutputBuffer() = default;
  explicit OutputBuffer(size_t size) { allocate(size); }
  ~OutputBuffer() { release(); }
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  // Replaces the buffer by size zero bytes; false (and empty) when memory runs out.
  bool allocate(size_t size);
  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  char* begin() { return data_; }
  char* end() { return data_ + size_; }
  char& operator[](size_t i) { return data_[i]; }
  // The text an export wrote: up to its first zero, never past the end.
  std::string text() const;

 private:
  void release();
  char* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
};

inline bool allocate(OutputBuffer& buffer, size_t size) { return buffer.allocate(size); }
inline std::string bufferText(const OutputBuffer& buffer) { return buffer.text(); }

// The members that several methods share: token filter, login type, login user type, logout flag.
struct ParamBlock {
  int loginType = 0;
  int loginUserType = 0;
  int logoutFlag = 0;
};
// Empties the token filter and the outcome of the last dialog.
void resetSharedState();
// Reads the filter elements of member into the token filter entries, then the three numbers.
// 0, or 2005, 2045, 2046, 2047.
int readParamBlock(const MethodCall& call, ParamBlock& block,
                   const char* filterMember = "tq_ipTokenFilterParams");
// Logs in when the block asks for it. 0 to go on (an earlier login counts), else the code to answer.
int loginStep(const MethodCall& call, const ParamBlock& block, int slot);
// After the reply: logs out unless the session is kept; logs what is neither done nor expected.
int logoutStep(const MethodCall& call, int logoutFlag, int result);

}  // namespace webapi
