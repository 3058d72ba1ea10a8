// The hosts' output buffers. The exports take no sizes, so each output is held to the room its
// callers pass (terminator included) and refused with 531 beyond that.
#pragma once
#include <cstddef>
#include <string>

namespace kmtvxe {

constexpr size_t kRoomCertList = 1000000;                      // getCerts, getTokenCertsInfo, getTokenPubKeys
constexpr size_t kRoomPubKeysList = 5000000;                   // getPubKeys
constexpr size_t kRoomCertById = 4096;                         // getCertById
constexpr size_t kRoomPublicObject = 4096;                     // getPublicObject, each output
constexpr size_t kRoomKeyIdList = 8196;                        // getKeyPairs, getKeysId
constexpr size_t kRoomSecKeyLabels = 4096;                     // getSecKeyHandle labels
constexpr size_t kRoomCommonName = 256;                        // getCN
constexpr size_t kRoomSubject = 4096;                          // getCertData subject
constexpr size_t kRoomPubKeyText = 8196;                       // getCertData public key
constexpr size_t kRoomKeyIdText = 1024;                        // getCertData key ID
constexpr size_t kRoomCertInfo = 8196;                         // getInfoCertificate
constexpr size_t kRoomExtensions = 8196;                       // getCertExtension
constexpr size_t kRoomExtItem = 1024;                          // getExtByName
constexpr size_t kRoomInjectInfo = 1024;                       // injectCert
constexpr size_t kRoomImportKeyId = 256;                       // import
constexpr size_t kRoomEventText = 4096;                        // getEventLog
constexpr size_t kRoomCheckOut = 129;                          // sign: the digest text
constexpr size_t kRoomPkcs1Signature = 4 * ((64000 + 2) / 3);  // sign: Base64 of the largest signature
constexpr size_t kRoomCsrText = 32768;                         // genCSR / exGenCSR, each output
constexpr size_t kRoomOrderTbs = 1000000;                      // genCertIssueReq / genCertReReq TBS buffer
constexpr size_t kRoomOrderText = 3000000;                     // genCertIssueReq / genCertReReq order buffer
constexpr size_t kRoomOrderInfo = 8196;                        // checkOrder
constexpr size_t kRoomDigest = 64;                             // genHash, genHashByToken: the digest bytes
constexpr size_t kRoomDigestHex = 129;                         // genHash, genHashByToken: their hex text

// Copies text and its terminator into out when it fits room; false (nothing written) otherwise.
bool copyWithNul(char* out, const std::string& text, size_t room);
// Copies text without a terminator (the callers' rooms are zero-filled) when text and one zero byte
// after it fit room; false (nothing written) otherwise.
bool copyWithoutNul(char* out, const std::string& text, size_t room);
// Appends text (and a terminator) after the zero-terminated contents of out within room.
bool appendWithNul(char* out, const std::string& text, size_t room);

}  // namespace kmtvxe
