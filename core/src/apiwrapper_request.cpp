// The PKCS#10 request builder: the key pair lives on the token, which also signs the request.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "apiwrapper.h"
#include "apiwrapper_certs.h"
#include "apiwrapper_request.h"
#include "apiwrapper_sign.h"
#include "configlog.h"
#include "frame.h"
#include "pki/csr.h"
#include "pki/rsa.h"
#include "pki/subject.h"
#include "resultcodes.h"
#include "state.h"

namespace kmtvxe {

namespace {

// Entries 0 to 14 are the subject fields in the order of subjectEntry; the last, 15, is the
// challenge password. The caller's array must hold all 16 pointers, though each may be null.
constexpr int kSubjectEntries = 16;
constexpr int kAltNameLists = 6;
// Each expanded alternative-name list, with its terminator, fits this work area.
constexpr size_t kAltNameRoom = 4096;

// The position in this table is the position in the caller's array, in the same order as the list
// constants used for issue orders. The prefixes follow OpenSSL's configuration syntax, which
// writes "IP:" where its printed form, read back in fromRequest, has "IP Address:".
const char* const kAltPrefixes[kAltNameLists] = {"DNS:",
                                                 "IP:",
                                                 "email:",
                                                 "URI:",
                                                 "otherName:1.3.6.1.4.1.311.20.2.3;UTF8:",
                                                 "otherName:1.3.6.1.4.1.311.25.1;UTF8:"};

bool hasLineBreak(const char* text) { return text && std::strpbrk(text, "\r\n") != nullptr; }

// The subjectAltName value; false when a list breaks a line or outgrows its work area.
bool altNameText(const char* const* lists, std::string& out) {
  // Null or empty lists are skipped, and no lists at all gives an empty text and true. With "a,b"
  // as the first list and "c" as the third, the result is "DNS:a,DNS:b,email:c".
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
        // Each comma starts a new name, which needs the prefix repeated. A name can therefore not
        // contain a comma itself.
        expanded += ',';
        expanded += kAltPrefixes[i];
      } else {
        expanded += *p;
      }
    }
    // One byte is kept for the terminator, so 4095 characters still fit. Repeated prefixes count
    // towards this; the first one, added below, does not.
    if (expanded.size() + 1 > kAltNameRoom) return false;
    // used counts the lists written so far, not the index, so skipped lists leave no stray comma.
    if (used > 0) out += ',';
    out += kAltPrefixes[i];
    out += expanded;
    ++used;
  }
  return true;
}

int setVersionAndSignAlg(PKI_CSR* csr) {
  if (!csr) return kNullOutput;
  // PKCS#10 numbers its only version 0. The algorithm set next has to agree with the hash used in
  // inGenCSR, or the finished request would not verify.
  int e = csr->setVer("0");
  if (e != 0) {
    logErrorCode("PKI_CSR.setVer", e);
    return e;
  }
  e = csr->setSignAlg(PKI_SIG_SHA1_RSA);
  if (e != 0) {
    logErrorCode("PKI_CSR.setSignAlg", e);
    return e;
  }
  return 0;
}

int addChallengePassword(PKI_CSR* csr, const char* text) {
  if (!csr || !text) return kNullOutput;
  int e = csr->setAttribute("challengePassword", text);
  if (e != 0) {
    logErrorCode("PKI_CSR.setAttribute", e);
    return e;
  }
  return 0;
}

}  // namespace

// The request's content is completed first, then the key pair is generated or looked up, the token
// signs, both key objects get their identifier, and the result is verified and copied out. Both
// output buffers need kRoomCsrText bytes and are written only at the very end. status may be null.
void inGenCSR(const char* keyId, const char* const* subject, const char* const* altNames, int keyBits,
              int x931, int extractable, int resetSignMech, const char* keyUsage,
              const char* extendedKeyUsage, char* csrBase64, char* csrPem, int* status) {
  const char* kName = "inGenCSR";
  ApiLock lock;  // held throughout; the signing step takes it again on this thread
  logOperation("kmtvxe_ls inGenCSR", "", "", __LINE__);
  // The lambda returns nothing, so "return fail(...)" is valid in this void function. The line is
  // passed in so that the log names the place of the failure.
  auto fail = [&](int code, int line) {
    logOperationResult(kName, code, line);
    if (status) *status = code;
  };
  try {
    if (!libraryStarted()) return fail(kNotStarted, __LINE__);
    CK_SESSION_HANDLE session = 0;
    if (!currentLoginSession(session)) return fail(kNotLoggedIn, __LINE__);
    // Checked before any key work, so that a missing signing mechanism does not cost a key
    // generation first.
    if (!signMechSettings().isSet) return fail(514, __LINE__);
    if (!subject) return fail(kNullOutput, __LINE__);
    if (!csrBase64 || !csrPem) return fail(kNullOutput, __LINE__);
    // From here on an empty text stands for "not given", and the tests below may look at the first
    // character directly.
    if (!keyId) keyId = "";
    if (!keyUsage) keyUsage = "";
    if (!extendedKeyUsage) extendedKeyUsage = "";

    SubjectFields fields;
    for (int i = 0; i < kSubjectEntries - 1; ++i)
      if (subject[i]) subjectEntry(fields, i) = subject[i];
    const std::string challenge = subject[kSubjectEntries - 1] ? subject[kSubjectEntries - 1] : "";

    PKI_CSR csr;
    int e = csr.setSubj(fields);
    if (e != 0) {
      logErrorCode("PKI_CSR.setSubj", e);
      return fail(1080, __LINE__);
    }

    std::string altText;
    // Each extension becomes one line of configuration text, so a line break in either usage text
    // would add a setting of its own. altNameText makes the same test for the names.
    if (!altNameText(altNames, altText) || hasLineBreak(keyUsage) || hasLineBreak(extendedKeyUsage))
      return fail(1081, __LINE__);
    std::string extensions;
    if (!altText.empty()) extensions += "subjectAltName=" + altText + "\n";
    if (*keyUsage) extensions += std::string("keyUsage=") + keyUsage + "\n";
    if (*extendedKeyUsage) extensions += std::string("extendedKeyUsage=") + extendedKeyUsage;
    if (!extensions.empty()) {
      e = csr.setExtensions(extensions.c_str());
      if (e != 0) {
        logErrorCode("PKI_CSR.setExtensions", e);
        return fail(1081, __LINE__);
      }
    }
    if (setVersionAndSignAlg(&csr) != 0) return fail(1082, __LINE__);
    if (!challenge.empty() && addChallengePassword(&csr, challenge.c_str()) != 0) return fail(1083, __LINE__);

    KeyPairTemplates t;
    CK_OBJECT_HANDLE pubKey = 0, privKey = 0;
    // An empty keyId means a new pair is generated; otherwise both halves of an existing pair are
    // looked up on the token.
    if (!*keyId) {
      if (keyBits != 512 && keyBits != 1024 && keyBits != 2048 && keyBits != 4096) return fail(536, __LINE__);
      buildKeyPairTemplates(t, fields.commonName.c_str(), static_cast<CK_ULONG>(keyBits));
      const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
      // The two attributes are always set as opposites: a nonzero extractable gives CKA_SENSITIVE
      // false and CKA_EXTRACTABLE true.
      t.set(false, templateIndex(t.priv, CKA_SENSITIVE), CKA_SENSITIVE, extractable ? &no : &yes, 1);
      t.set(false, templateIndex(t.priv, CKA_EXTRACTABLE), CKA_EXTRACTABLE, extractable ? &yes : &no, 1);
      CK_MECHANISM mech{x931 ? static_cast<CK_MECHANISM_TYPE>(CKM_RSA_X9_31_KEY_PAIR_GEN)
                             : static_cast<CK_MECHANISM_TYPE>(CKM_RSA_PKCS_KEY_PAIR_GEN),
                        nullptr, 0};
      CK_OBJECT_HANDLE unused = 0;
      int rc = generateKeyOnToken(session, mech, true, t.pub, KeyPairTemplates::kCount, t.priv,
                                  KeyPairTemplates::kCount, nullptr, 0, pubKey, privKey, unused);
      if (rc != 0) return fail(rc, __LINE__);
    } else {
      // No key is generated in this branch, so the size 128 creates nothing. The templates are
      // needed later for their CKA_ID entries.
      buildKeyPairTemplates(t, fields.commonName.c_str(), 128);
      PKI_Buf id;
      e = id.initHex(keyId);
      if (e != 0) {
        logErrorCode("PKI_Buf.initHex", e);
        return fail(1021, __LINE__);
      }
      // Both objects must exist under the identifier: the private key signs, and the public one
      // supplies modulus and exponent.
      int rc = findObjectById(kPrivateKey, id, session, privKey);
      if (rc != 0) return fail(rc, __LINE__);
      rc = findObjectById(kPublicKey, id, session, pubKey);
      if (rc != 0) return fail(rc, __LINE__);
    }

    // Modulus and exponent as the token holds them: a pair made elsewhere need not use 65537.
    PKI_RSAParts parts;
    int rc = readRsaPublicParts(session, pubKey, parts);
    if (rc == kAttributeInvalid) return fail(537, __LINE__);
    if (rc != 0) return fail(rc, __LINE__);

    PKI_RSAAgent agent;
    int keyLen = 0;
    if ((e = agent.load(&parts)) != 0) {
      logErrorCode("PKI_RSAAgent.load", e);
      return fail(537, __LINE__);
    }
    if ((e = csr.setPubKey(&agent)) != 0) {
      logErrorCode("PKI_CSR.setPubKey", e);
      return fail(537, __LINE__);
    }
    // Kept for comparison with the byte length of the signature further down.
    if ((e = agent.getKeyLen(&keyLen)) != 0) {
      logErrorCode("PKI_RSAAgent.getKeyLen", e);
      return fail(537, __LINE__);
    }

    // Always SHA-1, matching the signature algorithm named in the request.
    PKI_Buf tbs, digestInfo;
    // Subject, extensions, attributes and public key must all be in place by now; a change to any
    // of them after this point would invalidate the signature.
    if ((e = csr.createTBS(tbs)) != 0) {
      logErrorCode("PKI_CSR.createTBS", e);
      return fail(538, __LINE__);
    }
    if ((e = PKI_Hash::hash(&tbs, &digestInfo, PKI_SIG_SHA1_RSA)) != 0) {
      logErrorCode("PKI_Hash.hash", e);
      return fail(538, __LINE__);
    }
    // This works on the buffer that holds the hash and replaces its content; the result, not the
    // bare hash, is what the token signs.
    if ((e = PKI_Hash::createTBS(&digestInfo, PKI_SIG_SHA1_RSA)) != 0) {
      logErrorCode("PKI_Hash.createTBS", e);
      return fail(538, __LINE__);
    }

    std::string signatureText;
    rc = 0;
    // The signature comes back as Base64 text and the outcome in rc, so the text has to be decoded
    // before it can go into the request.
    inSignByHandle(resetSignMech != 0, privKey, signatureText, rc, digestInfo);
    if (rc != 0) return fail(rc, __LINE__);
    PKI_Buf sigText, signature;
    if ((e = sigText.init(signatureText)) != 0) {
      logErrorCode("PKI_Buf.init", e);
      return fail(1021, __LINE__);
    }
    if ((e = PKI_Convert::pem2Der(&sigText, &signature)) != 0) {
      logErrorCode("PKI_Convert.pem2Der", e);
      return fail(kPkiBase64, __LINE__);
    }
    // An RSA signature is as long as the modulus, for example 256 bytes with a 2048-bit key, so
    // any other length cannot belong to this key.
    if (signature.len != keyLen) return fail(524, __LINE__);

    PKI_Buf keyIdent;
    // The identifier is derived from the public key and set on both objects so they can be found
    // as a pair. For an existing pair it replaces the keyId that was searched for, so callers must
    // use the new one afterwards if the two differ.
    rc = keyIdFromRsaParts(keyIdent, parts);
    if (rc != 0) return fail(rc, __LINE__);
    // Entry 0 is the CKA_ID slot in both templates. keyIdent has to live until both attributes are
    // set.
    t.set(true, 0, CKA_ID, keyIdent.start, static_cast<size_t>(keyIdent.len));
    rc = setObjectAttribute(pubKey, t.pub[0]);
    if (rc != 0) return fail(rc, __LINE__);
    t.set(false, 0, CKA_ID, keyIdent.start, static_cast<size_t>(keyIdent.len));
    rc = setObjectAttribute(privKey, t.priv[0]);
    if (rc != 0) return fail(rc, __LINE__);

    if ((e = csr.setSign(&signature)) != 0) {
      logErrorCode("PKI_CSR.setSign", e);
      return fail(1084, __LINE__);
    }
    PKI_Buf der, b64, pem;
    if ((e = csr.writeToBuffer(&der, 0)) != 0) {
      logErrorCode("PKI_CSR.writeToBuffer", e);
      return fail(1085, __LINE__);
    }
    // The token's word is not taken for it: a request whose signature does not verify under its own
    // key would be refused by every authority.
    PKI_CSR written;
    // The DER is parsed again, so the check covers the very bytes handed out. verifySelf runs only
    // if loading succeeded, and e keeps the code of whichever step failed.
    if ((e = written.loadFromBuffer(der.start, der.len)) != 0 || (e = written.verifySelf()) != 0) {
      logErrorCode("PKI_CSR.verifySelf", e);
      return fail(538, __LINE__);
    }
    if ((e = PKI_Convert::der2Pem(&der, &b64, false)) != 0) {
      logErrorCode("PKI_Convert.der2Pem", e);
      return fail(kPkiBase64, __LINE__);
    }
    if ((e = csr.writeToBuffer(&pem, 1)) != 0) {
      logErrorCode("PKI_CSR.writeToBuffer", e);
      return fail(1085, __LINE__);
    }
    const std::string b64Text = b64.str(), pemText = pem.str();
    // The PEM output gets no terminator: the caller's zeroed room must keep one after it.
    if (b64Text.size() + 1 > kRoomCsrText || pemText.size() + 1 > kRoomCsrText)
      return fail(kBufferTooSmall, __LINE__);
    // Both sizes were tested before this first copy, so kBufferTooSmall leaves both buffers
    // untouched.
    std::memcpy(csrBase64, b64Text.c_str(), b64Text.size() + 1);
    std::memcpy(csrPem, pemText.data(), pemText.size());
    logOperation(kName, "genCSR has been run successfully.", "0", __LINE__);
    if (status) *status = 0;
  } catch (const std::bad_alloc&) {
    fail(kNoMemory, __LINE__);
  } catch (...) {
    fail(kGeneralError, __LINE__);
  }
}

}  // namespace kmtvxe
