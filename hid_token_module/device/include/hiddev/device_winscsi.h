// The mass-storage transport: command APDUs in vendor SCSI commands through SCSI pass-through, a
// presence test (INQUIRY) and the direct cipher channel.
#pragma once

#include <vector>

#include "hiddev/device_base.h"

namespace hiddev {

inline constexpr int kScsiTimeoutMs = 120;                // the wait at construction
inline constexpr int kScsiRequestTimeoutMs = 120 * 1000;  // a request's own limit; a time-out of 0 waits this
inline constexpr size_t kDirectBuffer = 32768;

namespace scsiframe {
// Checks the data-in of a receive (0x12, u16 BE length, the reply) and copies the reply: 0 ok, 2 first
// byte not 0x12, 3 four bytes or fewer, 4 a length past the bytes transferred or the buffer.
// out_length: in the capacity, out the reply's length.
int parse_reply(const uint8_t* data, size_t transferred, uint8_t* out, size_t* out_length);
}  // namespace scsiframe

class device_winscsi : public device_base {
 public:
  explicit device_winscsi(std::string path);
  // 0, or 2 when the path cannot be opened.
  int open() override;
  // 0 ok, 1 failure (also when not open).
  int send(const uint8_t* apdu, size_t length) override;
  // 0 ok, 1 pass-through failure, else scsiframe::parse_reply's result.
  int receive(uint8_t* buffer, size_t* length) override;
  // header: a 12-byte command descriptor block (cut or zero-filled).
  int send_with_header(const uint8_t* header, size_t header_length, const uint8_t* data,
                       size_t length) override;
  int receive_with_header(const uint8_t* header, size_t header_length, uint8_t* buffer,
                          size_t* length) override;
  // 0 means the request's own limit, never "do not wait".
  void set_timeout(int milliseconds) override;
  // 0 present, 1 the INQUIRY failed, 2 its data starts with a zero byte.
  int check_presence() override;
  // 0, or 2 when the size cannot be read; the size read is kept for direct_crypt.
  int direct_max_size(uint32_t* size) override;
  // 0 or 1.
  int direct_control(uint8_t control) override;
  // The data zero-padded to a multiple of 512 through the token's cipher: 0 ok; 1 data longer than the
  // token takes or than the 32,768-byte buffer, an output smaller than the input, or the data-out
  // command failed; 2 the data-in command failed.
  int direct_crypt(uint32_t algorithm, int mode, const uint8_t* input, size_t length, uint8_t* output,
                   size_t* output_length) override;

 private:
  // One pass-through request: 0, or 1 time-out or failure, 3 a SCSI status other than GOOD.
  int pass_through(plat::ScsiDirection direction, const uint8_t cdb[12], const uint8_t* data_out,
                   size_t out_length, uint32_t in_length, std::vector<uint8_t>* data_in);
  int wait_ms_;
  uint32_t direct_max_ = 0;
};

}  // namespace hiddev
