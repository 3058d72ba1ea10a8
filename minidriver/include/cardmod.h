// The card-module interface between the smart-card layer and a card minidriver: the card data block with
// its function table, the structures the entry points fill, and their result codes. Only what this
// minidriver uses; strings are UTF-16 as on the card layer's side.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Fixed-width types hold the structure offsets steady across platforms: DWORD stays 4 bytes even
// where unsigned long has 8.
typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef uint8_t BYTE;
// char16_t rather than wchar_t, which takes 4 bytes on many Unix-like systems. The container map
// record depends on this: its 40 name units must come to 80 bytes.
typedef char16_t WCHAR;
typedef const WCHAR* LPCWSTR;
// The context and card handles are plain integers, and CardAcquireContext refuses a block in which
// either of them is 0.
typedef uintptr_t SCARDCONTEXT;
typedef uintptr_t SCARDHANDLE;
typedef void* HWND;

// Result codes.
constexpr DWORD SCARD_S_SUCCESS = 0;
// The SCARD_ and NTE_ failures have the top bit set, but the two ERROR_ codes below are small
// positive numbers. Test results against SCARD_S_SUCCESS: a sign test would let 122 and 1306 pass
// as success.
constexpr DWORD SCARD_F_INTERNAL_ERROR = 0x80100001;
constexpr DWORD SCARD_E_INVALID_HANDLE = 0x80100003;
constexpr DWORD SCARD_E_INVALID_PARAMETER = 0x80100004;
constexpr DWORD SCARD_E_NO_MEMORY = 0x80100006;
constexpr DWORD SCARD_E_INSUFFICIENT_BUFFER = 0x80100008;
constexpr DWORD SCARD_E_NO_SMARTCARD = 0x8010000C;
constexpr DWORD SCARD_E_UNKNOWN_CARD = 0x8010000D;
constexpr DWORD SCARD_F_UNKNOWN_ERROR = 0x80100014;
constexpr DWORD SCARD_E_UNEXPECTED = 0x8010001F;
constexpr DWORD SCARD_E_DIR_NOT_FOUND = 0x80100023;
constexpr DWORD SCARD_E_FILE_NOT_FOUND = 0x80100024;
constexpr DWORD SCARD_E_UNSUPPORTED_FEATURE = 0x80100022;
constexpr DWORD SCARD_E_NO_KEY_CONTAINER = 0x80100030;
constexpr DWORD SCARD_W_SECURITY_VIOLATION = 0x8010006A;
constexpr DWORD SCARD_W_WRONG_CHV = 0x8010006B;
constexpr DWORD SCARD_W_CHV_BLOCKED = 0x8010006C;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
// The answer to a dwVersion that an entry point does not accept: below 4 for the card data block,
// anything but 0 or 1 for the query structures filled in this minidriver's file and capability
// calls.
constexpr DWORD ERROR_REVISION_MISMATCH = 1306;
constexpr DWORD NTE_FAIL = 0x80090020;

// PIN identifiers and flags.
constexpr DWORD ROLE_USER = 1;
constexpr DWORD ROLE_ADMIN = 2;
constexpr DWORD CARD_AUTHENTICATE_PIN_PIN = 2;
constexpr DWORD PIN_CHANGE_FLAG_CHANGEPIN = 2;

// Declared ahead because the block and its function table need each other: the pointer types below
// take a PCARD_DATA, and the block has members of those types.
struct CARD_DATA;
typedef CARD_DATA* PCARD_DATA;
typedef uint8_t* PBYTE;

// The caller supplies these allocators in its card data block. A buffer handed out through an
// output pointer must come from them, since the receiver releases it with the matching free
// function; memory from malloc must not cross this boundary.
typedef void* (*PFN_CSP_ALLOC)(size_t);
typedef void* (*PFN_CSP_REALLOC)(void*, size_t);
typedef void (*PFN_CSP_FREE)(void*);
// Table members this minidriver never sets keep a generic pointer type.
typedef void* PFN_OTHER;

// The caller states in dwVersion which layout it knows. CardQueryCapabilities takes 0 or 1 and
// writes back 1 with the two flags.
struct CARD_CAPABILITIES {
  DWORD dwVersion;
  BOOL fCertificateCompression;
  BOOL fKeyGen;
};
typedef CARD_CAPABILITIES* PCARD_CAPABILITIES;

// The lengths on offer run from the minimum to the maximum in steps of dwIncrementalBitlen: 1024
// to 4096 in steps of 1024 would mean four sizes.
struct CARD_KEY_SIZES {
  DWORD dwVersion;
  DWORD dwMinimumBitlen;
  DWORD dwDefaultBitlen;
  DWORD dwMaximumBitlen;
  DWORD dwIncrementalBitlen;
};
typedef CARD_KEY_SIZES* PCARD_KEY_SIZES;

// The container counts come from the stored container map and not from the token's objects:
// freeSpaceOf subtracts the map's records from dwMaxKeyContainers and stops at 0.
struct CARD_FREE_SPACE_INFO {
  DWORD dwVersion;
  DWORD dwBytesAvailable;
  DWORD dwKeyContainersAvailable;
  DWORD dwMaxKeyContainers;
};

// The first member of this and the next two enumerations is 0, so a zero-filled PIN_INFO already
// describes an alphanumeric authentication PIN with normal caching.
enum SECRET_TYPE { AlphaNumericPinType = 0, ExternalPinType, ChallengeResponsePinType, EmptyPinType };
enum SECRET_PURPOSE { AuthenticationPin = 0, DigitalSignaturePin, EncryptionPin, NonRepudiationPin };
enum PIN_CACHE_POLICY_TYPE { PinCacheNormal = 0, PinCacheTimed, PinCacheNone, PinCacheAlwaysPrompt };

struct PIN_CACHE_POLICY {
  DWORD dwVersion;
  PIN_CACHE_POLICY_TYPE PinCachePolicyType;
  DWORD dwPinCachePolicyInfo;
};

struct PIN_INFO {
  DWORD dwVersion;
  SECRET_TYPE PinType;
  SECRET_PURPOSE PinPurpose;
  DWORD dwChangePermission;
  DWORD dwUnblockPermission;
  PIN_CACHE_POLICY PinCachePolicy;
  DWORD dwFlags;
};

constexpr DWORD AT_KEYEXCHANGE = 1;
constexpr DWORD AT_SIGNATURE = 2;
// Bits of bFlags in a container map record. They combine, so a valid container that is also the
// default one carries 3.
constexpr BYTE CONTAINER_MAP_VALID_CONTAINER = 1;
constexpr BYTE CONTAINER_MAP_DEFAULT_CONTAINER = 2;
constexpr size_t MAX_CONTAINER_NAME_LEN = 39;

// A container has room for two public keys, one per key specification, and each cb field gives the
// length of the buffer behind the pb field that follows it.
struct CONTAINER_INFO {
  DWORD dwVersion;
  DWORD dwReserved;
  DWORD cbSigPublicKey;
  PBYTE pbSigPublicKey;
  DWORD cbKeyExPublicKey;
  PBYTE pbKeyExPublicKey;
};
typedef CONTAINER_INFO* PCONTAINER_INFO;

// The container map file's record: 86 bytes, no padding.
#pragma pack(push, 1)
struct CONTAINER_MAP_RECORD {
  // 39 characters and a terminator take 80 bytes; the two single bytes and the two 16-bit sizes
  // bring the record to 86.
  WCHAR wszGuid[MAX_CONTAINER_NAME_LEN + 1];
  BYTE bFlags;
  BYTE bReserved;
  uint16_t wSigKeySizeBits;
  uint16_t wKeyExchangeKeySizeBits;
};
#pragma pack(pop)
// The number of containers in a map is its length divided by this size, so 258 bytes are 3
// records. A record of another size would shift every entry after the first.
static_assert(sizeof(CONTAINER_MAP_RECORD) == 86, "container map record size");

typedef char* LPSTR;
typedef uint32_t ALG_ID;

// This flag and the next use high bits, which leaves the low bits free for other values in the
// same word.
constexpr DWORD CARD_PADDING_INFO_PRESENT = 0x40000000;
constexpr DWORD CARD_BUFFER_SIZE_ONLY = 0x20000000;
// The padding types are separate bits, so a set of them fits in one DWORD: PKCS1 and PSS together
// are 6.
constexpr DWORD CARD_PADDING_NONE = 1;
constexpr DWORD CARD_PADDING_PKCS1 = 2;
constexpr DWORD CARD_PADDING_PSS = 4;
constexpr DWORD CARD_PADDING_OAEP = 8;
constexpr DWORD CARD_CREATE_CONTAINER_KEY_GEN = 1;
constexpr DWORD CARD_CREATE_CONTAINER_KEY_IMPORT = 2;
constexpr ALG_ID CALG_MD2 = 0x8001, CALG_MD4 = 0x8002, CALG_MD5 = 0x8003, CALG_SHA1 = 0x8004,
                 CALG_MAC = 0x8005, CALG_SSL3_SHAMD5 = 0x8008, CALG_HMAC = 0x8009, CALG_TLS1PRF = 0x800A,
                 CALG_HASH_REPLACE_OWF = 0x800B, CALG_SHA_256 = 0x800C, CALG_SHA_384 = 0x800D,
                 CALG_SHA_512 = 0x800E;

struct BCRYPT_PKCS1_PADDING_INFO {
  LPCWSTR pszAlgId;
};
struct BCRYPT_PSS_PADDING_INFO {
  LPCWSTR pszAlgId;
  DWORD cbSalt;
};
struct BCRYPT_OAEP_PADDING_INFO {
  LPCWSTR pszAlgId;
  PBYTE pbLabel;
  DWORD cbLabel;
};

struct CARD_SIGNING_INFO {
  DWORD dwVersion;
  BYTE bContainerIndex;
  DWORD dwKeySpec;
  DWORD dwSigningFlags;
  ALG_ID aiHashAlg;
  PBYTE pbData;
  DWORD cbData;
  PBYTE pbSignedData;
  DWORD cbSignedData;
  // Points to one of the BCRYPT_ padding structures, and dwPaddingType tells which. The two must
  // agree: read as the wrong type, the salt length of PSS would be taken for part of the label
  // pointer of OAEP.
  void* pPaddingInfo;
  DWORD dwPaddingType;
};
typedef CARD_SIGNING_INFO* PCARD_SIGNING_INFO;

// There is no separate output buffer, so the plaintext goes back through pbData and cbData, over
// the ciphertext.
struct CARD_RSA_DECRYPT_INFO {
  DWORD dwVersion;
  BYTE bContainerIndex;
  DWORD dwKeySpec;
  PBYTE pbData;
  DWORD cbData;
  void* pPaddingInfo;
  DWORD dwPaddingType;
};
typedef CARD_RSA_DECRYPT_INFO* PCARD_RSA_DECRYPT_INFO;

typedef DWORD (*PFN_CardSignData)(PCARD_DATA, PCARD_SIGNING_INFO);
typedef DWORD (*PFN_CardRSADecrypt)(PCARD_DATA, PCARD_RSA_DECRYPT_INFO);
typedef DWORD (*PFN_CardCreateContainer)(PCARD_DATA, BYTE, DWORD, DWORD, DWORD, PBYTE);
// CardGetFileInfo reports EveryoneReadUserWriteAc for whatever file it finds.
enum CARD_FILE_ACCESS_CONDITION { InvalidAc = 0, EveryoneReadUserWriteAc = 1 };

struct CARD_FILE_INFO {
  DWORD dwVersion;
  DWORD cbFileSize;
  CARD_FILE_ACCESS_CONDITION AccessCondition;
};
typedef CARD_FILE_INFO* PCARD_FILE_INFO;
typedef CARD_FREE_SPACE_INFO* PCARD_FREE_SPACE_INFO;

// The PBYTE* receives a new buffer from the caller's allocator and the DWORD* its length in bytes.
typedef DWORD (*PFN_CardReadFile)(PCARD_DATA, LPSTR, LPSTR, DWORD, PBYTE*, DWORD*);
typedef DWORD (*PFN_CardWriteFile)(PCARD_DATA, LPSTR, LPSTR, DWORD, PBYTE, DWORD);
typedef DWORD (*PFN_CardCreateFile)(PCARD_DATA, LPSTR, LPSTR, DWORD, CARD_FILE_ACCESS_CONDITION);
typedef DWORD (*PFN_CardDeleteFile)(PCARD_DATA, LPSTR, LPSTR, DWORD);
// The names come back as one block: each ends in a zero, one more zero ends the list, and the
// returned length counts them all.
typedef DWORD (*PFN_CardEnumFiles)(PCARD_DATA, LPSTR, LPSTR*, DWORD*, DWORD);
typedef DWORD (*PFN_CardGetFileInfo)(PCARD_DATA, LPSTR, LPSTR, PCARD_FILE_INFO);
typedef DWORD (*PFN_CardQueryFreeSpace)(PCARD_DATA, DWORD, PCARD_FREE_SPACE_INFO);
typedef DWORD (*PFN_CardDeleteContext)(PCARD_DATA);
typedef DWORD (*PFN_CardGetContainerInfo)(PCARD_DATA, BYTE, DWORD, PCONTAINER_INFO);
typedef DWORD (*PFN_CardDeleteContainer)(PCARD_DATA, BYTE, DWORD);
typedef DWORD (*PFN_CardGetContainerProperty)(PCARD_DATA, BYTE, LPCWSTR, PBYTE, DWORD, DWORD*, DWORD);
typedef DWORD (*PFN_CardQueryCapabilities)(PCARD_DATA, PCARD_CAPABILITIES);
typedef DWORD (*PFN_CardAuthenticatePin)(PCARD_DATA, LPCWSTR, PBYTE, DWORD, DWORD*);
typedef DWORD (*PFN_CardChangeAuthenticator)(PCARD_DATA, LPCWSTR, PBYTE, DWORD, PBYTE, DWORD, DWORD, DWORD,
                                             DWORD*);
typedef DWORD (*PFN_CardDeauthenticate)(PCARD_DATA, LPCWSTR, DWORD);
typedef DWORD (*PFN_CardQueryKeySizes)(PCARD_DATA, DWORD, DWORD, PCARD_KEY_SIZES);
typedef DWORD (*PFN_CardAuthenticateEx)(PCARD_DATA, DWORD, DWORD, PBYTE, DWORD, PBYTE*, DWORD*, DWORD*);
typedef DWORD (*PFN_CardChangeAuthenticatorEx)(PCARD_DATA, DWORD, DWORD, PBYTE, DWORD, DWORD, PBYTE, DWORD,
                                               DWORD, DWORD*);
typedef DWORD (*PFN_CardDeauthenticateEx)(PCARD_DATA, DWORD, DWORD);
typedef DWORD (*PFN_CardGetProperty)(PCARD_DATA, LPCWSTR, PBYTE, DWORD, DWORD*, DWORD);
typedef DWORD (*PFN_CardSetProperty)(PCARD_DATA, LPCWSTR, PBYTE, DWORD, DWORD);
// Entry points that answer "unsupported" ignore their arguments.
typedef DWORD (*PFN_CardUnsupported)();

// Member order is the binary interface, so nothing here may be moved or inserted. The caller fills
// the part up to the handles, CardAcquireContext fills the function table, and dwVersion tells how
// far that table may be written.
struct CARD_DATA {
  DWORD dwVersion;
  PBYTE pbAtr;
  DWORD cbAtr;
  LPCWSTR pwszCardName;
  PFN_CSP_ALLOC pfnCspAlloc;
  PFN_CSP_REALLOC pfnCspReAlloc;
  PFN_CSP_FREE pfnCspFree;
  PFN_OTHER pfnCspCacheAddFile, pfnCspCacheLookupFile, pfnCspCacheDeleteFile;
  void* pvCacheContext;
  PFN_OTHER pfnCspPadData;
  SCARDCONTEXT hSCardCtx;
  SCARDHANDLE hScard;
  // Holds this minidriver's VendorContext from a successful acquisition until CardDeleteContext,
  // which frees it and sets this back to null.
  void* pvVendorSpecific;

  PFN_CardDeleteContext pfnCardDeleteContext;
  PFN_CardQueryCapabilities pfnCardQueryCapabilities;
  PFN_CardDeleteContainer pfnCardDeleteContainer;
  PFN_CardCreateContainer pfnCardCreateContainer;
  PFN_CardGetContainerInfo pfnCardGetContainerInfo;
  PFN_CardAuthenticatePin pfnCardAuthenticatePin;
  PFN_CardUnsupported pfnCardGetChallenge, pfnCardAuthenticateChallenge, pfnCardUnblockPin;
  PFN_CardChangeAuthenticator pfnCardChangeAuthenticator;
  PFN_CardDeauthenticate pfnCardDeauthenticate;
  PFN_CardUnsupported pfnCardCreateDirectory, pfnCardDeleteDirectory;
  PFN_CardCreateFile pfnCardCreateFile;
  PFN_CardReadFile pfnCardReadFile;
  PFN_CardWriteFile pfnCardWriteFile;
  PFN_CardDeleteFile pfnCardDeleteFile;
  PFN_CardEnumFiles pfnCardEnumFiles;
  PFN_CardGetFileInfo pfnCardGetFileInfo;
  PFN_CardQueryFreeSpace pfnCardQueryFreeSpace;
  PFN_CardQueryKeySizes pfnCardQueryKeySizes;
  PFN_CardSignData pfnCardSignData;
  PFN_CardRSADecrypt pfnCardRSADecrypt;
  // Set to null by writeFunctionTable, so there is no key agreement entry point to call.
  PFN_OTHER pfnCardConstructDHAgreement;
  // Version 5.
  PFN_OTHER pfnCardDeriveKey, pfnCardDestroyDHAgreement, pfnCspGetDHAgreement;
  // Version 6.
  PFN_CardUnsupported pfnCardGetChallengeEx;
  // This group is written only when the agreed version is at least 6; in an older block these
  // members stay as the caller left them.
  PFN_CardAuthenticateEx pfnCardAuthenticateEx;
  PFN_CardChangeAuthenticatorEx pfnCardChangeAuthenticatorEx;
  PFN_CardDeauthenticateEx pfnCardDeauthenticateEx;
  PFN_CardGetContainerProperty pfnCardGetContainerProperty;
  PFN_CardUnsupported pfnCardSetContainerProperty;
  PFN_CardGetProperty pfnCardGetProperty;
  PFN_CardSetProperty pfnCardSetProperty;
  // Version 7.
  PFN_OTHER pfnCspUnpadData;
  PFN_CardUnsupported pfnMDImportSessionKey, pfnMDEncryptData, pfnCardImportSessionKey,
      pfnCardGetSharedKeyHandle, pfnCardGetAlgorithmProperty, pfnCardGetKeyProperty, pfnCardSetKeyProperty,
      pfnCardDestroyKey, pfnCardProcessEncryptedData, pfnCardCreateContainerEx;
};

// The type of CardAcquireContext, the entry point reached by its exported name; the others are
// reached through the table it fills.
typedef DWORD (*PFN_CARD_ACQUIRE_CONTEXT)(PCARD_DATA, DWORD);

}  // extern "C"
