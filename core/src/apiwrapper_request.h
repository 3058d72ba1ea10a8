// Operation layer of certificate requests and orders: the request builder that signs on the token,
// the to-be-signed texts of issue and re-issue orders, and the readable dump of an issue order.
#pragma once
#include <cstddef>
#include <string>

struct SubjectFields;

namespace kmtvxe {

// Rooms of the hosts' buffers, terminator included (the exports take no sizes; 531 beyond).
constexpr size_t kRoomCsrText = 32768;      // genCSR / exGenCSR, each output
constexpr size_t kRoomOrderTbs = 1000000;   // genCertIssueReq / genCertReReq TBS buffer
constexpr size_t kRoomOrderText = 3000000;  // genCertIssueReq / genCertReReq order buffer
constexpr size_t kRoomOrderInfo = 8196;     // checkOrder

// Number of entries read from an applicant record and from a re-issue parameter record.
constexpr int kApplicantEntries = 34;
constexpr int kReOrderEntries = 5;

// Field i of a subject in the callers' record order: C, CN, O, OU, ST, L, E, givenName,
// serialNumber, surname, title, unstructuredAddress, unstructuredName, DC, IP (i in 0-14).
std::string& subjectEntry(SubjectFields& s, int i);

// Builds an unsigned issue order. tbs: the Base64 TBS text; order: the Base64 of the unsigned order
// (the caller adds its terminator). Takes apiMutex for its own start entry and check.
void genOrderTBS(const char* const* applicant, const char* csrText, const char* usage, int duration,
                 const char* raCert, std::string& tbs, std::string& order, int& result);

// The same for a re-issue order; kind 0 revoke, 1 renew, 2 restore, 3 rekey.
void genReOrderTBS(const char* const* params, int kind, const char* reason, const char* raCert,
                   const char* password, std::string& tbs, std::string& order, int& result);

// Appends the readable dump of a Base64 issue order to info. 0, 620, 1120, 678.
int getOrderInfo(const char* orderText, std::string& info);

// The request builder behind genCSR and exGenCSR. Outputs are written only on success (csrBase64
// with its terminator, csrPem without) and only when they fit kRoomCsrText.
void inGenCSR(const char* keyId, const char* const* subject, const char* const* altNames, int keyBits,
              int x931, int extractable, int resetSignMech, const char* keyUsage,
              const char* extendedKeyUsage, char* csrBase64, char* csrPem, int* status);

}  // namespace kmtvxe
