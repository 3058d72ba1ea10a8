// The token's side of the protected PIN commands and of device authentication: SM4 in ECB mode, the
// cryptogram of a secret (length, secret, 80, zeros) and the 4-byte CBC-MAC over a new PIN.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "hidsim/firmware.h"

namespace hidsim {

using Challenge = std::array<uint8_t, 8>;

// SM4 in ECB mode over whole 16-byte blocks.
Bytes sm4Ecb(const Key16& key, const Bytes& data, bool encrypt);
// The block that a PIN verification encrypts: 08 00, the challenge, 80, zeros.
Bytes challengeMessage(const Challenge& challenge);
// The challenge followed by 8 zero bytes (the IV of the MACs, the key of a PIN reload, the block of a
// device authentication).
Key16 challengeBlock(const Challenge& challenge);
// The secret inside a cryptogram; none when its layout is wrong (which a wrong key gives too).
std::optional<std::string> openCryptogram(const Key16& key, const Bytes& cryptogram);
// CBC-MAC with ISO/IEC 9797-1 padding method 2: the first 4 bytes of the last block.
std::array<uint8_t, 4> pinMac(const Key16& key, const Key16& iv, const std::string& message);

}  // namespace hidsim
