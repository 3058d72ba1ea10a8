// Key container names of token objects, shared by the minidriver's container map and the certificates that
// the reader service copies into the certificate stores, so that both name a key alike.
#pragma once

#include <string>

namespace rdrsvc {

// Label suffix of containers made through the minidriver.
constexpr const char* kMsContainerSuffix = "_ms_cont";

// The name from a token object's CKA_LABEL and CKA_ID bytes, as the token reports them.
std::string keyContainerName(const std::string& label, const std::string& id);

}  // namespace rdrsvc
