// Certificate issue and re-issue orders: building them from the caller's data, their to-be-signed
// texts, signing them on the token, assembling the signed order, and the readable dump of an order.
#pragma once
#include <string>

struct SubjectFields;

namespace kmtvxe {

// Field i of a subject in the callers' record order: C, CN, O, OU, ST, L, E, givenName,
// serialNumber, surname, title, unstructuredAddress, unstructuredName, DC, IP (i in 0-14).
std::string& subjectEntry(SubjectFields& s, int i);

// An unsigned issue order from the applicant record (34 entries) or a request: tbs gets the Base64 TBS
// text, order the Base64 of the order with its placeholder signature. Frames itself ("genOrderTBS").
int genOrderTBS(const char* const* applicant, const char* csrText, const char* usage, int duration,
                const char* raCert, std::string& tbs, std::string& order);

// The same for a re-issue order; kind 0 revoke, 1 renew, 2 restore, 3 rekey ("genReOrderTBS").
int genReOrderTBS(const char* const* params, int kind, const char* reason, const char* raCert,
                  const char* password, std::string& tbs, std::string& order);

// The codes and texts by which the two kinds of order differ in their exports.
struct OrderKind {
  const char* name;
  const char* tbsDone;
  const char* done;
  bool reissue;
  int badOrder, badSignature, setSignFailed, raCertTake, verifyFailed, saveFailed;
};
extern const OrderKind kIssueOrder;
extern const OrderKind kReissueOrder;

// The order's TBS signed with the key of the RA certificate on the current slot's token, under the
// current settings (spent afterwards), with the PIN of the current login.
int signOrderTbs(int slot, const char* raCert, const std::string& tbs, std::string& signatureText);

// Adds the signature and the RA certificate to the unsigned order and serialises it as Base64.
int assembleOrder(const OrderKind& kind, const std::string& orderText, const std::string& signatureText,
                  const char* raCert, std::string& signedText);

// Appends the readable dump of a Base64 issue order to info. 0, 620, 1120, 678.
int getOrderInfo(const char* orderText, std::string& info);

}  // namespace kmtvxe
