/*
 * Serves the proxy pipe by carrying out each request on the SCSI disk layer and answering in a
 * copy of the request form, with result, length and data written in place. A discover request
 * lists paths, and an open request stores a device under a new number that later requests must
 * quote until they close it. The table of open devices is shared by all requests, and one lock is
 * held for a whole answer, so a slow token makes the other requests wait.
 */
#include "fake_proxy.h"

#include <algorithm>
#include <cstring>

#include "hiddev/proxy_pipe.h"

namespace hiddev {
namespace {

namespace pp = proxypipe;

constexpr int32_t kInvalidParameter = 87;
constexpr int32_t kInvalidHandle = 6;

}  // namespace

bool fake_proxy_service::start(std::string* error) {
  return server_.start(
      pp::kPipeName, [this](const std::vector<uint8_t>& request) { return answer(request); }, error);
}

// The server is stopped before the lock is taken: answer needs that same lock, so waiting for a
// running request while holding it could block for good. Clearing the table then destroys devices
// that clients left open.
void fake_proxy_service::stop() {
  server_.stop();
  std::lock_guard<std::mutex> guard(lock_);
  open_.clear();
}

std::vector<uint8_t> fake_proxy_service::answer(const std::vector<uint8_t>& request) {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint8_t> a = request;
  auto result = [&](int32_t r) {
    pp::put32(a.data() + pp::kResultAt, static_cast<uint32_t>(r));
    return a;
  };
  if (a.size() < 16 || pp::get32(a.data()) != pp::kMagic) return result(kInvalidParameter);
  const uint32_t cmd = pp::get32(a.data() + pp::kCommandAt);
  // An exact size is required, not just a minimum, because everything below reads and writes at
  // the fixed offsets of the form the command selects.
  if (a.size() != (pp::is_header_form(cmd) ? pp::kHeaderSize : pp::kStandardSize))
    return result(kInvalidParameter);

  if (cmd == pp::kDiscover) {
    std::vector<std::string> rows;
    disk_.discover(pp::get_text(a.data(), a.size(), pp::kHandleAt, pp::kPatternMax), rows, pp::kRowsMax);
    // The pattern has been read by now, so the row area can be cleared; rows beyond those found
    // then come back empty instead of holding bytes of the request.
    std::fill(a.begin() + pp::kRowsAt, a.end(), 0);
    for (size_t i = 0; i < rows.size(); ++i)
      pp::put_text(a, pp::kRowsAt + i * pp::kRowSize, rows[i], pp::kRowSize - 1);
    return result(static_cast<int32_t>(rows.size()));
  }
  if (cmd == pp::kOpen) {
    auto device =
        std::make_unique<device_winscsi>(pp::get_text(a.data(), a.size(), pp::kHandleAt, pp::kPathMax));
    int r = device->open();
    device->set_timeout(0);  // each request waits its own limit, however slow the token
    // A failed open answers -1 and uses up no number. The counter only moves forward here and stop
    // leaves it alone, so a closed number is not handed out again.
    int32_t handle = -1;
    if (r == 0) {
      handle = next_handle_++;
      open_[handle] = std::move(device);
    }
    pp::put32(a.data() + pp::kOpenHandleAt, static_cast<uint32_t>(handle));
    return result(r);
  }

  // The handle is looked up before the command is examined, so an unknown command with an unknown
  // handle gives kInvalidHandle, not kInvalidParameter.
  auto it = open_.find(static_cast<int32_t>(pp::get32(a.data() + pp::kHandleAt)));
  if (it == open_.end()) return result(kInvalidHandle);
  device_winscsi& device = *it->second;
  const bool header = pp::is_header_form(cmd);
  const size_t lengthAt = header ? pp::kHeaderLengthAt : pp::kLengthAt;
  const size_t dataAt = header ? pp::kHeaderDataAt : pp::kDataAt;
  const size_t room = header ? pp::kHeaderData : pp::kStandardData;
  size_t length = pp::get32(a.data() + lengthAt);
  // This must come before the copy below, which trusts the length. In a read the same field is the
  // space the client offers, so the limit also keeps it within the local buffer.
  if (length > room) return result(kInvalidParameter);
  std::vector<uint8_t> data(a.begin() + static_cast<long>(dataAt),
                            a.begin() + static_cast<long>(dataAt + length));
  uint8_t cdb[12] = {};
  std::memcpy(cdb, a.data() + pp::kHeaderByteAt, pp::kHeaderBytes);
  auto reply = [&](int r, const uint8_t* bytes, size_t n) {
    pp::put32(a.data() + lengthAt, static_cast<uint32_t>(n));
    if (n) std::memcpy(a.data() + dataAt, bytes, n);
    return result(r);
  };
  std::vector<uint8_t> in(room);
  // A transact keeps this full room, since its length field already holds the size of the request;
  // the two receive commands replace it with the client's length.
  size_t got = room;
  switch (cmd) {
    case pp::kClose:
      // Erasing destroys the device, so the reference taken above must not be used after this
      // point.
      open_.erase(it);
      return result(0);
    case pp::kWrite:
      return result(device.send(data.data(), data.size()));
    case pp::kRead: {
      got = length;
      int r = device.receive(in.data(), &got);
      return reply(r, in.data(), r == 0 ? got : 0);
    }
    case pp::kTransact: {
      int r = device.transact(data.data(), data.size(), in.data(), &got);
      return reply(r, in.data(), r == 0 ? got : 0);
    }
    case pp::kSendWithHeader:
      return result(device.send_with_header(cdb, sizeof cdb, data.data(), data.size()));
    case pp::kReceiveWithHeader: {
      got = length;
      int r = device.receive_with_header(cdb, sizeof cdb, in.data(), &got);
      return reply(r, in.data(), r == 0 ? got : 0);
    }
    default:
      return result(kInvalidParameter);
  }
}

}  // namespace hiddev
