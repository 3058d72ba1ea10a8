// Token commands that generate keys: a secret key (24) and a key pair (RSA 14, RSA X9.31 114, EC 144).
#pragma once

#include <cstdint>

#include "object_commands.h"
#include "status.h"

namespace tovelin {

Rv s_GenKey(int slot, uint32_t processId, uint32_t session, const WireTemplate& t, uint32_t* handle,
            int flag);
// Announces the generation to every process (KeyPairProgressMessage, 1 at the start, 2 at a success).
// An EC pair first hands the token its curve (the curve dialogue).
Rv s_GenKeyPair(int slot, uint32_t processId, uint32_t session, uint32_t mechanism,
                const WireTemplate& publicT, const WireTemplate& privateT, uint32_t* publicHandle,
                uint32_t* privateHandle, int flag, bool x931);

// The curve dialogue, built with the signing commands; declared weak so that key generation links
// without it (an EC pair is then refused with CKR_DOMAIN_PARAMS_INVALID).
Rv s_SendEcParams(const uint8_t* curveParams, uint32_t curveParamsLength, int slot, int flag)
    __attribute__((weak));

}  // namespace tovelin
