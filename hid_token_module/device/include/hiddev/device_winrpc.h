// The proxy-pipe transport: inside a protected-mode process, mass-storage tokens are found and driven
// through the outside token I/O proxy service (hiddev/proxy_pipe.h), which does the framing itself.
#pragma once

#include <string>
#include <vector>

#include "hiddev/device_base.h"

namespace hiddev {

// The paths the service reports for a name pattern (at most 8); none when the pipe call fails.
int winrpc_discover_paths(const std::string& pattern, std::vector<std::string>& rows);

// Every operation returns 1 when the pipe call fails or its answer does not fit, else the service's
// result.
class device_winrpc : public device_base {
 public:
  explicit device_winrpc(std::string path);
  ~device_winrpc() override;
  int open() override;
  int close() override;
  int send(const uint8_t* data, size_t length) override;
  int receive(uint8_t* buffer, size_t* length) override;
  int send_with_header(const uint8_t* header, size_t header_length, const uint8_t* data,
                       size_t length) override;
  int receive_with_header(const uint8_t* header, size_t header_length, uint8_t* buffer,
                          size_t* length) override;
  // The whole APDU to the service and the whole reply back.
  int transact(const uint8_t* request, size_t length, uint8_t* reply, size_t* reply_length) override;
  void set_timeout(int) override {}
  // 0 present, 1 the pipe call failed, 2 no INQUIRY data or data starting with a zero byte.
  int check_presence() override;
  int remote_handle() const { return remote_; }

 private:
  int remote_ = -1;
};

}  // namespace hiddev
