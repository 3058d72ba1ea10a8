// The flows that touch a private key: preparing the data, logging in, choosing and signing.
#pragma once
#include <string>

namespace webapi {

// Method kinds of "TQ_Sign".
bool isDialogKind(int kind);     // 1, 3, 58185, 58186
bool isNormalizeKind(int kind);  // 0, 1, 58085, 58185

// Prepares the data to sign into signSession.tbsText and the text the signature panel shows.
int setTBS(bool plainText, int tbsType, int tbsHashAlg, int kind, const std::string& tbs,
           std::string& display);
// Signs with a row of the certificate table; the outcome is in signSession.
void doSign(int row);
// Logs in through the login panel (loginType 1) or with the given PIN (0).
int loginTokenMgr(int loginType, int userType, int slot, const std::string& pin);
int doGUISelectCertificate(const std::string& usage, std::string& certificate);
int doGUISign(const std::string& keyId, const std::string& display);
// Signs the data of an order with the key of the given certificate: silently in a kept session,
// else in the signature panel. The signature is in signSession.signature.
int doRAGUISign(int tbsType, const std::string& usage, int tbsHashAlg, bool normalize, const std::string& tbs,
                const std::string& certificate, int& slot);
// Logs out of every slot unless the session is to be kept (2032).
int logoutToken(int logoutAfter, int result);
// Removes the temporary copy of a file to sign, if one was made.
void removeTbsCopy();

}  // namespace webapi
