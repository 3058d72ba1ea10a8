// The card entry points that the function table hands out.
#pragma once

#include "cardmod.h"

namespace quill {

DWORD CardDeleteContext(PCARD_DATA pCardData);
// An index without a container still succeeds and leaves both key sizes at zero; the container
// tests expect this of 2, 40 and 255. The caller frees a returned key blob.
DWORD CardGetContainerInfo(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags,
                           PCONTAINER_INFO pContainerInfo);
// Property names are matched with their case, so "pin identifier" is an invalid parameter, and so
// is a nonzero dwFlags. A buffer one byte too small gives ERROR_INSUFFICIENT_BUFFER.
DWORD CardGetContainerProperty(PCARD_DATA pCardData, BYTE bContainerIndex, LPCWSTR wszProperty, PBYTE pbData,
                               DWORD cbData, DWORD* pdwDataLen, DWORD dwFlags);
// Fails when the token holds no private key for the container, which then still counts as used.
DWORD CardDeleteContainer(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwReserved);
// A null directory name means the root. On success the caller owns the returned buffer and frees
// it; an empty file is a success too.
DWORD CardReadFile(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD dwFlags,
                   PBYTE* ppbData, DWORD* pcbData);
DWORD CardWriteFile(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD dwFlags,
                    PBYTE pbData, DWORD cbData);
DWORD CardCreateFile(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                     DWORD cbInitialCreationSize, CARD_FILE_ACCESS_CONDITION AccessCondition);
// Deleting a certificate file removes the certificate object from the token, but its container
// stays.
DWORD CardDeleteFile(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD dwFlags);
// The names come back as one block, each with its terminator and one more zero at the end, and the
// length counts them all: the root's three names take 9 + 7 + 7 + 1 = 24 bytes. The caller frees
// the block.
DWORD CardEnumFiles(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR* pmszFileNames, DWORD* pdwcbFileName,
                    DWORD dwFlags);
// A certificate file that does not exist gives SCARD_E_UNEXPECTED here, where CardReadFile gives
// SCARD_E_FILE_NOT_FOUND.
DWORD CardGetFileInfo(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                      PCARD_FILE_INFO pCardFileInfo);
// Free containers are 40 less the records of the container map, and never below zero: 3 records
// leave 37, 45 leave 0.
DWORD CardQueryFreeSpace(PCARD_DATA pCardData, DWORD dwFlags, PCARD_FREE_SPACE_INFO pCardFreeSpaceInfo);
// The free-space answer shared with the "Free Space" property.
DWORD freeSpaceOf(PCARD_DATA pCardData, CARD_FREE_SPACE_INFO* info);
DWORD CardSignData(PCARD_DATA pCardData, PCARD_SIGNING_INFO pInfo);
DWORD CardRSADecrypt(PCARD_DATA pCardData, PCARD_RSA_DECRYPT_INFO pInfo);
DWORD CardCreateContainer(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags, DWORD dwKeySpec,
                          DWORD dwKeySize, PBYTE pbKeyData);
DWORD CardQueryCapabilities(PCARD_DATA pCardData, PCARD_CAPABILITIES pCardCapabilities);
// The attempts pointer may be null when the caller does not want the count.
DWORD CardAuthenticatePin(PCARD_DATA pCardData, LPCWSTR pwszUserId, PBYTE pbPin, DWORD cbPin,
                          DWORD* pcAttemptsRemaining);
DWORD CardAuthenticateEx(PCARD_DATA pCardData, DWORD PinId, DWORD dwFlags, PBYTE pbPinData, DWORD cbPinData,
                         PBYTE* ppbSessionPin, DWORD* pcbSessionPin, DWORD* pcAttemptsRemaining);
DWORD CardChangeAuthenticator(PCARD_DATA pCardData, LPCWSTR pwszUserId, PBYTE pbCurrentAuthenticator,
                              DWORD cbCurrentAuthenticator, PBYTE pbNewAuthenticator,
                              DWORD cbNewAuthenticator, DWORD cRetryCount, DWORD dwFlags,
                              DWORD* pcAttemptsRemaining);
DWORD CardChangeAuthenticatorEx(PCARD_DATA pCardData, DWORD dwFlags, DWORD dwAuthenticatingPinId,
                                PBYTE pbAuthenticatingPinData, DWORD cbAuthenticatingPinData,
                                DWORD dwTargetPinId, PBYTE pbTargetData, DWORD cbTargetData,
                                DWORD cRetryCount, DWORD* pcAttemptsRemaining);
DWORD CardDeauthenticate(PCARD_DATA pCardData, LPCWSTR pwszUserId, DWORD dwFlags);
DWORD CardDeauthenticateEx(PCARD_DATA pCardData, DWORD PinId, DWORD dwFlags);
DWORD CardQueryKeySizes(PCARD_DATA pCardData, DWORD dwKeySpec, DWORD dwFlags, PCARD_KEY_SIZES pKeySizes);
DWORD CardGetProperty(PCARD_DATA pCardData, LPCWSTR wszProperty, PBYTE pbData, DWORD cbData,
                      DWORD* pdwDataLen, DWORD dwFlags);
DWORD CardSetProperty(PCARD_DATA pCardData, LPCWSTR wszProperty, PBYTE pbData, DWORD cbDataLen,
                      DWORD dwFlags);

}  // namespace quill
