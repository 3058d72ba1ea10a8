/*
 * Turns certificate orders and re-orders into byte strings and back. The layout is a run of
 * zero-terminated texts: "PO" or "PN", the fields, "SIGN", the signature length, the digest name,
 * the signature bytes with a separator, and the RA certificate; "PN" adds order ID, token ID and
 * version. createTBS writes the fields, serialise wraps them with the signature block, and the
 * load methods walk the same sequence with a Cursor. The field tables in load must therefore keep
 * the order of the puts in createTBS.
 */
#include <pki/order.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include <pki/certificate.h>

#include "internal.h"

namespace {

// Walks NUL-terminated texts inside [data, end).
class Cursor {
 public:
  Cursor(const unsigned char* data, const unsigned char* end) : cur_(data), end_(end) {}
  const unsigned char* pos() const { return cur_; }
  const unsigned char* end() const { return end_; }
  // 0 when the text at p ends inside the data, else 1.
  int terminated(const unsigned char* p) const { return p < end_ && memchr(p, 0, end_ - p) ? 0 : 1; }
  // Moves past the next zero byte: 1 when there is none (cursor stays), 897 when the new text is
  // unterminated.
  int advance() {
    // The search starts at the cursor itself, so the text under it is skipped whole. When 897 is
    // returned the cursor has already moved, which lets callers that test for 1 alone go on to
    // read a last text or binary bytes that have no terminator.
    const void* z = cur_ < end_ ? memchr(cur_, 0, end_ - cur_) : nullptr;
    if (!z) return 1;
    cur_ = static_cast<const unsigned char*>(z) + 1;
    return terminated(cur_) ? 897 : 0;
  }
  // Reads up to a zero byte without looking at end_, so terminated() or advance() must have
  // returned 0 for this position first.
  std::string text() const { return std::string(reinterpret_cast<const char*>(cur_)); }
  void jump(const unsigned char* p) { cur_ = p; }

 private:
  const unsigned char* cur_;
  const unsigned char* end_;
};

// Saturates instead of wrapping: "3000000000" gives 2147483647. Text without leading digits gives
// 0, and characters after the digits are ignored, so "12x" gives 12.
int32_t toInt(const std::string& s) {
  errno = 0;
  long v = strtol(s.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// The signature length: plain decimal digits, no larger than what is left.
bool parseLength(const std::string& s, long left, long* n) {
  // Ten digits at most keep v below 10^10, which a 64-bit long holds without overflow. With 128
  // bytes left, "128" passes and "129" does not; *n is written on success alone.
  if (s.empty() || s.size() > 10) return false;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > left) return false;
  *n = v;
  return true;
}

// The zero byte is the field separator, so a text must not contain one itself: the reader would
// see two fields and every later field would shift by one.
void put(std::string& out, const std::string& text) {
  out += text;
  out += '\0';
}

int tbsToBuffer(const std::string& tbs, PKI_Buf& out) {
  PKI_Buf tmp;
  // The size is checked first because buffer lengths are int. On failure out keeps its old
  // content.
  if (tbs.size() > size_t(INT_MAX) || tmp.init(tbs) != 0) return 1;
  out.swap(tmp);
  return 0;
}

// "PO" is the old layout and "PN" the new one. For other texts *v2 is not written, so callers must
// return before using it.
bool magicOf(const std::string& m, bool* v2) {
  if (m == "PO")
    *v2 = false;
  else if (m == "PN")
    *v2 = true;
  else
    return false;
  return true;
}

// One text field of a serialised order: a text, or a number written as decimal text, and the code
// its loader gives when the field is missing.
struct Field {
  // One of text and number is set and the other is null; text is tested first, so a row with both
  // null would write through a null number.
  std::string* text;
  int32_t* number;
  int code;
};

// Reads the fields in order, each the text after the next zero byte: 0 or the failing field's code.
template <size_t N>
int readFields(Cursor& c, const Field (&fields)[N]) {
  // On entry the cursor stands on the text before the first field, since the loop advances before
  // it reads. A missing field stops the loop, but the fields before it have already been stored in
  // the order object.
  for (const Field& f : fields) {
    if (c.advance()) return f.code;
    if (f.text)
      *f.text = c.text();
    else
      *f.number = toInt(c.text());
  }
  return 0;
}

// The codes one kind of order gives to the parts of its signature block.
struct SignBlockCodes {
  int start;   // no text where "SIGN" should be
  int tag;     // the text is not "SIGN"
  int length;  // no length text
  int digest;  // no digest name
  int body;    // the signature or what follows it is cut off
};

// The signature block that follows the fields: "SIGN", the length, the digest name and the bytes.
struct SignBlock {
  // Points into the buffer being loaded and owns nothing, so it must be used while that buffer is
  // still alive.
  const unsigned char* bytes = nullptr;
  long length = 0;
  int32_t code = -1;  // signatureAlgorithmCode: 0 md5, 2 sha1, -1 another name
};

// Expects the cursor on the last field. For "SIGN", "128", "sha1" and then the signature it ends
// with bytes on the first signature byte, length 128 and code 2. The length is kept as text until
// the digest name has been read, because its limit is the data left from the signature's start.
int readSignBlock(Cursor& c, const SignBlockCodes& k, SignBlock& out) {
  if (c.advance()) return k.start;
  if (c.text() != "SIGN") return k.tag;
  if (c.advance()) return k.length;
  std::string lengthText = c.text();
  if (c.advance()) return k.digest;
  std::string digest = c.text();
  if (c.advance() == 1) return k.body;  // the signature is binary: only its start must exist
  out.bytes = c.pos();
  if (!parseLength(lengthText, c.end() - out.bytes, &out.length)) return k.body;
  out.code = digest == "md5" ? 0 : digest == "sha1" ? 2 : -1;
  return 0;
}

// After the signature: one separator byte (whatever it holds), the RA certificate text and, in the
// new layout, the order and token IDs. The cursor is left on the token ID.
int readTrailer(Cursor& c, const SignBlock& sig, int body, bool v2, PKI_Order& order) {
  // The comparison is >= because the separator needs a byte of its own: a length of 128 with
  // exactly 128 bytes left is refused.
  if (sig.bytes + sig.length >= c.end()) return body;
  c.jump(sig.bytes + sig.length + 1);
  if (c.terminated(c.pos())) return body;
  order.raCert = c.text();
  // serialise writes "0" for an empty RA certificate, and this turns it back.
  if (order.raCert == "0") order.raCert.clear();
  // The old layout carries none of these three, so they get fixed values. In the new layout the
  // two IDs are overwritten below, and the caller reads the version afterwards.
  order.orderId = "0";
  order.tokenId = "0";
  order.version = 1;
  if (!v2) return 0;
  if (c.advance()) return body;
  order.orderId = c.text();
  if (c.advance()) return body;
  order.tokenId = c.text();
  return 0;
}

// The text at the cursor up to its zero byte or to the end of the data.
std::string restOf(const Cursor& c) {
  // The search is bounded by the end of the data because the last text may lack its zero byte.
  return std::string(reinterpret_cast<const char*>(c.pos()),
                     strnlen(reinterpret_cast<const char*>(c.pos()), c.end() - c.pos()));
}

}  // namespace

// ---- PKI_Order ----

int PKI_Order::createTBS(PKI_Buf&) { return 1; }

// Failures carry the step in the low byte: an inner code 2 from the first step comes out as 2 *
// 256 + 1 = 513. The text is emptied first, so an early failure does not leave an old value
// behind.
int PKI_Order::createTBS(std::string& text) {
  text.clear();
  PKI_Buf tbs, b64;
  int e = createTBS(tbs);
  if (e) return PkiError{1, e}.code();
  e = PKI_Convert::der2Pem(&tbs, &b64, true);
  if (e) return PkiError{2, e}.code();
  e = b64.asString(text);
  if (e) return PkiError{3, e}.code();
  return 0;
}

int PKI_Order::serialise(PKI_Buf& out, const PKI_Buf& tbs, const PKI_Sign* s) {
  if (!s || !s->value.start || s->value.len < 1) return 1;
  // Only 0 and 2 have a digest name that readSignBlock maps back to the same code.
  if (s->signatureAlgorithmCode != 0 && s->signatureAlgorithmCode != 2) return 3;
  try {
    std::string w;
    w.reserve(static_cast<size_t>(tbs.len) + s->value.len + raCert.size() + 1024);
    put(w, version == 0 || version == 1 ? "PO" : "PN");
    // The fields already end in their own zero bytes, so they are appended as they are; put would
    // add an empty text and the reader would not find "SIGN" next.
    w.append(reinterpret_cast<const char*>(tbs.start), tbs.len);
    put(w, "SIGN");
    put(w, std::to_string(s->value.len));
    put(w, s->signatureAlgorithmCode == 0 ? "md5" : "sha1");
    // The signature may contain zero bytes, so the reader finds its end from the length written
    // above. The single zero after it is the separator that readTrailer steps over.
    w.append(reinterpret_cast<const char*>(s->value.start), s->value.len);
    w += '\0';
    put(w, raCert.empty() ? "0" : raCert);
    // These two lines change the order object itself, in both layouts, although the IDs are
    // written in the new one alone.
    if (orderId.empty()) orderId = "0";
    if (tokenId.empty()) tokenId = "0";
    if (version != 0 && version != 1) {
      put(w, orderId);
      put(w, tokenId);
      put(w, std::to_string(version));
    }
    PKI_Buf work;
    if (work.init(w) != 0) return 4;
    PKI_Buf result;
    int e = work.getRange(result, 0, 0);
    if (e) return PkiError{5, e}.code();
    out.swap(result);
  } catch (const std::bad_alloc&) {
    return 4;
  }
  return 0;
}

int PKI_Order::save(PKI_Buf& out, bool withSign) {
  PKI_Buf tbs;
  int e = createTBS(tbs);
  if (e) return PkiError{2, e}.code();
  if (!withSign) {
    // Unsigned orders carry a one-byte placeholder so that the layout stays the same.
    unsigned char zero = 0;
    // One byte is the shortest signature serialise accepts, and code 2 makes it write "sha1" as
    // the digest name.
    setSign(&zero, 1, 2);
  }
  return serialise(out, tbs, sign);
}

int PKI_Order::save(const char* path) {
  if (!sign || !sign->value.start || sign->value.len < 1) return 1;
  PKI_Buf tbs, out;
  int e = createTBS(tbs);
  if (e) return PkiError{2, e}.code();
  e = serialise(out, tbs, sign);
  // Returned without a step of its own, so the codes of serialise arrive unchanged, while a failed
  // file write with inner code 2 gives 2 * 256 + 6 = 518.
  if (e) return e;
  e = out.saveFile(path, false);
  return nestedFailure(6, e);
}

// Looks at the magic and the first field and stops there, so a result of 0 says nothing about the
// rest of the order.
int PKI_Order::loadType(const char* path, int32_t* type) {
  PKI_Buf file;
  int e = file.loadFile(path);
  if (e) return PkiError{6, e}.code();
  if (file.len > PKI_ORDER_MAX_ISSUE) return 1;
  Cursor c(file.start, file.start + file.len);
  if (c.terminated(c.pos())) return PkiError{2, 1}.code();
  bool v2;
  if (!magicOf(c.text(), &v2)) return 3;
  e = c.advance();
  if (e) return PkiError{4, e}.code();
  // Saturation matters for the range check: a number too large for int32_t becomes 2147483647 and
  // is refused, where a wrapped one could land between 0 and 5.
  int32_t v = toInt(c.text());
  if (v < 0 || v > 5) return 5;
  if (type) *type = v;
  return 0;
}

// Rebuilds the bytes from the current field values, so a field changed since signing makes the
// check fail. The signature may cover either the der2Pem form of those bytes or the bytes
// themselves; the first is tried first, and the code returned on failure comes from the second.
int PKI_Order::verify(PKI_Certificate* signer) {
  PKI_Buf tbs;
  int e = createTBS(tbs);
  if (e) return PkiError{1, e}.code();
  if (!sign) return 2;
  PKI_Buf b64;
  if (PKI_Convert::der2Pem(&tbs, &b64, false) == 0 && sign->verify(b64, signer, true) == 0) return 0;
  e = sign->verify(tbs, signer, true);
  return nestedFailure(3, e);
}

// ---- PKI_CertOrder ----

PKI_CertOrder::PKI_CertOrder() {
  // A field nobody sets is therefore written as "-" and not as an empty text.
  for (std::string* s :
       {&addr,         &phoneNumber, &usage,      &fullName,   &profile, &csr,   &personalId, &time,
        &requestParam, &birthDate,   &nationalId, &fatherName, &ownerPw, &raId,  &p12Pw,      &guidNum,
        &upn,          &rfc822Name,  &dnsName,    &dirName,    &uri,     &ipAddr})
    *s = "-";
}

int PKI_CertOrder::createTBS(PKI_Buf& tbs) {
  try {
    std::string w;
    // Only the last decimal digit is stored: order type 13 is written as "3" and loads as 3.
    put(w, std::to_string(orderType % 10));
    // The sense is inverted in the data: true is written as "0", and load compares with "0" to get
    // it back.
    put(w, flag ? "0" : "1");
    put(w, addr);
    put(w, fullName);
    put(w, phoneNumber);
    put(w, raId);
    put(w, subject.emailAddress);
    put(w, subject.commonName);
    put(w, subject.organizationName);
    put(w, subject.organizationalUnitName);
    put(w, subject.stateOrProvinceName);
    put(w, subject.localityName);
    put(w, subject.countryName);
    put(w, subject.serialNumber);
    put(w, subject.unstructuredName);
    put(w, subject.unstructuredAddress);
    put(w, subject.givenName);
    put(w, subject.surname);
    put(w, subject.title);
    put(w, personalId);
    put(w, time);
    put(w, std::to_string(duration));
    put(w, usage);
    put(w, std::to_string(keyLen));
    put(w, birthDate);
    put(w, std::to_string(custId));
    for (const std::string* s : {&fatherName, &nationalId, &ownerPw, &requestParam, &p12Pw, &guidNum, &upn,
                                 &rfc822Name, &dnsName, &dirName, &uri, &ipAddr, &profile, &suffix})
      put(w, *s);
    // In the new layout the csr is not among these bytes; save appends it after the version.
    if (version < 2) put(w, csr);
    return tbsToBuffer(w, tbs) ? 2 : 0;
  } catch (const std::bad_alloc&) {
    return 2;
  }
}

int PKI_CertOrder::save(PKI_Buf& out, bool withSign) {
  PKI_Buf base;
  int e = PKI_Order::save(base, withSign);
  if (e) return PkiError{6, e}.code();
  // For these versions the csr went in with the fields, so the base result is already complete.
  if (version == 0 || version == 1) {
    out.swap(base);
    return 0;
  }
  PKI_Buf tail;
  // The extra byte holds the terminator of c_str(), so the csr ends in a zero byte like the texts
  // before it.
  if (tail.allocate(static_cast<int>(csr.size() + 1)) != 0) return PkiError{1, 1}.code();
  memcpy(tail.start, csr.c_str(), csr.size() + 1);
  if (base.insert(base.len, tail, false) != 0) return PkiError{1, 1}.code();
  out.swap(base);
  return 0;
}

// Needs a signature to be present. Without one serialise gives 1, the buffer save turns it into 1
// * 256 + 6 = 262, and this method returns 262 * 256 + 1 = 67073.
int PKI_CertOrder::save(const char* path) {
  PKI_Buf out;
  int e = save(out, true);
  if (e) return PkiError{1, e}.code();
  e = out.saveFile(path, false);
  return nestedFailure(2, e);
}

int PKI_CertOrder::load(const PKI_Buf& data, bool withSign) {
  if (data.len > PKI_ORDER_MAX_ISSUE) return 1;
  if (!data.start || data.len < 1) return 2;
  Cursor c(data.start, data.start + data.len);
  if (c.terminated(c.pos())) return 2;
  bool v2;
  if (!magicOf(c.text(), &v2)) return 3;
  if (!v2) version = 1;

  std::string flagText;
  // Same sequence as in createTBS. A field added, dropped or moved in one place must change in the
  // other, or later values land in the wrong members.
  const Field fields[] = {
      {nullptr, &orderType, 4},
      {&flagText, nullptr, 5},
      {&addr, nullptr, 41},
      {&fullName, nullptr, 6},
      {&phoneNumber, nullptr, 7},
      {&raId, nullptr, 8},
      {&subject.emailAddress, nullptr, 9},
      {&subject.commonName, nullptr, 10},
      {&subject.organizationName, nullptr, 11},
      {&subject.organizationalUnitName, nullptr, 12},
      {&subject.stateOrProvinceName, nullptr, 13},
      {&subject.localityName, nullptr, 14},
      {&subject.countryName, nullptr, 15},
      {&subject.serialNumber, nullptr, 40},
      {&subject.unstructuredName, nullptr, 38},
      {&subject.unstructuredAddress, nullptr, 39},
      {&subject.givenName, nullptr, 42},
      {&subject.surname, nullptr, 43},
      {&subject.title, nullptr, 44},
      {&personalId, nullptr, 16},
      {&time, nullptr, 17},
      {nullptr, &duration, 18},
      {&usage, nullptr, 19},
      {nullptr, &keyLen, 20},
      {&birthDate, nullptr, 21},
      {nullptr, &custId, 22},
      {&fatherName, nullptr, 23},
      {&nationalId, nullptr, 24},
      {&ownerPw, nullptr, 25},
      {&requestParam, nullptr, 26},
      {&p12Pw, nullptr, 27},
      {&guidNum, nullptr, 31},
      {&upn, nullptr, 32},
      {&rfc822Name, nullptr, 33},
      {&dnsName, nullptr, 34},
      {&dirName, nullptr, 35},
      {&uri, nullptr, 36},
      {&ipAddr, nullptr, 37},
      {&profile, nullptr, 30},
      {&suffix, nullptr, 38},
  };
  int e = readFields(c, fields);
  // Codes 4 and 5 belong to the first two rows alone, so other results, failures included, mean
  // flagText was filled.
  if (e != 4 && e != 5) flag = flagText == "0";  // once its field was read
  if (e) return e;
  if (!v2) {
    if (c.advance()) return 28;
    csr = c.text();
  }
  SignBlock sig;
  e = readSignBlock(c, SignBlockCodes{32, 33, 34, 35, 36}, sig);
  if (e) return e;
  // Without withSign the block is still parsed and checked, because the trailer behind it can be
  // found only through the signature length.
  if (withSign && setSign(sig.bytes, static_cast<int>(sig.length), sig.code) != 0) return 37;
  e = readTrailer(c, sig, 36, v2, *this);
  if (e) return e;
  if (v2) {
    // The cursor comes from readTrailer on the token ID. This step reaches the version, which must
    // be terminated; the next one reaches the csr, which need not be.
    if (c.advance()) return 36;
    version = toInt(c.text());
    // The request text ends at its zero byte or at the end of the data.
    if (c.advance() == 1) return 36;
    csr = restOf(c);
  }
  return 0;
}

// ---- PKI_ReOrder ----

int PKI_ReOrder::createTBS(PKI_Buf& tbs) {
  try {
    std::string w;
    // Written in full here, unlike in a certificate order, which keeps the last digit.
    put(w, std::to_string(orderType));
    put(w, birthDate);
    put(w, std::to_string(custId));
    for (const std::string* s : {&fatherName, &nationalId, &personalId, &ownerPw, &requestParam,
                                 &subject.emailAddress, &subject.commonName, &subject.organizationName,
                                 &subject.organizationalUnitName, &subject.stateOrProvinceName,
                                 &subject.localityName, &subject.countryName, &time, &p12Pw, &raId, &reason})
      put(w, *s);
    if (w.empty()) return 2;
    return tbsToBuffer(w, tbs) ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

int PKI_ReOrder::load(const char* path, bool withSign) {
  PKI_Buf file;
  if (file.loadFile(path) != 0) return 1;
  return load(file, withSign);
}

int PKI_ReOrder::load(const PKI_Buf& data, bool withSign) {
  if (data.len > PKI_ORDER_MAX_REORDER) return 2;
  if (!data.start || data.len < 1) return 3;
  Cursor c(data.start, data.start + data.len);
  if (c.terminated(c.pos())) return 3;
  bool v2;
  if (!magicOf(c.text(), &v2)) return 3;
  if (!v2) version = 1;

  // Follows the puts in createTBS one for one; the two lists must change together.
  const Field fields[] = {
      {nullptr, &orderType, 5},
      {&birthDate, nullptr, 6},
      {nullptr, &custId, 7},
      {&fatherName, nullptr, 8},
      {&nationalId, nullptr, 9},
      {&personalId, nullptr, 10},
      {&ownerPw, nullptr, 11},
      {&requestParam, nullptr, 12},
      {&subject.emailAddress, nullptr, 13},
      {&subject.commonName, nullptr, 14},
      {&subject.organizationName, nullptr, 15},
      {&subject.organizationalUnitName, nullptr, 16},
      {&subject.stateOrProvinceName, nullptr, 17},
      {&subject.localityName, nullptr, 18},
      {&subject.countryName, nullptr, 19},
      {&time, nullptr, 20},
      {&p12Pw, nullptr, 21},
      {&raId, nullptr, 22},
      {&reason, nullptr, 23},
  };
  int e = readFields(c, fields);
  if (e) return e;
  // Stops before the signature block, so the RA certificate and both IDs keep their earlier
  // values, and for a "PN" order so does the version.
  if (!withSign) return 0;
  SignBlock sig;
  e = readSignBlock(c, SignBlockCodes{24, 25, 26, 27, 28}, sig);
  if (e) return e;
  setSign(sig.bytes, static_cast<int>(sig.length), sig.code);  // a failure here does not stop the load
  e = readTrailer(c, sig, 28, v2, *this);
  if (e) return e;
  if (v2) {
    // The version is the last text, so it may run to the end of the data without a zero byte.
    if (c.advance() == 1) return 28;
    version = toInt(restOf(c));
  }
  return 0;
}
