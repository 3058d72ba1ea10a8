// The rules that encryption and decryption share: block sizes, padding, the mechanism table and its
// parameters, and the OAEP encoding and decoding done on the host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto_state.h"

namespace tovelin11 {

// Symmetric data go to the token in chunks of at most this many bytes.
inline constexpr size_t kChunkBytes = 1152;
// RSA blocks are built and received in buffers for moduli up to 4,096 bits.
inline constexpr size_t kMaxModulusBytes = 512;

// 8 for DES and triple DES (the feedback modes too), 16 for AES, 0 for others.
size_t cipherBlockSize(CK_MECHANISM_TYPE m);
bool isPaddedMechanism(CK_MECHANISM_TYPE m);
bool isFeedbackMechanism(CK_MECHANISM_TYPE m);
bool isRsaCipher(CK_MECHANISM_TYPE m);
// The mechanisms C_EncryptInit and C_DecryptInit take.
bool isCipherMechanism(CK_MECHANISM_TYPE m);
// Whether the mechanism carries a parameter (the IV, or the OAEP parameters).
bool needsParameter(CK_MECHANISM_TYPE m);
// Length rounded down to the block size, or checked to be a multiple of it (CKR_DATA_LEN_RANGE).
Rv blockAlignedLength(size_t* out, CK_MECHANISM_TYPE m, size_t length, bool roundDown);
// The next multiple of the block size above length (a whole block more for a multiple).
Rv paddedLength(size_t* out, CK_MECHANISM_TYPE m, size_t length);
// PKCS#7 padding of data to total bytes.
void padLastBlock(const uint8_t* data, size_t length, uint8_t* out, size_t total);
// The padding length of a decrypted last block: 1 to the block size, every padding byte equal to it;
// the whole block is examined whatever it holds. 0 when the padding is bad.
size_t checkedPaddingLength(const uint8_t* block, size_t blockSize);
// Checks the CK_RSA_PKCS_OAEP_PARAMS (exactly this ABI's structure) and stores hash, mgf, source and
// a copy of the label in the state.
Rv checkOaepParams(const CK_MECHANISM& m, CryptoState& state);
// EME-OAEP into the k = keyModulusBytes first bytes of em; the seed comes from the token.
Rv RSA_OAEP_Encode(const OpSession& op, const uint8_t* message, size_t length, uint8_t* em);
// EME-OAEP decoding of the k-byte block em: the message into out (capacity in *length, its length
// out). CKR_ENCRYPTED_DATA_INVALID for any fault of the encoding (one answer for all, found without an
// early exit), CKR_BUFFER_TOO_SMALL when the message does not fit.
Rv RSA_OAEP_Decode(const OpSession& op, const uint8_t* em, size_t k, uint8_t* out, CK_ULONG* length);

// The mechanism's parameters at the start of a cipher (the state cleared first): OAEP's checked into
// the state with the key's modulus length, or the chaining value copied into iv; exits as given.
struct ParameterExits {
  int oaep, missing;
};
std::optional<Exit> cipherParameters(const OpSession& op, const CK_MECHANISM& m, CipherState& c,
                                     uint32_t modulusLength, std::vector<uint8_t>& iv, ParameterExits exits);
// Starts a cipher operation afresh: its key, mechanism and chaining value, and the session's flag.
void startCipher(const OpSession& op, CipherState& c, uint32_t Session_Record::*active, CK_OBJECT_HANDLE key,
                 CK_MECHANISM_TYPE mechanism, std::vector<uint8_t> iv);
// After the token ciphered n bytes from `in` to `out`: the next chaining value is the last ciphertext
// block, or for the output-feedback mechanisms the last keystream block (in XOR out).
void advanceChainingValue(CipherState& c, const uint8_t* in, const uint8_t* out, const uint8_t* ciphertext,
                          size_t n);
// The final call of an unpadded cipher: nothing may be held. None for the padded mechanisms.
std::optional<Exit> finishUnpadded(const OpSession& op, const CipherState& c, const void* output,
                                   CK_ULONG_PTR length, void (*end)(const OpSession&));

}  // namespace tovelin11
