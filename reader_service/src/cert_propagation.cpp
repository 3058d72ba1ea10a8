/*
 * Copies the X.509 certificates of a token into the MY stores of the console user and of the
 * machine, and marks each copy with the key container it belongs to. tokenCertThread opens a
 * session and passes it to installTokenCerts, which lists the certificates, checks that a public
 * key goes with each, builds the container name, fetches the DER value and calls propCert once per
 * store. Outcomes are reported twice: codes go to the trace, sentences for a person go to the
 * callback given at construction. The class methods are const and keep nothing between runs, so a
 * repeated run starts from the token again.
 */
#include "cert_propagation.h"

#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "container_name.h"
#include "plat/process.h"
#include "trace_log.h"

namespace rdrsvc {
namespace {

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void putText(std::string& out, const std::u16string& s) {
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  out.append(2, '\0');
}

// On success `at` stands just past the terminating zero, so calls can be chained over one buffer.
// The bytes 41 00 00 00 give "A" and move `at` from 0 to 4. Bytes that end before a zero unit give
// false, and an odd last byte is not read.
bool getText(const std::string& in, size_t& at, std::u16string& s) {
  s.clear();
  for (; at + 1 < in.size(); at += 2) {
    char16_t c = static_cast<char16_t>(static_cast<unsigned char>(in[at]) |
                                       (static_cast<unsigned char>(in[at + 1]) << 8));
    if (c == 0) {
      at += 2;
      return true;
    }
    s += c;
  }
  return false;
}

bool getU32(const std::string& in, size_t& at, uint32_t& v) {
  // The length is checked before any byte is read, and on false both `at` and `v` stay as they
  // were.
  if (at + 4 > in.size()) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  at += 4;
  return true;
}

// Reads one attribute into a buffer of `room` bytes; its bytes, or nothing with rv set.
std::optional<std::string> readAttribute(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o,
                                         CK_ATTRIBUTE_TYPE type, CK_ULONG room, CK_RV* rv) {
  std::string buf(room, '\0');
  // A value longer than `room` makes the call fail with CKR_BUFFER_TOO_SMALL, so the caller gets
  // nothing rather than a cut value.
  CK_ATTRIBUTE a{type, buf.data(), room};
  *rv = f->C_GetAttributeValue(s, o, &a, 1);
  if (*rv != CKR_OK) return std::nullopt;
  // The call has replaced ulValueLen with the real length, so the string shrinks from `room` to
  // the bytes delivered.
  buf.resize(a.ulValueLen);
  return buf;
}

// The certificate handles of the token, at most kMaxCertificates.
std::vector<CK_OBJECT_HANDLE> findObjects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_ATTRIBUTE* tmpl,
                                          CK_ULONG n, CK_ULONG max, CK_RV* rv) {
  // The template alone decides what is found; getKeyFromX509Cert uses this for public keys too.
  // One call fetches up to `max` handles, and objects beyond that are not reported.
  std::vector<CK_OBJECT_HANDLE> found(max);
  CK_ULONG count = 0;
  *rv = f->C_FindObjectsInit(s, tmpl, n);
  if (*rv != CKR_OK) return {};
  *rv = f->C_FindObjects(s, found.data(), max, &count);
  // Ends the search even when C_FindObjects failed: a session holds one active search at a time,
  // and the next C_FindObjectsInit on it would be refused.
  f->C_FindObjectsFinal(s);
  found.resize(*rv == CKR_OK ? count : 0);
  return found;
}

// Acting for the user of the active console session. Here the current user's store is one per system,
// so acting for the user only needs that user to be there and reachable by this process.
bool impersonateConsoleUser(const std::string& logindFolder, std::string* why) {
  const char* tag = "propCert";
  std::vector<plat::Session> sessions;
  if (!plat::listSessions(sessions, logindFolder)) {
    traceLog(tag, "Cant query user token failed %x", static_cast<unsigned>(errno));
    *why = "the sessions cannot be listed";
    return false;
  }
  // The first active session with a user wins; further active ones are ignored. The pointer refers
  // into `sessions`, which must therefore stay unchanged until the function returns.
  const plat::Session* console = nullptr;
  for (const auto& s : sessions)
    if (s.active && s.uid >= 0 && !console) console = &s;
  if (!console) {
    traceLog(tag, "Cant query user token failed %x", static_cast<unsigned>(ENOENT));
    *why = "no user at the console";
    return false;
  }
  int error = 0;
  if (plat::sessionUser(*console, error) < 0) {
    traceLog(tag, "Cant impoersonate user %x", static_cast<unsigned>(error));
    *why = "the console user cannot be acted for";
    return false;
  }
  return true;
}

std::string hexCode(CK_RV rv) {
  char text[24];
  snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(rv));
  return text;
}

}  // namespace

std::u16string widen(const std::string& text) {
  std::u16string out;
  for (unsigned char c : text) out += static_cast<char16_t>(c);
  return out;
}

// The field order is the stored format, and decodeKeyProvInfo reads in the same order, so both
// must change together. Two empty names take 2 bytes each and the four numbers 16, so the shortest
// result has 20 bytes.
std::string encodeKeyProvInfo(const KeyProvInfo& info) {
  std::string out;
  putText(out, info.containerName);
  putText(out, info.provName);
  putU32(out, info.provType);
  putU32(out, info.flags);
  putU32(out, info.provParamCount);
  putU32(out, info.keySpec);
  return out;
}

std::optional<KeyProvInfo> decodeKeyProvInfo(const std::string& bytes) {
  KeyProvInfo info;
  size_t at = 0;
  // The reads run left to right and stop at the first that fails, each starting where the one
  // before ended. The last test rejects bytes left over after keySpec.
  if (!getText(bytes, at, info.containerName) || !getText(bytes, at, info.provName) ||
      !getU32(bytes, at, info.provType) || !getU32(bytes, at, info.flags) ||
      !getU32(bytes, at, info.provParamCount) || !getU32(bytes, at, info.keySpec) || at != bytes.size())
    return std::nullopt;
  return info;
}

void CertPropagation::tokenCertThread(CK_SLOT_ID slot) const {
  const char* tag = "seedWardne thread";
  traceLog(tag, "Trying to enumerate certs and insert them to store");
  if (slot > kMaxCertSlot) {
    traceLog(tag, "Slot is invalid %d", static_cast<int>(slot));
    return;
  }
  CK_SESSION_HANDLE session = 0;
  CK_RV rv = f_->C_OpenSession(slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  if (rv != CKR_OK) {
    traceLog(tag, "Openning session failed with %lx", rv);
    return;
  }
  // The result is not needed here, as installTokenCerts reports its own failures; the session is
  // closed whatever it returns.
  installTokenCerts(session);
  f_->C_CloseSession(session);
}

// Certificate and key are matched by CKA_ID alone. When several public keys share the ID, the
// first one found is returned; an ID that cannot be read, or that exceeds kAttributeBuffer, gives
// -1.
long CertPropagation::getKeyFromX509Cert(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE cert) const {
  CK_RV rv;
  auto id = readAttribute(f_, session, cert, CKA_ID, kAttributeBuffer, &rv);
  if (!id) return -1;
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id->data(), id->size()}};
  auto keys = findObjects(f_, session, tmpl, 2, kMaxCertificates, &rv);
  if (rv != CKR_OK || keys.empty()) {
    traceLog("getKeyFromX509Cert", "finding pub key, rv: %lx, objcount: %u ", rv,
             static_cast<unsigned>(keys.size()));
    return -1;
  }
  return static_cast<long>(keys.front());
}

void CertPropagation::tell(const std::string& line) const {
  if (tell_) tell_(line);
}

std::string CertPropagation::labelOf(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE cert) const {
  CK_RV rv;
  auto label = readAttribute(f_, session, cert, CKA_LABEL, kAttributeBuffer, &rv);
  if (!label) return "(label unreadable)";
  std::string text;
  // Control bytes and DEL become '?', so a label cannot break the one-line message: A, newline, B
  // is shown as "A?B". Bytes from 0x80 up pass unchanged, which keeps UTF-8 labels readable.
  for (unsigned char c : *label) text += c >= 0x20 && c != 0x7F ? static_cast<char>(c) : '?';
  return "\"" + text + "\"";
}

// Some failures skip one certificate and others end the run with a code. kInstallOk says that the
// loop reached its end, not that every certificate was copied; the lines given to tell() carry
// that detail.
int CertPropagation::installTokenCerts(CK_SESSION_HANDLE session) const {
  const char* tag = "installTokenCerts";
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_CERTIFICATE_TYPE, &type, sizeof type}};
  CK_RV rv;
  auto certs = findObjects(f_, session, tmpl, 2, kMaxCertificates, &rv);
  traceLog(tag, "%d certs found on the token", static_cast<int>(certs.size()));

  for (CK_OBJECT_HANDLE cert : certs) {
    if (getKeyFromX509Cert(session, cert) < 0) {
      traceLog("getPublicKeyFromX509Cert", "no public key for the certificate");
      tell("certificate " + labelOf(session, cert) + " skipped: the token holds no public key with its ID");
      continue;
    }
    auto id = readAttribute(f_, session, cert, CKA_ID, kAttributeBuffer, &rv);
    std::optional<std::string> label;
    // The label is read only after the ID was, so rv still belongs to the read that failed.
    // labelOf below keeps its own rv and does not disturb it.
    if (id) label = readAttribute(f_, session, cert, CKA_LABEL, kAttributeBuffer, &rv);
    if (!id || !label) {
      traceLog(tag, "GetKeyAttribs failed rv: %d", static_cast<int>(rv));
      tell("certificate " + labelOf(session, cert) + " skipped, and with it the token's others: its ID or " +
           "label cannot be read (" + hexCode(rv) + ")");
      return kInstallAttributeFailed;
    }
    std::string name = keyContainerName(*label, *id);

    // With a null pValue the first call returns only the length, and the second fills a buffer of
    // that size. The fixed buffer of readAttribute holds 200 bytes, too few for a usual
    // certificate.
    CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
    rv = f_->C_GetAttributeValue(session, cert, &value, 1);
    std::string der;
    if (rv == CKR_OK) {
      try {
        der.resize(value.ulValueLen);
      } catch (const std::bad_alloc&) {
        traceLog("getX509Value", " Can not allocate memory");
        tell("certificate " + labelOf(session, cert) +
             " skipped, and with it the token's others: no memory " + "for its value");
        return kInstallNoMemory;
      }
      value.pValue = der.data();
      rv = f_->C_GetAttributeValue(session, cert, &value, 1);
    }
    // Catches a failure of either call, since the second one runs only after the first succeeded.
    if (rv != CKR_OK) {
      traceLog("getX509Value", " Failed to get x509 val due to %lx", rv);
      tell("certificate " + labelOf(session, cert) + " skipped: its value cannot be read (" + hexCode(rv) +
           ")");
      continue;
    }

    traceLog(tag, " Pkcs containerName to be added: %s", name.c_str());
    traceLog("propCert", "Pkcs containerName to be added: %s", name.c_str());
    std::string userWhy, machineWhy;
    // The stores are tried independently: with nobody at the console the first call fails and the
    // machine still gets its copy. Each has its own reason text, so the message below can name the
    // one that failed.
    const bool user = propCert(name, der, plat::StoreLocation::CurrentUser, &userWhy);
    if (!user)
      traceLog(tag, "Installing certificate failed (CERT_SYSTEM_STORE_CURRENT_USER): %s", name.c_str());
    const bool machine = propCert(name, der, plat::StoreLocation::LocalMachine, &machineWhy);
    if (!machine)
      traceLog(tag, "Installing certificate failed (CERT_SYSTEM_STORE_LOCAL_MACHINE): %s", name.c_str());
    const std::string what = "certificate " + labelOf(session, cert), container = " (container " + name + ")";
    if (user && machine)
      tell(what + " copied to the MY stores of the console user and of the machine" + container);
    else if (machine)
      tell(what + " copied to the MY store of the machine only" + container +
           "; the console user's: " + userWhy);
    else if (user)
      tell(what + " copied to the MY store of the console user only" + container +
           "; the machine's: " + machineWhy);
    else
      tell(what + " not copied" + container + ": the console user's store: " + userWhy +
           "; the machine's: " + machineWhy);
  }
  return kInstallOk;
}

bool CertPropagation::propCert(const std::string& containerName, const std::string& der,
                               plat::StoreLocation location, std::string* why) const {
  const char* tag = "propCert";
  std::string ignored;
  // A caller without interest in the reason gets a local string instead, so the failure paths can
  // write through `why` unchecked.
  if (!why) why = &ignored;
  // Only the user's store depends on somebody being at the console; the machine's store goes
  // straight to the open.
  if (location == plat::StoreLocation::CurrentUser && !impersonateConsoleUser(logindFolder_, why))
    return false;
  plat::CertStore store;
  if (int rc = store.open(location, "MY")) {
    traceLog(tag, "CertOpenStore cant be opened %d", rc);
    *why = "the store cannot be opened (" + std::to_string(rc) + ")";
    return false;
  }
  // d2i_X509 advances the pointer it is given, hence the copy `p`. The decoded object serves only
  // to reject bytes that are no certificate; the store receives the original DER.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                   X509_free);
  if (!cert) {
    traceLog(tag, "Cant create cert context %d", EINVAL);
    *why = "the certificate cannot be decoded";
    return false;
  }
  // flags and provParamCount keep their default of 0.
  KeyProvInfo info;
  info.containerName = widen(containerName);
  info.provName = widen(kSmartCardProvider);
  info.provType = kProvRsaFull;
  info.keySpec = kAtKeyExchange;
  if (int rc = store.addCertificate(der)) {
    traceLog(tag, "Cant add cert to the store  %d", rc);
    *why = "the certificate cannot be added (" + std::to_string(rc) + ")";
    return false;
  }
  // The property is set on a certificate named by its DER bytes, so it follows the add. A failure
  // here returns false although the certificate was already added.
  if (int rc = store.setCertificateProperty(der, kKeyProvInfoProperty, encodeKeyProvInfo(info))) {
    traceLog(tag, "Cant set cert properties  %d", rc);
    *why = "its key provider information cannot be set (" + std::to_string(rc) + ")";
    return false;
  }
  traceLog(tag, "Cert was added to the store successfully");
  return true;
}

}  // namespace rdrsvc
