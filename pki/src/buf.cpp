/*
 * Implements the library's byte buffer and the conversion between DER and PEM text. A PKI_Buf has
 * a data pointer start, a length len and alloc, the malloc block it frees. Growing, resizing, file
 * loading and the conversions build their result in a temporary buffer and swap it in at the end,
 * so a read or memory failure there leaves the old contents; allocate gives them up first. In the
 * int results 0 means success, and the other codes differ from method to method. To write PEM,
 * der2Pem makes unbroken Base64 and addHeader wraps it; pem2Der undoes both.
 */
#include <pki/buf.h>
#include <pki/regularfile.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <openssl/rand.h>

#include "internal.h"

namespace {

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char* orEmpty(const char* t) { return t ? t : ""; }

}  // namespace

// A constructor cannot return a code: when memory runs out the copy is just empty, so callers that
// care compare lengths, as insert does.
PKI_Buf::PKI_Buf(const PKI_Buf& other) {
  if (other.start && other.len > 0 && allocate(other.len) == 0) memcpy(start, other.start, len);
}

PKI_Buf::~PKI_Buf() { free(alloc); }

void PKI_Buf::swap(PKI_Buf& other) noexcept {
  std::swap(len, other.len);
  std::swap(start, other.start);
  std::swap(alloc, other.alloc);
}

// Frees the old block before asking for the new one, so a failure leaves the buffer empty. Zero
// gives a null start and counts as success; new bytes are not initialised.
int PKI_Buf::allocate(int n) {
  len = 0;
  free(alloc);
  alloc = start = nullptr;
  if (n == 0) return 0;
  if (n < 0) return 1;
  alloc = static_cast<unsigned char*>(malloc(n));
  if (!alloc) return 1;
  start = alloc;
  len = n;
  return 0;
}

int PKI_Buf::copy(const PKI_Buf& other) {
  if (&other == this) return 0;
  // A non-null start with length 0 is refused, while a fully empty buffer (null and 0) copies as
  // empty.
  if (other.start && other.len == 0) return 1;
  if (!other.start && other.len != 0) return 2;
  // Build aside first: other may point into this buffer's block.
  PKI_Buf tmp;
  if (tmp.allocate(other.len) != 0) {
    allocate(0);
    return 3;
  }
  if (other.len > 0) memcpy(tmp.start, other.start, other.len);
  swap(tmp);
  return 0;
}

// Copies part of the buffer; length 0 means up to the end. With len 10, offset 4 and length 0 give
// 6 bytes, while length 7 returns 2. target may be this buffer, as the copy is made aside.
int PKI_Buf::getRange(PKI_Buf& target, int offset, int length) const {
  if (!start || len <= 0) return 4;
  if (offset < 0 || offset > len || length < 0) return 2;
  int n = length == 0 ? len - offset : length;
  if (len - offset < n) return 2;
  PKI_Buf tmp;
  if (tmp.allocate(n) != 0) return length == 0 ? 3 : 1;
  if (n > 0) memcpy(tmp.start, start + offset, n);
  target.swap(tmp);
  return 0;
}

int PKI_Buf::toHex(std::string& out, bool withBlanks) const {
  out.clear();
  if (!start || len <= 0) return 1;
  static const char digits[] = "0123456789abcdef";
  out.reserve(static_cast<size_t>(len) * (withBlanks ? 3 : 2));
  for (int i = 0; i < len; ++i) {
    out += digits[start[i] >> 4];
    out += digits[start[i] & 15];
    if (withBlanks) out += ' ';
  }
  return 0;
}

int PKI_Buf::initUInt32(uint32_t value) {
  if (allocate(4) != 0) return 1;
  putInt32BE(0, value);
  return 0;
}

int PKI_Buf::getUInt32(uint32_t* value, const unsigned char* at) const {
  if (!value) return 1;
  // With at given, four bytes are read there without a look at len; the caller must make sure they
  // exist.
  if (!at) {
    if (!start) return 2;
    if (len < 4) return 1;
    at = start;
  }
  *value = (uint32_t(at[0]) << 24) | (uint32_t(at[1]) << 16) | (uint32_t(at[2]) << 8) | uint32_t(at[3]);
  return 0;
}

int PKI_Buf::getInt32BE(int32_t* value, const unsigned char* at) const {
  uint32_t v = 0;
  int rc = getUInt32(&v, at);
  if (rc == 0) *value = static_cast<int32_t>(v);
  return rc;
}

int PKI_Buf::putInt32BE(int position, uint32_t value) {
  // Comparing with len - 4 avoids overflow in position + 4 and also refuses buffers shorter than
  // four bytes.
  if (!start || position < 0 || position > len - 4) return 1;
  start[position] = static_cast<unsigned char>(value >> 24);
  start[position + 1] = static_cast<unsigned char>(value >> 16);
  start[position + 2] = static_cast<unsigned char>(value >> 8);
  start[position + 3] = static_cast<unsigned char>(value);
  return 0;
}

int PKI_Buf::initHex(const char* text) {
  text = orEmpty(text);
  size_t tlen = strlen(text);
  if (tlen / 2 > size_t(INT_MAX)) return 1;
  PKI_Buf work;
  if (work.allocate(static_cast<int>(tlen / 2)) != 0) return 1;
  allocate(0);
  int count = 0;
  for (size_t i = 0; i < tlen;) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    int hi = hexValue(text[i]);
    // Blanks may stand between pairs but not inside one: 0A FF gives two bytes, a lone last digit
    // returns 2, and 0 A returns 3. By now the old contents are gone.
    if (hi < 0 || i + 1 >= tlen) return 2;
    int lo = hexValue(text[i + 1]);
    if (lo < 0) return 3;
    work.start[count++] = static_cast<unsigned char>(hi * 16 + lo);
    i += 2;
  }
  // A work block with no pair in it is "data with length 0", which copy refuses (1).
  work.len = count;
  return copy(work);
}

int PKI_Buf::init(const char* text) {
  text = orEmpty(text);
  size_t n = strlen(text);
  if (n > size_t(INT_MAX) || allocate(static_cast<int>(n)) != 0) return 1;
  if (n) memcpy(start, text, n);
  return 0;
}

int PKI_Buf::init(const std::string& text) {
  if (text.size() > size_t(INT_MAX) || allocate(static_cast<int>(text.size())) != 0) return 1;
  if (!text.empty()) memcpy(start, text.data(), text.size());
  return 0;
}

int PKI_Buf::loadFile(const char* path) {
  if (!path || !*path) return 6;
  PKI_RegularFile f;
  if (f.open(path) != 0) return 1;
  const int64_t size = f.size();
  if (size > int64_t(INT_MAX)) return 4;  // 2 GiB or more: len is a signed 32-bit count
  // An empty file has its own code and empties the buffer; the other failures leave it as it was.
  if (size == 0) {
    allocate(0);
    return 7;
  }
  PKI_Buf tmp;
  if (tmp.allocate(static_cast<int>(size)) != 0) return 4;
  // The size is the one of the opened file; a file that shrinks meanwhile is a read failure.
  for (int64_t done = 0; done < size;) {
    long got = f.read(tmp.start + done, static_cast<size_t>(size - done));
    if (got <= 0) return 5;
    done += got;
  }
  swap(tmp);
  return 0;
}

int PKI_Buf::grow(int n) {
  if (n < len) return 1;
  if (n == len) return 0;
  PKI_Buf tmp;
  if (tmp.allocate(n) != 0) return 2;
  if (len > 0) memcpy(tmp.start, start, len);
  memset(tmp.start + len, 0, n - len);
  swap(tmp);
  return 0;
}

int PKI_Buf::growRandom(int n) {
  if (n < len) return 1;
  if (n == len) return 0;
  int old = len;
  if (grow(n) != 0) return 2;
  // On failure the buffer already has its new length, so 3 does not mean unchanged.
  if (RAND_bytes(start + old, n - old) != 1) return 3;
  return 0;
}

// Shortens or lengthens, keeping the common part. Bytes added here are not set, in contrast to
// grow.
int PKI_Buf::resize(int n) {
  if (n < 0) return 1;
  if (n == 0) return allocate(0);
  PKI_Buf tmp;
  if (tmp.allocate(n) != 0) return 1;
  int keep = len < n ? len : n;
  if (keep > 0 && start) memcpy(tmp.start, start, keep);
  swap(tmp);
  return 0;
}

// Inserts other at position, with its length in front as four big-endian bytes if asked. Putting 3
// bytes at 2 into a buffer of 10 with withLength gives add = 7: the 8 bytes from 2 on move to 9
// and len becomes 17.
int PKI_Buf::insert(int position, const PKI_Buf& other, bool withLength) {
  if (other.len < 0 || (other.len > 0 && !other.start)) return 1;
  if (position < 0 || position > len) return 2;
  if (other.len == 0 && !withLength) return 0;
  PKI_Buf prefix;
  if (withLength) {
    int e = prefix.initUInt32(static_cast<uint32_t>(other.len));
    if (e) return PkiError{4, e}.code();
  }
  PKI_Buf bytes(other);  // other may be this buffer
  if (bytes.len != other.len) return withLength ? 3 : 5;
  long add = long(bytes.len) + prefix.len;
  if (long(len) + add > INT_MAX) return withLength ? 3 : 5;
  int oldLen = len;
  if (grow(static_cast<int>(oldLen + add)) != 0) return withLength ? 3 : 5;
  memmove(start + position + add, start + position, oldLen - position);
  if (prefix.len) memcpy(start + position, prefix.start, prefix.len);
  if (bytes.len) memcpy(start + position + prefix.len, bytes.start, bytes.len);
  return 0;
}

int PKI_Buf::asString(std::string& out) const {
  out.clear();
  if (len > 0 && !start) return 1;
  // Zero bytes are dropped, so a stored terminator does not end up in the string.
  for (int i = 0; i < len; ++i)
    if (start[i]) out += static_cast<char>(start[i]);
  return 0;
}

int PKI_Buf::saveFile(const char* path, bool append) const {
  if (!path || !*path) return 6;
  if (len > 0 && !start) return 2;
  FilePtr f(fopen(path, append ? "ab" : "wb"));
  if (!f) return 1;
  if (len > 0 && fwrite(start, 1, len, f.get()) != size_t(len)) return 5;
  // A failure to write buffered data may show only here, and the closer ignores what fclose
  // returns.
  if (fflush(f.get()) != 0) return 5;
  return 0;
}

unsigned char* PKI_Buf::find(const unsigned char* pattern, int patternLen, const unsigned char* from) const {
  if (!pattern || patternLen <= 0 || !start || len <= 0) return nullptr;
  const unsigned char* end = start + len;
  const unsigned char* p = from ? from : start;
  // from equal to end is allowed and finds nothing, which lets a search resume right behind the
  // last hit.
  if (p < start || p > end) return nullptr;
  for (; end - p >= patternLen; ++p)
    if (*p == pattern[0] && memcmp(p, pattern, patternLen) == 0) return const_cast<unsigned char*>(p);
  return nullptr;
}

unsigned char* PKI_Buf::find(const char* pattern, const unsigned char* from) const {
  if (!pattern) return nullptr;
  size_t n = strlen(pattern);
  if (n > size_t(INT_MAX)) return nullptr;
  return find(reinterpret_cast<const unsigned char*>(pattern), static_cast<int>(n), from);
}

unsigned char* PKI_Buf::findWord(const unsigned char word[4], const unsigned char* from) const {
  return find(word, 4, from);
}

namespace PKI_Convert {

// Decodes leniently: armour lines, from a dash to the line end, are skipped, since their letters
// would otherwise decode as data; line breaks and other foreign characters are ignored; the first
// = ends the input.
int pem2Der(const PKI_Buf* in, PKI_Buf* out) {
  if (!in) return 1;
  if (!in->start) return 2;
  if (in->len < 1) return 3;
  if (!out) return 4;
  PKI_Buf tmp;
  if (tmp.allocate(in->len) != 0) return 5;
  bool skipping = false;
  int group[4];
  int g = 0, n = 0;
  for (int i = 0; i < in->len; ++i) {
    unsigned char c = in->start[i];
    if (skipping) {
      if (c == '\n') skipping = false;
      continue;
    }
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '-') {
      skipping = true;
      continue;
    } else if (c == '=')
      break;
    else
      continue;
    group[g++] = v;
    if (g == 4) {
      tmp.start[n++] = static_cast<unsigned char>((group[0] << 2) | (group[1] >> 4));
      tmp.start[n++] = static_cast<unsigned char>((group[1] << 4) | (group[2] >> 2));
      tmp.start[n++] = static_cast<unsigned char>((group[2] << 6) | group[3]);
      g = 0;
    }
  }
  // Two leftover characters hold one byte and three hold two: TWE= gives 4D 61. A single one has
  // too few bits and is dropped.
  if (g >= 2) tmp.start[n++] = static_cast<unsigned char>((group[0] << 2) | (group[1] >> 4));
  if (g == 3) tmp.start[n++] = static_cast<unsigned char>((group[1] << 4) | (group[2] >> 2));
  tmp.len = n;
  out->swap(tmp);
  return 0;
}

int der2Pem(const PKI_Buf* in, PKI_Buf* out, bool addNul) {
  if (!in) return 1;
  if (!in->start) return 2;
  if (in->len < 1) return 3;
  if (!out || in->len > (INT_MAX - 8) / 4 * 3) return 4;
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Each started group of three bytes becomes four characters: 4 bytes give 6 / 3 * 4 = 8.
  int chars = (in->len + 2) / 3 * 4;
  PKI_Buf tmp;
  if (tmp.allocate(chars + 1) != 0) return 4;
  const unsigned char* s = in->start;
  unsigned char* d = tmp.start;
  int i = 0;
  for (; i + 3 <= in->len; i += 3) {
    uint32_t v = (uint32_t(s[i]) << 16) | (uint32_t(s[i + 1]) << 8) | s[i + 2];
    *d++ = alphabet[v >> 18];
    *d++ = alphabet[(v >> 12) & 63];
    *d++ = alphabet[(v >> 6) & 63];
    *d++ = alphabet[v & 63];
  }
  int rest = in->len - i;
  if (rest) {
    uint32_t v = uint32_t(s[i]) << 16;
    if (rest == 2) v |= uint32_t(s[i + 1]) << 8;
    *d++ = alphabet[v >> 18];
    *d++ = alphabet[(v >> 12) & 63];
    *d++ = rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    *d++ = '=';
  }
  *d = 0;
  tmp.len = chars + (addNul ? 1 : 0);
  out->swap(tmp);
  return 0;
}

// Breaks the text into lines of 64 and puts the BEGIN and END lines around it; 130 characters make
// 3 lines. A counted terminator in the input would be wrapped as data, so use der2Pem without
// addNul.
int addHeader(const PKI_Buf* in, PKI_Buf* out, const char* label) {
  if (!in) return 1;
  if (!in->start) return 2;
  if (in->len < 1) return 3;
  if (!out) return 4;
  label = orEmpty(label);
  int lines = in->len / 64 + (in->len % 64 ? 1 : 0);
  if (in->len > INT_MAX - lines) return 5;
  PKI_Buf body;
  if (body.allocate(in->len + lines) != 0) return 5;
  unsigned char* d = body.start;
  for (int i = 0; i < in->len; i += 64) {
    int n = in->len - i < 64 ? in->len - i : 64;
    memcpy(d, in->start + i, n);
    d += n;
    *d++ = '\n';
  }
  PKI_Buf line;
  if (line.init(std::string("-----BEGIN ") + label + "-----\n") != 0) return 2;
  if (body.insert(0, line, false) != 0) return 3;
  if (line.init(std::string("-----END ") + label + "-----\n") != 0) return 4;
  if (body.insert(body.len, line, false) != 0) return 3;
  out->swap(body);
  return 0;
}

char* strToLower(char* text) {
  if (!text) return text;
  // tolower is undefined for negative values other than EOF, hence the cast.
  for (char* p = text; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  return text;
}

}  // namespace PKI_Convert
