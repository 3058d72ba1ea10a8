// Protection of what the PIN commands and device authentication send: SM4 cryptograms under a key
// derived from a PIN (or from a fresh token challenge), and a 4-byte SM4 CBC-MAC over a new PIN.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "hidcmd/bytes.h"

namespace hidcmd {

using block16 = std::array<uint8_t, 16>;
using mac4 = std::array<uint8_t, 4>;

inline constexpr size_t kChallenge = 8;
inline constexpr size_t kPinKeyText = 16;        // PIN characters under the key at least (zero-filled)
inline constexpr size_t kVerifyPinTextMax = 32;  // characters a verification hashes at most
inline constexpr size_t kMacInputMax = 10240;    // padded bytes a MAC covers at most

// K_pin of a verification: the first 16 bytes of SHA-1 over the PIN zero-filled to 16 bytes; a longer
// PIN is hashed whole, at most 32 characters of it.
block16 verify_pin_key(const std::string& pin);
// K_pin of a change or an unblocking: always exactly 16 bytes hashed (the first 16 characters,
// zero-filled).
block16 fixed_pin_key(const std::string& pin);

// The challenge followed by 8 zero bytes.
block16 challenge_iv(const uint8_t challenge[kChallenge]);

// Enc(K, M): L (two bytes, low byte first), M and 0x80 in a zero-filled buffer of
// ((L + 2) / 16 + 1) * 16 bytes, SM4-ECB encrypted. Empty when M is longer than 65535 bytes.
bytes sm_cryptogram(const block16& key, const uint8_t* message, size_t length);
// MAC(K, IV, M): M with 0x80 and zeros to whole blocks (a full block 80 00 .. 00 when M already is
// whole), CBC under K from IV, the first 4 bytes of the last block. False when the padded message is
// longer than kMacInputMax.
bool sm_mac(const block16& key, const block16& iv, const uint8_t* message, size_t length, mac4* mac);

// The device-authentication cryptogram: the challenge and 8 zero bytes encrypted as one SM4 block under
// the device-authentication key.
block16 devauth_cryptogram(const block16& key, const uint8_t challenge[kChallenge]);

}  // namespace hidcmd
