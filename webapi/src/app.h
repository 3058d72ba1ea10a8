// Process-wide state of the web API program: edition, configuration, core library, request origin.
#pragma once
#include <string>
#include <vector>

#include "tq_httpd.h"
#include "webapi/config.h"
#include "webapi/corelib.h"
#include "webapi/origin.h"

namespace webapi {

// One row of the token walk: a certificate, a key without certificate, or a token.
struct CertificateEntry {
  std::string certificate;
  std::string publicKey;
  std::string keyId;
  std::string tokenText;    // "<n>)<label>::<serial>"
  std::string displayText;  // "<i>)<common name or key ID>-<label>::<serial>"; empty for token rows
  std::string pin;          // typed for this row's token; wiped after use
  int slotId = -1;
};

inline constexpr int kMaxEntries = 1024;

// The program's one signing state.
struct SignSession {
  int signMechanism = -1, signHashAlg = -1, signFormat = -1;
  int resultCode = 0;
  int dialogClosed = 0;
  int signerSlot = -1;
  int loginEntry = -1;
  bool resetSignMech = true;
  std::string signerCertificate, signature, loginPin, usage, statusMessage;
  int tbsType = -1, tbsHashAlg = -1;
  bool normalizeTbs = false;
  std::string tbsText;  // the data to sign, or the path of the temporary copy of a file
  bool tbsIsTempFile = false;
  int loginUserType = 1;
  int loggedSlot = -1;
  int loggedUserType = 1;  // the user type of that login
};

struct App {
  std::string programPath, programFolder;
  Edition edition;
  WebApiConfig config;
  ConfigFile configFile;
  CoreLibrary core;
  std::string allowedOrigins;  // configured origins plus the program's own
  OriginSettings originSettings;
  std::string dialogLanguage = "fa";
  // Token walk and signing state.
  std::vector<CertificateEntry> entries = std::vector<CertificateEntry>(kMaxEntries);
  int entryCount = 0, tokenCount = 0;
  std::string tokenFilterParams[10];
  SignSession signSession;
  // Crypt type, format and mechanism of the last "TQ_SetCryptMech": they size "TQ_DoCrypt"'s buffers.
  struct {
    int type = 0, format = 0, mechanism = 0;
  } lastCryptMech;
  // Of the request being answered.
  std::string replyOrigin = "*";
  std::string bridge;  // the bridge page for bridgeSenders
  std::string bridgeSenders;
  bool bridgeBuilt = false;
  // Rows below this may hold what a walk wrote; rows from it on are as the table was made.
  int rowsWritten = 0;
};

App& app();

// Overwrites a secret before it is dropped.
void wipe(std::string& secret);

}  // namespace webapi

// The request handler of both listeners.
void webRequestHandler(hs_conn* nc, int ev, void* evData);
