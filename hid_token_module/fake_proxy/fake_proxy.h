// A stand-in of the outside token I/O proxy service, for tests and the demo: it serves the proxy pipe
// (hiddev/proxy_pipe.h) as the service would, driving this machine's CD-ROM tokens through the
// mass-storage transport, which does the framing.
#pragma once

#include <plat/pipe.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "hiddev/device_discover.h"
#include "hiddev/device_winscsi.h"

namespace hiddev {

class fake_proxy_service {
 public:
  fake_proxy_service() = default;
  ~fake_proxy_service() { stop(); }
  fake_proxy_service(const fake_proxy_service&) = delete;
  fake_proxy_service& operator=(const fake_proxy_service&) = delete;

  // Listens on the pipe; false with a one-line reason when it cannot.
  bool start(std::string* error = nullptr);
  // Stops listening and closes every device the clients opened.
  void stop();
  // The answer to one request form. A form of the wrong size or magic answers result 87.
  std::vector<uint8_t> answer(const std::vector<uint8_t>& request);

 private:
  std::mutex lock_;
  std::map<int32_t, std::unique_ptr<device_winscsi>> open_;
  int32_t next_handle_ = 1;
  windevice_discover disk_;
  plat::PipeServer server_;
};

}  // namespace hiddev
