#include "ops/request.h"

#include <cstring>
#include <vector>

#include "frame/call.h"
#include "frame/log.h"
#include "frame/result_codes.h"
#include "ops/codec.h"
#include "ops/objects.h"
#include "ops/order.h"
#include "ops/sign.h"
#include "ops/sign_settings.h"
#include "ops/slots.h"
#include "ops/templates.h"
#include "pki/csr.h"
#include "pki/rsa.h"
#include "pki/subject.h"

namespace kmtvxe {
namespace {

constexpr int kSubjectEntries = 16;
constexpr int kAltNameLists = 6;
// Each expanded alternative-name list, with its terminator, fits this work area.
constexpr size_t kAltNameRoom = 4096;

const char* const kAltPrefixes[kAltNameLists] = {"DNS:",
                                                 "IP:",
                                                 "email:",
                                                 "URI:",
                                                 "otherName:1.3.6.1.4.1.311.20.2.3;UTF8:",
                                                 "otherName:1.3.6.1.4.1.311.25.1;UTF8:"};

bool hasLineBreak(const char* text) { return text && std::strpbrk(text, "\r\n") != nullptr; }

// The subjectAltName value; false when a list breaks a line or outgrows its work area.
bool altNameText(const char* const* lists, std::string& out) {
  out.clear();
  if (!lists) return true;
  int used = 0;
  for (int i = 0; i < kAltNameLists; ++i) {
    const char* list = lists[i];
    if (!list || !*list) continue;
    // A line break would start a further configuration line of the caller's choosing.
    if (hasLineBreak(list)) return false;
    std::string expanded;
    for (const char* p = list; *p; ++p) {
      if (*p == ',') {
        expanded += ',';
        expanded += kAltPrefixes[i];
      } else {
        expanded += *p;
      }
    }
    if (expanded.size() + 1 > kAltNameRoom) return false;
    if (used > 0) out += ',';
    out += kAltPrefixes[i];
    out += expanded;
    ++used;
  }
  return true;
}

// A PKI step's failure: its tag and code in the log, the request code reported.
int pkiFailure(const char* tag, int e, int code) {
  logErrorCode(tag, e);
  return code;
}

// Subject, extensions, version, signature algorithm and challenge password.
int describeRequest(const CsrRequest& r, PKI_CSR& csr, std::string& commonName) {
  SubjectFields fields;
  for (int i = 0; i < kSubjectEntries - 1; ++i)
    if (r.subject[i]) subjectEntry(fields, i) = r.subject[i];
  const std::string challenge = r.subject[kSubjectEntries - 1] ? r.subject[kSubjectEntries - 1] : "";
  commonName = fields.commonName;
  int e = csr.setSubj(fields);
  if (e != 0) return pkiFailure("PKI_CSR.setSubj", e, kPkiCsrSubject);

  std::string altText;
  if (!altNameText(r.altNames, altText) || hasLineBreak(r.keyUsage) || hasLineBreak(r.extendedKeyUsage))
    return kPkiCsrExtensions;
  std::string extensions;
  if (!altText.empty()) extensions += "subjectAltName=" + altText + "\n";
  if (*r.keyUsage) extensions += std::string("keyUsage=") + r.keyUsage + "\n";
  if (*r.extendedKeyUsage) extensions += std::string("extendedKeyUsage=") + r.extendedKeyUsage;
  if (!extensions.empty() && (e = csr.setExtensions(extensions.c_str())) != 0)
    return pkiFailure("PKI_CSR.setExtensions", e, kPkiCsrExtensions);
  if ((e = csr.setVer("0")) != 0) return pkiFailure("PKI_CSR.setVer", e, kPkiCsrVersion);
  if ((e = csr.setSignAlg(PKI_SIG_SHA1_RSA)) != 0) return pkiFailure("PKI_CSR.setSignAlg", e, kPkiCsrVersion);
  if (!challenge.empty() && (e = csr.setAttribute("challengePassword", challenge.c_str())) != 0)
    return pkiFailure("PKI_CSR.setAttribute", e, kPkiCsrChallenge);
  return kOk;
}

// A new key pair generated on the token, or the existing pair of the key ID.
int keyPairFor(const CsrRequest& r, CK_SESSION_HANDLE session, const std::string& commonName,
               KeyPairTemplates& t, CK_OBJECT_HANDLE& pubKey, CK_OBJECT_HANDLE& privKey) {
  if (!*r.keyId) {
    if (r.keyBits != 512 && r.keyBits != 1024 && r.keyBits != 2048 && r.keyBits != 4096) return kBadKeySize;
    buildKeyPairTemplates(t, commonName.c_str(), static_cast<CK_ULONG>(r.keyBits));
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    t.set(false, templateIndex(t.priv, CKA_SENSITIVE), CKA_SENSITIVE, r.extractable ? &no : &yes, 1);
    t.set(false, templateIndex(t.priv, CKA_EXTRACTABLE), CKA_EXTRACTABLE, r.extractable ? &yes : &no, 1);
    CK_MECHANISM mech{r.x931 ? static_cast<CK_MECHANISM_TYPE>(CKM_RSA_X9_31_KEY_PAIR_GEN)
                             : static_cast<CK_MECHANISM_TYPE>(CKM_RSA_PKCS_KEY_PAIR_GEN),
                      nullptr, 0};
    CK_OBJECT_HANDLE unused = 0;
    return generateKeyOnToken(session, mech, true, t.pub, KeyPairTemplates::kCount, t.priv,
                              KeyPairTemplates::kCount, nullptr, 0, pubKey, privKey, unused);
  }
  // The templates serve an existing pair only as the carriers of its new CKA_ID.
  buildKeyPairTemplates(t, commonName.c_str(), 128);
  PKI_Buf id;
  int e = id.initHex(r.keyId);
  if (e != 0) return pkiFailure("PKI_Buf.initHex", e, kPkiInvalidInput);
  int rc = findObjectById(kPrivateKey, id, session, privKey);
  if (rc != kOk) return rc;
  return findObjectById(kPublicKey, id, session, pubKey);
}

// The public key as the token holds it (its own exponent, not always 65537) into the request.
int setRequestKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE pubKey, PKI_CSR& csr, PKI_RSAParts& parts,
                  int& keyLen) {
  int rc = readRsaPublicParts(session, pubKey, parts);
  if (rc == kAttributeInvalid) return kCsrPublicKeyFailed;
  if (rc != kOk) return rc;
  PKI_RSAAgent agent;
  int e = agent.load(&parts);
  if (e != 0) return pkiFailure("PKI_RSAAgent.load", e, kCsrPublicKeyFailed);
  if ((e = csr.setPubKey(&agent)) != 0) return pkiFailure("PKI_CSR.setPubKey", e, kCsrPublicKeyFailed);
  if ((e = agent.getKeyLen(&keyLen)) != 0)
    return pkiFailure("PKI_RSAAgent.getKeyLen", e, kCsrPublicKeyFailed);
  return kOk;
}

// The token's signature over the SHA-1 DigestInfo of the request's to-be-signed part (SHA-1 matching
// the signature algorithm named in the request), exactly as long as the modulus.
int signRequest(PKI_CSR& csr, bool resetSignMech, CK_OBJECT_HANDLE privKey, int keyLen, PKI_Buf& signature) {
  PKI_Buf tbs, digestInfo;
  int e = csr.createTBS(tbs);
  if (e != 0) return pkiFailure("PKI_CSR.createTBS", e, kCsrFailed);
  if ((e = PKI_Hash::hash(&tbs, &digestInfo, PKI_SIG_SHA1_RSA)) != 0)
    return pkiFailure("PKI_Hash.hash", e, kCsrFailed);
  if ((e = PKI_Hash::createTBS(&digestInfo, PKI_SIG_SHA1_RSA)) != 0)
    return pkiFailure("PKI_Hash.createTBS", e, kCsrFailed);
  std::string signatureText;
  int rc = inSignByHandle(resetSignMech, privKey, digestInfo, signatureText);
  if (rc != kOk) return rc;
  rc = base64ToDer(signatureText.c_str(), signature);
  if (rc != kOk) return rc;
  if (signature.len != keyLen) return kBadSignatureLength;
  return kOk;
}

// Both keys get the request's key identifier as their CKA_ID.
int setKeyIds(const PKI_RSAParts& parts, KeyPairTemplates& t, CK_OBJECT_HANDLE pubKey,
              CK_OBJECT_HANDLE privKey) {
  PKI_Buf keyIdent;
  int rc = keyIdFromRsaParts(keyIdent, parts);
  if (rc != kOk) return rc;
  t.set(true, 0, CKA_ID, keyIdent.start, static_cast<size_t>(keyIdent.len));
  rc = setObjectAttribute(pubKey, t.pub[0]);
  if (rc != kOk) return rc;
  t.set(false, 0, CKA_ID, keyIdent.start, static_cast<size_t>(keyIdent.len));
  return setObjectAttribute(privKey, t.priv[0]);
}

// The signed request, checked against its own key, as Base64 and as PEM.
int finishRequest(PKI_CSR& csr, const PKI_Buf& signature, size_t room, std::string& base64,
                  std::string& pem) {
  int e = csr.setSign(&signature);
  if (e != 0) return pkiFailure("PKI_CSR.setSign", e, kPkiCsrSetSign);
  PKI_Buf der, pemBuf;
  if ((e = csr.writeToBuffer(&der, 0)) != 0) return pkiFailure("PKI_CSR.writeToBuffer", e, kPkiCsrSave);
  // The token's word is not taken for it: a request whose signature does not verify under its own
  // key would be refused by every authority.
  PKI_CSR written;
  if ((e = written.loadFromBuffer(der.start, der.len)) != 0 || (e = written.verifySelf()) != 0)
    return pkiFailure("PKI_CSR.verifySelf", e, kCsrFailed);
  std::string b64;
  int rc = derToBase64(der, b64);
  if (rc != kOk) return rc;
  if ((e = csr.writeToBuffer(&pemBuf, 1)) != 0) return pkiFailure("PKI_CSR.writeToBuffer", e, kPkiCsrSave);
  const std::string pemText = pemBuf.str();
  // The PEM output gets no terminator: the caller's zeroed room must keep one after it.
  if (b64.size() + 1 > room || pemText.size() + 1 > room) return kBufferTooSmall;
  base64 = b64;
  pem = pemText;
  return kOk;
}

int buildRequest(const CsrRequest& r, size_t room, std::string& base64, std::string& pem) {
  if (!libraryStarted()) return kNotStarted;
  CK_SESSION_HANDLE session = 0;
  if (!currentLoginSession(session)) return kNotLoggedIn;
  if (!signMechSettings().isSet) return kSignMechNotSet;
  if (!r.subject) return kNullOutput;
  if (!r.outputsGiven) return kNullOutput;
  PKI_CSR csr;
  std::string commonName;
  int rc = describeRequest(r, csr, commonName);
  if (rc != kOk) return rc;
  KeyPairTemplates t;
  CK_OBJECT_HANDLE pubKey = 0, privKey = 0;
  rc = keyPairFor(r, session, commonName, t, pubKey, privKey);
  if (rc != kOk) return rc;
  PKI_RSAParts parts;
  int keyLen = 0;
  rc = setRequestKey(session, pubKey, csr, parts, keyLen);
  if (rc != kOk) return rc;
  PKI_Buf signature;
  rc = signRequest(csr, r.resetSignMech != 0, privKey, keyLen, signature);
  if (rc != kOk) return rc;
  rc = setKeyIds(parts, t, pubKey, privKey);
  if (rc != kOk) return rc;
  return finishRequest(csr, signature, room, base64, pem);
}

}  // namespace

int inGenCSR(const CsrRequest& request, size_t room, std::string& base64, std::string& pem) {
  OpCall call("inGenCSR", __LINE__);  // held throughout; the signing step takes it again on this thread
  CsrRequest r = request;
  if (!r.keyId) r.keyId = "";
  if (!r.keyUsage) r.keyUsage = "";
  if (!r.extendedKeyUsage) r.extendedKeyUsage = "";
  int rc = buildRequest(r, room, base64, pem);
  if (rc != kOk) KX_FAIL(call, rc);
  KX_SUCCEED(call, "genCSR has been run successfully.");
}

}  // namespace kmtvxe
