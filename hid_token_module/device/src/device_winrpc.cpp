/*
 * Reaches mass-storage tokens through the proxy service's named pipe instead of opening them in
 * this process. Each operation fills one request form, and callPipe() exchanges it for the
 * service's answer in the same vector, from which result and data are read. open() obtains the
 * remote handle that later forms carry and close() gives it back; -1 means that none is held. A
 * failed pipe call gives 1, otherwise the service's own result is returned.
 */
#include "hiddev/device_winrpc.h"

#include <plat/pipe.h>

#include <algorithm>
#include <cstring>

#include "hiddev/proxy_pipe.h"

namespace hiddev {
namespace {

namespace pp = proxypipe;

bool callPipe(std::vector<uint8_t>& form, size_t& received) {
  // The answer has the size of the request form. form is replaced only on success, so after a
  // failure it still holds the request.
  std::vector<uint8_t> answer(form.size(), 0);
  received = 0;
  if (plat::callNamedPipe(pp::kPipeName, form.data(), form.size(), answer.data(), answer.size(), received,
                          pp::kCallTimeoutMs) != plat::PipeResult::Ok)
    return false;
  form.swap(answer);
  return true;
}

// The service's result, or 1 when the answer has none.
int resultOf(const std::vector<uint8_t>& answer, size_t received) {
  int32_t result = 1;
  return pp::answer_result(answer.data(), received, &result) ? result : 1;
}

}  // namespace

int winrpc_discover_paths(const std::string& pattern, std::vector<std::string>& rows) {
  rows.clear();
  std::vector<uint8_t> form = pp::new_form(pp::kDiscover);
  pp::put_text(form, pp::kHandleAt, pattern, pp::kPatternMax);
  size_t received = 0;
  int32_t count = 0;
  // For discover the result field holds the number of rows, not a status. An unreachable service
  // and one that finds nothing look alike to the caller: 0 and no rows.
  if (!callPipe(form, received) || !pp::answer_result(form.data(), received, &count)) return 0;
  rows = pp::answer_rows(form.data(), received, count);
  return static_cast<int>(rows.size());
}

// The base timeout is left at 0 because pipe calls are bounded by kCallTimeoutMs instead.
device_winrpc::device_winrpc(std::string path) : device_base(std::move(path), 0) {}

device_winrpc::~device_winrpc() { close(); }

int device_winrpc::open() {
  // Returns a handle still held before its number is overwritten, since the service keeps its side
  // open until told to close.
  close();
  std::vector<uint8_t> form = pp::new_form(pp::kOpen);
  pp::put_text(form, pp::kHandleAt, path_, pp::kPathMax);
  size_t received = 0;
  if (!callPipe(form, received)) return 1;
  int32_t handle = -1;
  if (!pp::answer_open_handle(form.data(), received, &handle)) return 1;
  remote_ = handle;  // whatever the result
  // The handle is kept even when this result is not 0, so a later close() still gives it back.
  return resultOf(form, received);
}

int device_winrpc::close() {
  if (remote_ == -1) return 0;
  std::vector<uint8_t> form = pp::new_form(pp::kClose);
  pp::put32(form.data() + pp::kHandleAt, static_cast<uint32_t>(remote_));
  size_t received = 0;
  if (!callPipe(form, received)) return 1;
  // Reached once the service has answered, whatever its result. After a failed pipe call the
  // handle is kept, so close() can be tried again.
  remote_ = -1;
  return resultOf(form, received);
}

int device_winrpc::send(const uint8_t* data, size_t length) {
  // Longer data is refused, not split: 2072 bytes go out in one form, 2073 give 1.
  if (length > pp::kStandardData) return 1;
  std::vector<uint8_t> form = pp::new_form(pp::kWrite);
  pp::put32(form.data() + pp::kHandleAt, static_cast<uint32_t>(remote_));
  pp::put32(form.data() + pp::kLengthAt, static_cast<uint32_t>(length));
  if (length) std::memcpy(form.data() + pp::kDataAt, data, length);
  size_t received = 0;
  return callPipe(form, received) ? resultOf(form, received) : 1;
}

int device_winrpc::receive(uint8_t* buffer, size_t* length) {
  std::vector<uint8_t> form = pp::new_form(pp::kRead);
  pp::put32(form.data() + pp::kHandleAt, static_cast<uint32_t>(remote_));
  // Asks for no more than the caller's buffer and the form can both hold: a capacity of 4096 is
  // sent as 2072.
  pp::put32(form.data() + pp::kLengthAt, static_cast<uint32_t>(std::min(*length, pp::kStandardData)));
  size_t received = 0;
  // The data is copied out before the result is looked at, so buffer and *length may have changed
  // even when the service reports an error.
  if (!callPipe(form, received) || !pp::answer_data(form.data(), received, false, buffer, length)) return 1;
  return resultOf(form, received);
}

int device_winrpc::transact(const uint8_t* request, size_t length, uint8_t* reply, size_t* reply_length) {
  if (length > pp::kStandardData) return 1;
  std::vector<uint8_t> form = pp::new_form(pp::kTransact);
  pp::put32(form.data() + pp::kHandleAt, static_cast<uint32_t>(remote_));
  pp::put32(form.data() + pp::kLengthAt, static_cast<uint32_t>(length));
  if (length) std::memcpy(form.data() + pp::kDataAt, request, length);
  size_t received = 0;
  // The request does not tell the service the reply capacity; an answer longer than *reply_length
  // is turned down here by answer_data().
  if (!callPipe(form, received) || !pp::answer_data(form.data(), received, false, reply, reply_length))
    return 1;
  return resultOf(form, received);
}

namespace {

std::vector<uint8_t> headerForm(uint32_t cmd, int remote, const uint8_t* header, size_t header_length) {
  std::vector<uint8_t> form = pp::new_form(cmd);
  pp::put32(form.data() + pp::kHandleAt, static_cast<uint32_t>(remote));
  // The header's first byte belongs at 20 and the next eight at 21, so one copy of up to 9 bytes
  // fills both fields. A shorter header leaves zeros behind it.
  if (header) std::memcpy(form.data() + pp::kHeaderByteAt, header, std::min(header_length, pp::kHeaderBytes));
  return form;
}

}  // namespace

int device_winrpc::send_with_header(const uint8_t* header, size_t header_length, const uint8_t* data,
                                    size_t length) {
  if (length > pp::kHeaderData) return 1;
  std::vector<uint8_t> form = headerForm(pp::kSendWithHeader, remote_, header, header_length);
  pp::put32(form.data() + pp::kHeaderLengthAt, static_cast<uint32_t>(length));
  if (length) std::memcpy(form.data() + pp::kHeaderDataAt, data, length);
  size_t received = 0;
  return callPipe(form, received) ? resultOf(form, received) : 1;
}

int device_winrpc::receive_with_header(const uint8_t* header, size_t header_length, uint8_t* buffer,
                                       size_t* length) {
  std::vector<uint8_t> form = headerForm(pp::kReceiveWithHeader, remote_, header, header_length);
  // The header form has its length at 32 and holds more data: a capacity of 20000 is sent as
  // 16384.
  pp::put32(form.data() + pp::kHeaderLengthAt, static_cast<uint32_t>(std::min(*length, pp::kHeaderData)));
  size_t received = 0;
  if (!callPipe(form, received) || !pp::answer_data(form.data(), received, true, buffer, length)) return 1;
  return resultOf(form, received);
}

int device_winrpc::check_presence() {
  const uint8_t inquiry[4] = {0x12, 0, 0, 128};
  uint8_t data[128];
  size_t length = sizeof data;
  if (receive_with_header(inquiry, sizeof inquiry, data, &length) != 0) return 1;
  // An exchange can succeed and still show no token: an empty answer, or one whose first byte is
  // 0, gives 2, while 1 means that the exchange itself failed.
  return length == 0 || data[0] == 0 ? 2 : 0;
}

}  // namespace hiddev
