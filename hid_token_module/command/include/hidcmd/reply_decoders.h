// Reading the token's replies into the command functions' outputs. Each returns CMD_OK, or
// CMD_REPLY_SIZE when the reply is shorter than the fields it must hold or larger than the caller's
// buffer; nothing is read past the reply or written past the buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hidcmd {

// The reply into buffer; length: in the buffer's size, out the reply's size (also when it does not fit,
// and then nothing is copied). A null buffer only asks the size.
int copy_reply(const uint8_t* reply, size_t reply_length, uint8_t* buffer, size_t* length);
// A reply that must fill the buffer exactly (size bytes).
int copy_reply_exact(const uint8_t* reply, size_t reply_length, uint8_t* buffer, size_t size);
// A certificate piece; with skip the first 4 reply bytes are dropped (a shorter reply does not fit).
int copy_certificate(const uint8_t* reply, size_t reply_length, bool skip, uint8_t* buffer, size_t* length);

// u16 at 0 (container and session-key ids) and u32 at 0 (capacity), big-endian.
int decode_u16(const uint8_t* reply, size_t reply_length, uint16_t* value);
int decode_u32(const uint8_t* reply, size_t reply_length, uint32_t* value);
// Bytes 0, 1, 2: maximum and remaining retry counts, default-PIN flag.
int decode_pin_info(const uint8_t* reply, size_t reply_length, uint8_t* maximum, uint8_t* remaining,
                    uint8_t* default_pin);
// u32 size (big-endian), then the read and write rights copied as the token sent them.
int decode_file_info(const uint8_t* reply, size_t reply_length, uint32_t* size, uint32_t* read_rights,
                     uint32_t* write_rights);
// Type, signature and exchange key bits (u32 each), signature and exchange certificate flags.
int decode_container_info(const uint8_t* reply, size_t reply_length, uint8_t* type, uint32_t* sign_bits,
                          uint32_t* exchange_bits, uint8_t* sign_certificate, uint8_t* exchange_certificate);

}  // namespace hidcmd
