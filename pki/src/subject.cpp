/*
 * Turns certificate subject fields into one line of text and supplies helpers for hex, base64,
 * public key armour, trimming and splitting. The functions share no state and can be called in any
 * order. Hex output as std::string goes through hexInto, and isBase64 relies on b64Index both to
 * check characters and to decode them. Ownership differs between helpers: replaceCommas returns
 * new memory, whereas trimSpaces returns a pointer into the caller's own text.
 */
#include <pki/subject.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

// The slash is part of each key after the first, so country NL and common name x give "C=NL/CN=x",
// but without a country the text is "/CN=x". Values are appended as they are, with no escaping of
// slashes.
void subjectFieldsToText(std::string& out, const SubjectFields& f) {
  out.clear();
  auto add = [&out](const char* key, const std::string& value) {
    if (!value.empty()) out.append(key).append(value);
  };
  add("C=", f.countryName);
  add("/S=", f.stateOrProvinceName);
  add("/L=", f.localityName);
  add("/O=", f.organizationName);
  add("/OU=", f.organizationalUnitName);
  add("/CN=", f.commonName);
  add("/E=", f.emailAddress);
  add("/UN=", f.unstructuredName);
  add("/UA=", f.unstructuredAddress);
  add("/SN=", f.serialNumber);
  add("/G=", f.givenName);
  add("/S=", f.surname);
  add("/T=", f.title);
  add("/IP=", f.ipAddress);
  add("/DC=", f.domainComponent);
}

// A missing attribute leaves the field as it was, while one that cannot be converted empties it.
// If the name repeats an attribute, the first occurrence is taken.
static void firstEntry(const X509_NAME* name, int nid, std::string& field) {
  int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return;
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int n = data ? ASN1_STRING_to_UTF8(&utf8, data) : -1;
  if (n >= 0)
    field.assign(reinterpret_cast<char*>(utf8), n);
  else
    field.clear();
  // ASN1_STRING_to_UTF8 allocates this buffer, so it is released once the bytes are in the field.
  OPENSSL_free(utf8);
}

void getSurnameAndGivenName(SubjectFields& fields, const X509_NAME* name) {
  if (!name) return;
  firstEntry(name, NID_surname, fields.surname);
  firstEntry(name, NID_givenName, fields.givenName);
}

// The result comes from malloc and the caller must release it with free; null means a null
// argument or no memory.
char* replaceCommas(const char* text, const char* replacement) {
  if (!text || !replacement) return nullptr;
  size_t rlen = strlen(replacement), commas = 0;
  for (const char* p = text; *p; ++p) commas += *p == ',';
  // For "a,b,c" and a two-character replacement this is 5 - 2 + 2 * 2 + 1 = 8, the last one for
  // the terminator.
  size_t size = strlen(text) - commas + commas * rlen + 1;
  char* out = static_cast<char*>(malloc(size));
  if (!out) return nullptr;
  char* d = out;
  for (const char* p = text; *p; ++p) {
    if (*p == ',') {
      memcpy(d, replacement, rlen);
      d += rlen;
    } else {
      *d++ = *p;
    }
  }
  *d = 0;
  return out;
}

static void hexInto(std::string& out, const unsigned char* bytes, int length, const char* digits) {
  out.clear();
  if (!bytes || length <= 0) return;
  // Widened before doubling, since a large int length would overflow when multiplied by 2.
  out.reserve(static_cast<size_t>(length) * 2);
  for (int i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
}

std::string toHexUpper(const unsigned char* bytes, int length) {
  std::string s;
  hexInto(s, bytes, length, "0123456789ABCDEF");
  return s;
}

void toHexLower(std::string& out, int length, const unsigned char* bytes) {
  hexInto(out, bytes, length, "0123456789abcdef");
}

// Writes exactly two characters per byte and no terminating zero, so out needs 2 * length
// characters and the caller has to end the string.
void hexEncode(char* out, const unsigned char* bytes, int length) {
  static const char digits[] = "0123456789ABCDEF";
  if (!out || !bytes) return;
  for (int i = 0; i < length; ++i) {
    *out++ = digits[bytes[i] >> 4];
    *out++ = digits[bytes[i] & 15];
  }
}

// The buffer is read up to its first zero byte before anything is written, so it must be
// initialised on entry.
int hexToBytes(unsigned char* buf, size_t capacity, const char* hex) {
  if (!buf) return 1;
  size_t used = 0;
  while (used < capacity && buf[used]) ++used;
  memset(buf, 0, used);
  if (!hex) return 0;
  size_t tlen = strlen(hex), n = 0;
  for (size_t i = 0; i < tlen; i += 2) {
    // An odd last digit is parsed alone: "ABC" gives the bytes AB and 0C.
    char pair[3] = {hex[i], i + 1 < tlen ? hex[i + 1] : '\0', '\0'};
    unsigned v = 0;
    if (sscanf(pair, "%2x", &v) != 1) break;
    // Checked after parsing, so text that fills the buffer exactly still succeeds; bytes stored
    // before a return of 2 stay there.
    if (n >= capacity) return 2;
    buf[n++] = static_cast<unsigned char>(v);
  }
  return 0;
}

std::string stripPublicKeyArmour(const char* keyText) {
  if (!keyText) return std::string();
  std::string s(keyText);
  static const char begin[] = "-----BEGIN PUBLIC KEY-----";
  static const char end[] = "-----END PUBLIC KEY-----";
  size_t p = s.find(begin);
  if (p != std::string::npos) s.erase(p, sizeof(begin) - 1);
  p = s.find(end);
  if (p != std::string::npos) s.erase(p, sizeof(end) - 1);
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\n') out += c;
  s.clear();
  for (char c : out)
    if (c != '\r') s += c;
  return s;
}

static int b64Index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Same language as ^([A-Za-z0-9+/]{4})*(()|[A-Za-z0-9+/][AQgw]==|[A-Za-z0-9+/]{2}[AEIMQUYcgkosw048]=)$,
// checked by hand: a backtracking regex engine recurses per character and overflows the stack on long texts.
std::vector<unsigned char> isBase64(const std::string& text) {
  std::vector<unsigned char> out;
  size_t n = text.size();
  // An empty result means invalid text as well as empty text.
  if (n % 4) return out;
  for (size_t i = 0; i < n; ++i) {
    bool lastGroup = i >= n - 4 && n >= 4;
    if (b64Index(text[i]) >= 0) continue;
    if (!lastGroup || text[i] != '=') return out;
    size_t k = i - (n - 4);  // position inside the last group: 2 or 3
    if (k == 2) {
      // Before "==" the second character supplies just two bits, so its low four must be zero: in
      // "TQ==" Q is 16 and passes, in "TR==" R is 17 and fails.
      if (text[n - 1] != '=' || (b64Index(text[n - 3]) & 15) != 0) return out;
      break;
    }
    if (k == 3) {
      // Before a single "=" the low two bits are spare: E is 4 and passes in "TWE=", F is 5 and
      // fails.
      if ((b64Index(text[n - 2]) & 3) != 0) return out;
      break;
    }
    return out;
  }
  out.reserve(n / 4 * 3);
  for (size_t i = 0; i < n; i += 4) {
    int v[4] = {0, 0, 0, 0};
    int have = 0;
    for (; have < 4 && text[i + have] != '='; ++have) v[have] = b64Index(text[i + have]);
    // "TWE=" has indexes 19, 22 and 4, which pack to 4D6100; with three characters present, 4D and
    // 61 are output.
    uint32_t w = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    if (have >= 2) out.push_back(static_cast<unsigned char>(w >> 16));
    if (have >= 3) out.push_back(static_cast<unsigned char>(w >> 8));
    if (have == 4) out.push_back(static_cast<unsigned char>(w));
    if (have < 4) break;
  }
  return out;
}

// Edits the text in place and may return a pointer past its start, so allocated memory must be
// freed through the original pointer.
char* trimSpaces(char* text) {
  if (!text) return text;
  while (*text && isspace(static_cast<unsigned char>(*text))) ++text;
  char* end = text + strlen(text);
  while (end > text && isspace(static_cast<unsigned char>(end[-1]))) --end;
  *end = 0;
  return text;
}

// Strips the space character alone; tabs and line ends stay, unlike in trimSpaces.
void trimBlanks(std::string& text) {
  size_t b = text.find_first_not_of(' ');
  if (b == std::string::npos) {
    text.clear();
    return;
  }
  size_t e = text.find_last_not_of(' ');
  text = text.substr(b, e - b + 1);
}

std::vector<std::string> tokenize(const std::string& text, const std::string& delimiter) {
  std::vector<std::string> out;
  // An empty delimiter would match everywhere without advancing pos, and the loop would not end.
  if (delimiter.empty()) return out;
  size_t last = 0, pos = 0;
  while (pos < text.size()) {
    if (text.compare(pos, delimiter.size(), delimiter) == 0 && pos + delimiter.size() <= text.size()) {
      out.push_back(text.substr(last, pos - last));
      pos += delimiter.size();
      last = pos;
    } else {
      ++pos;
    }
  }
  // The remainder is pushed even when empty, so "a," gives "a" and "", and empty text gives one
  // empty token.
  out.push_back(text.substr(last));
  return out;
}
