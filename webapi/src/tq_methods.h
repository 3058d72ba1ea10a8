// Handlers of the web methods, by Part of the program they belong to.
#pragma once
#include <string>

#include "tq_webmthod.h"

namespace webapi {

// Set-up.
void initVXEMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
// Accepts an empty prefix or the program's own folder and answers kFileAccess for another one,
// before the export is looked up.
void initENGMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
// Reloads the core library before its own parameters are read, so a request with bad parameters
// has still caused a reload.
void setCryptokiMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
// Loads the core library again and runs initVXE: the code and the message to report.
std::string reloadCoreLibrary(int& code);

// Signing.
void setSignMechMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
// Leaves the chosen certificate in the shared sign session, which the reply reads, and clears it
// there on failure.
void selectCertificateMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
// Depending on the kind of action and the token's state, the signature comes from the panel or
// from a silent match of the key ID.
void signMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);

// Tokens, listings, certificate fields, objects, digests and encryption, requests and orders.
void initializeTokenMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void initializeUserPINMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void loginMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void logoutMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void checkTokenMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void getSlotCountMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void getSlotInfoMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void getTokenCertsInfoMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void getPubKeysMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void getCertByIdMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void getPublicObjectMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void checkCertUsageMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void genRandomMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void getRandomMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void genHashMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void genHashByTokenMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void getCertInfoMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void getCNMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void injectCertMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void getKeyPairsMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void getKeysIDMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void genCSRMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
// Shares its body with genCertReReqMethod; this order also goes through checkOrder before success
// is reported.
void genCertIssueReqMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
// Differs from the issue order in its parameter names, its 15 records and the password it carries.
void genCertReReqMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void getTokenPubkeysMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void changePINMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void getInfoCertificateMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
// Keeps the shared state of earlier requests, and replies before the logout step.
void importMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
// Needs type, key ID and handle together in the request, even if one of them is empty or zero.
void deleteObjectMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
// Replies with handle 0 whenever the code is not 0.
void genSymmetricKeyMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void getSecKeyHandleMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
// Resets the shared state first, then logs in through the parameter block; both handles are 0 on
// failure.
void genKeyPairMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void setCryptMechMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void doCryptMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void getTokenSessionInfoMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void getCertsMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);

}  // namespace webapi
