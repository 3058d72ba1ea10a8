// Block padding of the CBC-PAD mechanisms: n bytes of value n end the last block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace softcrypto {

// The padding length of a decrypted last block (block bytes, 1 to 255): its last byte p when p is 1 to
// block and the last p bytes all equal p, else 0. Takes the same time whatever the bytes are, so that a
// padding answer tells nothing about the plaintext.
size_t soft_padding_length(const uint8_t* lastBlock, size_t block);

}  // namespace softcrypto
