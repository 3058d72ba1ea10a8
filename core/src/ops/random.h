// Random data from the software generator and from the token.
#pragma once
#include <string>

namespace kmtvxe {

// size bytes (size >= 0) from OpenSSL's generator, as upper-case hex text. 0 or 534.
int softwareRandom(int size, std::string& hex);
// size bytes (size >= 0) from the token in the slot, on its session, as upper-case hex text. 0, 534 or
// the slot's and module's codes.
int tokenRandom(int slotIndex, int size, std::string& hex);

}  // namespace kmtvxe
