// The certificate field exports' work on one certificate handed over by the caller: its common name,
// subject, public key and key identifier, the information and extensions texts, the usage profile
// check and text normalising. Nothing here touches the token; none of it needs apiMutex.
#pragma once
#include <string>

#include "pki/certificate.h"
#include "pki/owned.h"

namespace kmtvxe {

// A certificate as the caller gives it (form 0: the path of a PEM or DER file; any other form:
// certificate text) with the OpenSSL copy to read it through. 0, 1006, 1021, 1120, 1005.
struct CallerCertificate {
  PKI_Certificate cert;
  PKI_X509Ptr copy;
};
int loadCallerCertificate(const char* certificate, int form, CallerCertificate& out);

// The common name of certificate text. 0, 1021, 1120, 1006, 1002.
int commonNameOf(const char* certificate, std::string& cn);
// The public key item (one-line Base64). 0, 1000, 649, 504.
int publicKeyItemOf(const CallerCertificate& c, std::string& item);
// The one-line subject text. 0, 1002.
int subjectTextOf(const CallerCertificate& c, std::string& text);
// The first subject key identifier extension as upper-case hex; empty when there is none.
std::string subjectKeyIdHex(const CallerCertificate& c);
// CertificateInfoText. On a failure text holds the fields built before it. 0, 504, 648, 650, 658, 1002.
int certificateInfoText(const CallerCertificate& c, std::string& text);
// CertificateExtensionsText. 0, 658.
int certificateExtensionsText(const CallerCertificate& c, std::string& text);
// The first item of an extensions text that contains name. 0, 645, 646, 647.
int extensionByName(const char* extensions, const char* name, std::string& item);
// The usage profile check of certificate text. 0, 1006, 1021, 1120, 642, or 576-618 for the first miss.
int checkUsageProfile(const char* certificate, const char* profile);
// The text without its control characters (those of the "C" locale; bytes above 0x7F stay).
std::string withoutControlCharacters(const char* input);

}  // namespace kmtvxe
