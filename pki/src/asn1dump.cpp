/*
 * Turns BER or DER bytes into readable text by walking the elements recursively. dump copies the
 * input, checks the first header and starts element at offset 0; element prints a tag and its
 * value, and hands constructed values to contents, which calls element again for each child. They
 * share the input copy, the position pos_, the mode and the growing text, so one object can run
 * only one dump at a time. Identifiers are named from a table that the constructor decodes once.
 * Invalid data ends the walk early, and what was printed so far is still returned.
 */
#include <pki/asn1dump.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Identifier DER (tag, length, content) and the name printed for it.
const char* const kNameTable[][2] = {
    {"06 03 55 04 03", "commonName"},
    {"06 03 55 04 06", "countryName"},
    {"06 03 55 04 08", "stateOrProvinceName"},
    {"06 03 55 04 0A", "organizationName"},
    {"06 03 55 04 0B", "organizationalUnitName"},
    {"06 03 55 04 07", "localityName"},
    {"06 03 55 1D 01", "authorityKeyIdentifier"},
    {"06 03 55 1D 23", "authorityKeyIdentifier"},
    {"06 03 55 1D 0F", "keyUsage"},
    {"06 03 55 1D 07", "subjectAltName"},
    {"06 03 55 1D 11", "subjectAltName"},
    {"06 03 55 1D 08", "issuerAltName"},
    {"06 03 55 1D 12", "issuerAltName"},
    {"06 03 55 1D 10", "privateKeyUsagePeriod"},
    {"06 03 55 1D 05", "policyMapping"},
    {"06 03 55 1D 2E", "freshestCRL"},
    {"06 03 55 1D 1B", "deltaCRLIndicator"},
    {"06 03 55 1D 25", "extKeyUsage"},
    {"06 03 55 1D 15", "cRLReason"},
    {"06 03 55 1D 14", "cRLNumber"},
    {"06 03 55 1D 0A", "basicConstraints"},
    {"06 03 55 1D 0D", "basicConstraints"},
    {"06 03 55 1D 13", "basicConstraints"},
    {"06 03 55 1D 0E", "subjectKeyIdentifier"},
    {"06 03 55 1D 19", "cRLDistributionPoints"},
    {"06 03 55 1D 1F", "cRLDistributionPoints"},
    {"06 03 55 1D 03", "certificatePolicies"},
    {"06 03 55 1D 20", "certificatePolicies"},
    {"06 09 60 86 48 01 86 F8 42 01 01", "netscape-cert-type"},
    {"06 09 60 86 48 01 86 F8 42 01 02", "netscape-base-url"},
    {"06 09 60 86 48 01 86 F8 42 01 03", "netscape-revocation-url"},
    {"06 09 2A 86 48 86 F7 0D 01 01 01", "rsaEncryption"},
    {"06 09 2A 86 48 86 F7 0D 01 01 02", "md2withRSAEncryption"},
    {"06 09 2A 86 48 86 F7 0D 01 01 03", "md4withRSAEncryption"},
    {"06 09 2A 86 48 86 F7 0D 01 01 04", "md5withRSAEncryption"},
    {"06 09 2A 86 48 86 F7 0D 01 01 05", "sha1withRSAEncryption"},
    {"06 09 2A 86 48 86 F7 0D 01 09 0E", "extensionRequest"},
    {"06 08 2B 06 01 05 05 07 03 01", "serverAuth"},
    {"06 08 2B 06 01 05 05 07 03 02", "clientAuth"},
    {"06 08 2B 06 01 05 05 07 03 03", "codeSigning"},
    {"06 08 2B 06 01 05 05 07 03 04", "emailProtection"},
    {"06 08 2B 06 01 05 05 07 03 06", "ipsecTunnel"},
    {"06 08 2B 06 01 05 05 07 03 08", "timeStamping"},
    {"06 0A 2B 06 01 04 01 82 37 14 02 02", "msSmartCardLogon"},
    {"06 0A 2B 06 01 04 01 82 37 0A 03 01", "msTrustListSign"},
    {"06 0A 2B 06 01 04 01 82 37 0A 03 03", "msServerGatedCrypto"},
    {"06 0A 2B 06 01 04 01 82 37 0A 03 04", "msEncryptionFileSystem"},
    {"06 08 2B 06 01 05 05 07 02 01", "cps"},
    {"06 08 2B 06 01 05 05 07 02 02", "unotice"},
    {"06 08 2B 06 01 05 05 07 02 03", "textNotice"},
    {"06 09 2B 06 01 05 05 07 30 01 01", "ocspBasic"},
    {"06 09 2B 06 01 05 05 07 30 01 02", "ocspNonce"},
    {"06 09 2B 06 01 05 05 07 30 01 03", "ocspCRL"},
    {"06 09 2B 06 01 05 05 07 30 01 04", "ocspResponse"},
    {"06 09 2B 06 01 05 05 07 30 01 05", "ocspNoCheck"},
    {"06 09 2B 06 01 05 05 07 30 01 06", "ocspArchiveCutoff"},
    {"06 09 2B 06 01 05 05 07 30 01 07", "ocspServiceLocator"},
    {"06 09 2B 06 01 05 05 07 30 01 08", "ocspextendedStatus"},
    {"06 09 2B 06 01 05 05 07 30 01 09", "ocspValid"},
    {"06 09 2B 06 01 05 05 07 30 01 0A", "ocspPath"},
    {"06 09 2B 06 01 05 05 07 30 01 0B", "ocspTrustRoot"},
    {"06 03 55 04 05", "serialNumber"},
    {"06 09 2A 86 48 86 F7 0D 01 09 02", "unstructuredName"},
    {"06 09 2A 86 48 86 F7 0D 01 09 01", "emailAddress"},
    {"06 09 2A 86 48 86 F7 0D 01 09 03", "contentType"},
    {"06 09 2A 86 48 86 F7 0D 01 09 04", "messageDigest"},
    {"06 09 2A 86 48 86 F7 0D 01 09 05", "signingTime"},
    {"06 09 2A 86 48 86 F7 0D 01 09 07", "challengePassword"},
    {"06 0A 2A 86 48 86 F7 0D 01 09 0F 03", "receiptRequest"},
    {"06 09 60 86 48 01 86 F8 42 01 04", "netscape-ca-revocation-url"},
    {"06 08 2B 06 01 05 05 07 03 09", "ocspSigning"},
    {"06 08 2B 06 01 05 05 08 02 02", "IKE-intermediate"},
    {"06 09 60 86 48 01 86 F8 42 04 01", "nsServerGatedCrypto"},
    {"06 06 2A 85 70 22 02 01", "cardNumber"},
};

// Text printed for a universal tag. Mode 0 leaves SEQUENCE and SET unnamed; tags 10 and 11 have no
// name in either mode.
const char* universalName(long tag, int mode) {
  switch (tag) {
    case 0:
      return "EOCS ";
    case 1:
      return "BOOLEAN ";
    case 2:
      return "INTEGER ";
    case 3:
      return "BITSTRING ";
    case 4:
      return "OCTETSTRING ";
    case 5:
      return "NULL ";
    case 6:
      return "$$ ";
    case 7:
      return "-OD ";
    case 8:
      return "EXTERNAL ";
    case 9:
      return "REAL ";
    case 10:
    case 11:
      return "";
    case 12:
      return "UTF8String ";
    case 16:
      return mode ? "SEQUENCE " : "";
    case 17:
      return mode ? "SET " : "";
    case 18:
      return "NumericString ";
    case 19:
      return "PrintableString ";
    case 20:
      return "TeletexString ";
    case 21:
      return "VideotexString ";
    case 22:
      return "IA5String ";
    case 23:
      return "UTCTime ";
    case 24:
      return "GeneralizedTime ";
    case 25:
      return "GraphicString ";
    case 26:
      return "VisibleString ";
    case 27:
      return "GeneralString ";
    case 28:
      return "UniversalString ";
    case 30:
      return "BMPString ";
    default:
      return "Unknown ";
  }
}

// Zero-length primitives that still get their (empty) contents printed.
bool printsWhenEmpty(long tag) {
  switch (tag) {
    case 0:
    case 5:
    case 9:
    case 4:
    case 7:
    case 12:
    case 16:
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
    case 22:
    case 25:
    case 26:
    case 27:
    case 28:
    case 30:
      return true;
    default:
      return false;
  }
}

bool printable(unsigned char c) { return c >= 32 && c < 127; }

enum { kText = 0, kTeletex = 1 };

}  // namespace

// One decoded identifier and length. size is added to the element's offset to find its contents,
// and -1 there marks a length field that is too long.
struct Asn1Dumper::Header {
  int cls = 0;  // 0 universal, 1 application, 2 context, 3 private
  bool constructed = false;
  long tag = 0;
  long length = 0;  // -1: indefinite
  long size = 0;    // identifier, tag and length bytes
};

Asn1Dumper::Asn1Dumper() {
  names_.reserve(sizeof kNameTable / sizeof kNameTable[0]);
  for (const auto& row : kNameTable) {
    PKI_Buf der;
    // A row whose hex does not parse is left out, so its identifier would print as raw bytes.
    if (der.initHex(row[0]) != 0) continue;
    names_.push_back(Name{std::vector<unsigned char>(der.start, der.start + der.len), row[1]});
  }
}

Asn1Dumper::~Asn1Dumper() = default;

// false: incomplete or invalid header (the caller tells which through h.size = -1 for an invalid length).
bool Asn1Dumper::readHeader(long at, long end, Header& h) const {
  const unsigned char* d = data_.start;
  // Reset first, so that size is 0 rather than -1 on a failure other than an oversized length.
  h = Header();
  if (at >= end) return false;
  unsigned char id = d[at++];
  h.cls = id >> 6;
  h.constructed = (id & 0x20) != 0;
  h.tag = id & 0x1f;
  long size = 1;
  // Tag value 31 announces the long form: seven bits per following byte, high bit set on all but
  // the last. 9F 81 01 gives context tag (1 << 7) | 1 = 129.
  if (h.tag == 31) {
    h.tag = 0;
    int count = 0;
    for (;;) {
      if (at >= end || ++count > 4) return false;
      unsigned char b = d[at++];
      ++size;
      h.tag = (h.tag << 7) | (b & 0x7f);
      if (!(b & 0x80)) break;
    }
  }
  if (at >= end) return false;
  unsigned char lb = d[at++];
  ++size;
  if (lb < 0x80) {
    h.length = lb;
  } else if (lb == 0x80) {
    h.length = -1;
  } else if (lb <= 0x84) {
    // The low bits count the length bytes that follow: 82 01 00 gives n = 2 and a length of 256,
    // and with a one-byte tag size becomes 4.
    int n = lb & 0x7f;
    unsigned long v = 0;
    for (int i = 0; i < n; ++i) {
      if (at >= end) return false;
      v = (v << 8) | d[at++];
      ++size;
    }
    h.length = static_cast<long>(v);
  } else {
    h.size = -1;  // more than four length bytes
    return false;
  }
  h.size = size;
  return true;
}

void Asn1Dumper::hexBytes(long from, long n) {
  static const char digits[] = "0123456789ABCDEF";
  for (long i = 0; i < n; ++i) {
    unsigned char b = data_.start[from + i];
    text_ += digits[b >> 4];
    text_ += digits[b & 15];
    text_ += ' ';
  }
}

void Asn1Dumper::hexDump(long from, long n) {
  if (mode_ > 0) text_ += '\'';
  hexBytes(from, n);
  if (mode_ > 0) text_ += '\'';
}

void Asn1Dumper::textDump(long from, long n, int kind) {
  text_ += '\'';
  for (long i = 0; i < n; ++i) {
    unsigned char c = data_.start[from + i];
    // Teletex ignores the high bit in the test but writes the original byte, so 0xE9 passes as
    // 0x69 and is kept, where plain text prints a dot.
    if (kind == kTeletex)
      text_ += printable(c & 0x7f) ? static_cast<char>(c) : '.';
    else
      text_ += printable(c) ? static_cast<char>(c) : '.';
  }
  text_ += "' ";
}

// Guesses whether a string's contents are themselves an element: the header must be universal or
// context class and its length must fill the n bytes exactly. 30 03 02 01 05 passes, as 3 = 5 - 2.
// Random bytes of that shape pass too, so this is a heuristic.
bool Asn1Dumper::encapsulates(long from, long n) const {
  Header h;
  if (n <= 0 || !readHeader(from, from + n, h)) return false;
  if (h.cls != 0 && h.cls != 2) return false;
  if (h.tag < 1 || h.tag > 49) return false;
  return h.length >= 0 && h.length == n - h.size;
}

// Chooses a form for a value whose type the tag does not tell, by looking at up to 16 leading
// bytes. What does not look like text is printed as hex.
void Asn1Dumper::primitiveNonUniversal(long from, long len) {
  const unsigned char* c = data_.start + from;
  long n = len < 16 ? len : 16;
  if (n <= 2) return hexDump(from, len);
  if (n == 3) {
    for (long i = 0; i < 3; ++i)
      if (!isalnum(c[i]) && c[i] != ' ') return hexDump(from, len);
    return textDump(from, len, kText);
  }
  // Twelve or fourteen digits and a Z are the shapes of UTCTime and GeneralizedTime with seconds.
  if (len == 13 || len == 15) {
    bool time = c[len - 1] == 'Z';
    for (long i = 0; time && i < len - 1; ++i) time = c[i] >= '0' && c[i] <= '9';
    if (time) return textDump(from, len, kText);
  }
  // Tracks where zero bytes fall, to recognise two-byte characters. An early zero sets the
  // pattern, and a later byte that breaks it sends the value to hexDump.
  enum { Plain, OddZero, EvenZero } kind = Plain;
  for (long i = 0; i < n; ++i) {
    unsigned char b = c[i];
    if ((b < 32 && b != 0) || b == 127) return hexDump(from, len);
    bool odd = (i & 1) != 0;
    if (kind == Plain) {
      if (b == 0 && odd)
        kind = OddZero;
      else if (b == 0 && i < n - 2)
        kind = EvenZero;
    } else if (kind == OddZero) {
      if (odd ? b != 0 : b == 0) return hexDump(from, len);
    } else {
      if (odd ? b == 0 : b != 0) return hexDump(from, len);
    }
  }
  // Low byte first: 41 00 42 00 is OddZero and prints as 'AB', one character per pair.
  if (kind == OddZero) {
    text_ += '\'';
    for (long i = 0; i < len; i += 2) text_ += printable(c[i]) ? static_cast<char>(c[i]) : '.';
    text_ += "' ";
    return;
  }
  textDump(from, len, kText);
}

// Prints the children of a constructed element (or an encapsulating OCTET STRING) whose contents start at
// pos_.
bool Asn1Dumper::contents(const Header& h, long end, int depth) {
  if (h.length == 0) {
    text_ += "$0 ";
    return true;
  }
  if (h.length < 0) {
    // An indefinite length has no stop offset: children are read until two zero bytes, and running
    // out of input first is a failure.
    for (;;) {
      if (pos_ + 2 <= end && data_.start[pos_] == 0 && data_.start[pos_ + 1] == 0) {
        pos_ += 2;  // end-of-contents, never printed
        return true;
      }
      if (pos_ >= end) return false;
      if (!element(end, depth + 1)) return false;
    }
  }
  long stop = pos_ + h.length;
  while (pos_ < stop) {
    // An element needs at least a tag and a length byte, so one leftover byte cannot be a child;
    // these values are skipped instead of ending the walk.
    if (stop - pos_ == 1 && (data_.start[pos_] == 0 || data_.start[pos_] >= 0x32)) {
      ++pos_;  // padding byte
      break;
    }
    if (!element(end, depth + 1)) return false;
  }
  return true;
}

// Prints the element at pos_ and moves past it; false ends the walk (invalid data).
bool Asn1Dumper::element(long end, int depth) {
  // Bounds the recursion, since nesting depth comes from the input.
  if (depth > kMaxDepth) return false;
  Header h;
  if (!readHeader(pos_, end, h)) return false;
  long body = pos_ + h.size;
  // Compared as a difference so that a huge length cannot overflow body + h.length.
  if (h.length >= 0 && h.length > end - body) return false;  // runs past the input
  // BER allows an indefinite length on constructed elements only; a primitive would have no
  // findable end.
  if (h.length < 0 && !h.constructed) return false;
  pos_ = body;

  if (h.cls != 0) {
    static const char* const classNames[] = {"", "APPLICATION ", "", "PRIVATE "};
    char head[64];
    snprintf(head, sizeof head, "[%s%ld] ", classNames[h.cls], h.tag);
    text_ += head;
    if (h.tag >= 1) text_ += ' ';
    if (h.constructed) return contents(h, end, depth);
    primitiveNonUniversal(body, h.length);
    pos_ = body + h.length;
    return true;
  }

  text_ += universalName(h.tag, mode_);
  text_ += "  ";
  if (h.constructed) return contents(h, end, depth);
  // pos_ already stands behind an empty value, so returning here leaves it right for the next
  // element.
  if (h.length == 0 && !printsWhenEmpty(h.tag)) return true;
  long len = h.length;
  // Moved past the value before printing; the OCTET STRING case sets it back when it descends.
  pos_ = body + len;
  switch (h.tag) {
    case 0:
    case 5:
      break;
    case 1:
      text_ += len > 0 && data_.start[body] ? "1 " : "0 ";
      break;
    case 2:
    case 10:
      hexDump(body, len);
      break;
    case 3:
      if (encapsulates(body, len)) text_ += "$cp ";
      hexDump(body, len);
      break;
    case 4:
      if (encapsulates(body, len)) {
        text_ += "$cp ";
        pos_ = body;
        // The contents are walked as children through a made-up header, which only has to carry
        // the length.
        Header inner;
        inner.length = len;
        return contents(inner, end, depth);
      }
      hexDump(body, len);
      break;
    case 6: {
      if (len > 32) break;
      for (const Name& n : names_) {
        // Table entries keep their tag and length bytes, hence the 2: commonName is stored as five
        // bytes and matches the three-byte value 55 04 03.
        if (n.der.size() == size_t(len) + 2 && memcmp(n.der.data() + 2, data_.start + body, len) == 0) {
          text_ += '\'';
          text_ += n.name;
          text_ += "'  ";
          return true;
        }
      }
      text_ += "$on ";
      hexBytes(body, len);
      break;
    }
    case 12:
    case 7:
    case 18:
    case 21:
    case 25:
    case 26:
    case 27:
    case 28:
    case 19:
    case 22:
    case 30:
    case 23:
    case 24:
      textDump(body, len, kText);
      break;
    case 20:
      textDump(body, len, kTeletex);
      break;
    default:
      text_ += "$e unrecognisedprimitivehex ";
      hexDump(body, len);
      break;
  }
  return true;
}

// Returns 0 with the text in out, or a code: 1 to 4 for missing or empty arguments, 5, 6 and 11
// when copying or memory fails, 7 and 8 for a bad first header. out changes only on success. A
// zero byte ends the text and is counted in its length.
int Asn1Dumper::dump(const PKI_Buf* in, PKI_Buf* out, int mode) {
  if (!in) return 1;
  if (!out) return 2;
  if (!in->start) return 3;
  if (in->len < 1) return 4;
  // Working on a copy lets in and out be the same buffer.
  if (data_.copy(*in) != 0) return 5;
  mode_ = mode;
  text_.clear();
  try {
    // The text grows as needed: hostile input (many empty elements) outgrows any fixed ratio.
    text_.reserve(static_cast<size_t>(in->len) * 3 + 1000);
  } catch (const std::bad_alloc&) {
    return 6;
  }
  Header h;
  if (!readHeader(0, data_.len, h)) return h.size == -1 ? 7 : 8;
  pos_ = 0;
  try {
    // The result is not needed: false just means the text stops there. One top-level element is
    // walked, so bytes after it are not printed.
    element(data_.len, 0);
  } catch (const std::bad_alloc&) {
    return 11;
  }
  // Zero bytes inside the text become blanks; the terminator is the only zero left.
  PKI_Buf tmp;
  if (text_.size() >= 0x7fffffff || tmp.allocate(static_cast<int>(text_.size() + 1)) != 0) return 11;
  for (size_t i = 0; i < text_.size(); ++i)
    tmp.start[i] = text_[i] ? static_cast<unsigned char>(text_[i]) : ' ';
  tmp.start[text_.size()] = 0;
  out->swap(tmp);
  text_.clear();
  return 0;
}
