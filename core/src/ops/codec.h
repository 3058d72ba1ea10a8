// Base64 text in and out of bytes, the one way every operation takes them.
#pragma once
#include <cstddef>
#include <string>

#include "frame/result_codes.h"
#include "pki/buf.h"

namespace kmtvxe {

// Base64 or PEM text (armour lines and characters outside the alphabet skipped) to bytes. 0; takeFailed
// when the text cannot be taken into a buffer; 1120 when nothing decodes. Each failing step is logged.
int base64ToDer(const char* text, PKI_Buf& der, int takeFailed = kPkiInvalidInput);
// The same for a certificate's bare Base64, put into "CERTIFICATE" armour first (1121 when that fails).
int armouredCertificateToDer(const char* text, PKI_Buf& der);
// Bytes as one line of standard Base64. 0, 504, 1120.
int derToBase64(const unsigned char* bytes, size_t n, std::string& text);
int derToBase64(const PKI_Buf& der, std::string& text);

}  // namespace kmtvxe
