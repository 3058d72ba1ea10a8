/*
 * Checks and converts the text that requests and configuration carry: bounded integers, case,
 * trimming, splitting, base64, and UTF-8 to and from UTF-16. The functions keep no state of their
 * own, so calls need no order between them. Some change their argument in place, others return a
 * new value, and the converters that can fail report it through their return value. The UTF-8
 * reader builds on utf8SequenceLength, which alone decides what is well formed.
 */
#include "webapi/textutil.h"

#include <cctype>
#include <cstdint>
#include <cstring>

#include "webapi/eventlog.h"
#include "webapi/resultcodes.h"

namespace webapi {
namespace {

// Logs the code and hands it back, so that str2int can refuse in a single return statement.
int refuse(int code) {
  std::string where = locationTag(__LINE__, "tq_webmthod", "str2int");
  writeLog(code, kRecordError, resultMessage(code, &where));
  return code;
}

}  // namespace

// Returns 0 and sets value, or returns a refusal code and leaves value as it was. Both bounds are
// inclusive.
int str2int(const char* text, int length, int& value, int minimum, int maximum) {
  // Null text or a negative length counts as empty text. That yields 0, as does a lone "-", and 0
  // must still lie within the bounds.
  if (!text || length < 0) length = 0;
  bool negative = false;
  int i = 0;
  if (length > 0 && text[0] == '-') {
    negative = true;
    i = 1;
  }
  // 64 bits hold any 32-bit bound; digits beyond that are refused as too large rather than wrapped.
  int64_t v = 0;
  bool overflow = false;
  for (; i < length; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return refuse(kNotDigits);
    // Once v has passed 2^40 it stops growing, yet the scan goes on, so a later non-digit is still
    // reported as kNotDigits rather than as a range error. The last step before the stop reaches
    // at most 2^40 * 10 + 9, well inside 64 bits.
    if (!overflow) {
      v = v * 10 + (c - '0');
      if (v > (int64_t{1} << 40)) overflow = true;
    }
  }
  if (overflow) return refuse(negative ? kBelowMinimum : kAboveMaximum);
  if (negative) v = -v;
  if (v > maximum) return refuse(kAboveMaximum);
  if (v < minimum) return refuse(kBelowMinimum);
  value = static_cast<int>(v);
  return 0;
}

std::string toLower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which bytes above 0x7F become where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string toUpper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool objIsValid(int kind, std::string a, int sense, std::string b) {
  // An empty a is refused before sense is looked at, so it fails the negated comparisons too.
  if (a.empty()) {
    std::string where = locationTag(__LINE__, "tq_webmthod", "objIsValid");
    writeLog(kEmptyTokenFilter, kRecordError, resultMessage(kEmptyTokenFilter, &where));
    return false;
  }
  auto folded = [](std::string s) {
    trimString(s);
    return toLower(s);
  };
  // With sense non-zero, kind 4 looks for b inside a and kind 5 for a inside b: a "Token One" with
  // b "One" passes kind 4 and fails kind 5. An empty b passes kind 4, since an empty string is
  // found at position 0.
  if (sense != 0) {
    switch (kind) {
      case 0:
      case 3:
        return folded(a) == folded(b);
      case 1:
      case 2:
        return a == b;
      case 4:
        return a.find(b) != std::string::npos;
      case 5:
        return b.find(a) != std::string::npos;
      // Works in the direction of kind 5, but ignores case and outer spaces. An a of spaces alone
      // folds to empty and so matches whatever b holds.
      case 6:
        return folded(b).find(folded(a)) != std::string::npos;
      default:
        return false;
    }
  }
  if (kind < 0) return false;
  if (kind <= 3) return a != b;
  if (kind == 4) return a.find(b) == std::string::npos;
  if (kind == 5) return b.find(a) == std::string::npos;
  return false;
}

// Strips the space character only; tabs and line ends stay, unlike in trimWhite.
void trimString(std::string& text) {
  size_t b = text.find_first_not_of(' ');
  // Empty or all-space text has no first character to keep, and substr would throw on npos.
  if (b == std::string::npos) {
    text.clear();
    return;
  }
  size_t e = text.find_last_not_of(' ');
  text = text.substr(b, e - b + 1);
}

std::string trimWhite(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

// Works inside the caller's buffer, which must be writable: trailing blanks become terminators,
// and the result may point past the start. Whoever owns the buffer must release it by the original
// pointer, not by this one.
char* trimCString(char* text) {
  if (!text) return text;
  while (*text && std::isspace(static_cast<unsigned char>(*text))) ++text;
  size_t n = std::strlen(text);
  while (n > 0 && std::isspace(static_cast<unsigned char>(text[n - 1]))) text[--n] = 0;
  return text;
}

void replaceAll(std::string& text, const std::string& pattern, const std::string& replacement) {
  // An empty pattern would match at every position and the loop would not end.
  if (pattern.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(pattern, pos)) != std::string::npos) {
    text.replace(pos, pattern.size(), replacement);
    // Stepping over the inserted text keeps it from being searched again, so replacing "a" with
    // "aa" ends.
    pos += replacement.size();
  }
}

void unescapeText(std::string& text) {
  replaceAll(text, "\\n", "\n");
  replaceAll(text, "\\\\", "\\");
  replaceAll(text, "\\&", "&");
  replaceAll(text, "\\r", "\r");
  replaceAll(text, "\\t", "\t");
  replaceAll(text, "\\f", "\f");
}

// Empty pieces are kept: "a;;b;" split at ";" gives "a", "", "b" and "". Empty text gives one
// empty piece, while an empty separator gives no pieces at all.
std::vector<std::string> splitString(const std::string& text, const std::string& separator) {
  std::vector<std::string> out;
  if (separator.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(separator, start);
    if (pos == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + separator.size();
  }
}

std::vector<std::u16string> splitWideString(const std::u16string& text, const std::string& separator) {
  // Widens the separator byte by byte, which yields the same characters for ASCII separators.
  std::u16string sep(separator.begin(), separator.end());
  std::vector<std::u16string> out;
  if (sep.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    if (pos == std::u16string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + sep.size();
  }
}

// Decoding ends quietly at the first character outside the alphabet, be it "=" or a line break,
// and returns what was decoded up to there.
std::vector<uint8_t> base64ToBytes(const std::string& text) {
  std::vector<uint8_t> out;
  uint32_t group = 0;
  int n = 0;
  for (char c : text) {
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
    else
      break;
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      out.push_back(static_cast<uint8_t>(group >> 16));
      out.push_back(static_cast<uint8_t>(group >> 8));
      out.push_back(static_cast<uint8_t>(group));
      group = 0;
      n = 0;
    }
  }
  // A short last group holds 12 or 18 bits, whose lowest 4 or 2 are padding and are shifted out.
  // "TWE=" leaves 19, 22, 4, so group is 79236 and the bytes are 77 and 97, "Ma". A single
  // leftover character has only 6 bits and is dropped.
  if (n == 2) {
    out.push_back(static_cast<uint8_t>(group >> 4));
  } else if (n == 3) {
    out.push_back(static_cast<uint8_t>(group >> 10));
    out.push_back(static_cast<uint8_t>(group >> 2));
  }
  return out;
}

// Empty text passes, as it holds no other character; null does not.
bool isAllDigits(const char* text) {
  if (!text) return false;
  for (; *text; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

// Returns the byte length of the character at s, or 0 when it is malformed or cut off by n. The
// code point is written only on success, and codePoint may be null.
size_t utf8SequenceLength(const unsigned char* s, size_t n, uint32_t* codePoint) {
  if (n == 0) return 0;
  uint32_t c = s[0];
  size_t extra;
  uint32_t min;
  if (c < 0x80) {
    if (codePoint) *codePoint = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    // min is the smallest code point that needs this length. C0 80 decodes to 0, below 0x80, and
    // is refused as overlong.
    extra = 1, c &= 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2, c &= 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3, c &= 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (extra >= n) return 0;
  for (size_t k = 1; k <= extra; ++k) {
    if ((s[k] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (s[k] & 0x3F);
  }
  // Overlong forms, surrogates and values past Unicode are not well formed.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  if (codePoint) *codePoint = c;
  return extra + 1;
}

// All or nothing: one malformed sequence empties out and returns false, so a caller never sees a
// partial conversion.
bool utf8ToUtf16(const std::string& in, std::u16string& out) {
  out.clear();
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size(), i = 0;
  while (i < n) {
    uint32_t c = 0;
    size_t len = utf8SequenceLength(s + i, n - i, &c);
    if (len == 0) {
      out.clear();
      return false;
    }
    // Code points past 0xFFFF need a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose upper
    // ten bits give 0xD83D and lower ten 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += len;
  }
  return true;
}

bool utf16ToUtf8(const std::u16string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t c = in[i];
    // A high surrogate must be followed at once by a low one. The pair is joined into one code
    // point and the extra step of i consumes its second half; an unpaired half fails the whole
    // conversion.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) {
        out.clear();
        return false;
      }
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      out.clear();
      return false;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return true;
}

}  // namespace webapi
