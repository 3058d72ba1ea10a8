// Parameter and text helpers shared by the web API programs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace webapi {

// Reads exactly length characters as a decimal integer with an optional leading "-". Returns 0 and
// the value, or 2044 (a character that is not a digit), 2042 (above maximum, or too large for 64 bits),
// 2043 (below minimum). The empty text and "-" read as 0. Refusals are logged.
int str2int(const char* text, int length, int& value, int minimum, int maximum);
inline int str2int(const std::string& text, int& value, int minimum, int maximum) {
  return str2int(text.data(), static_cast<int>(text.size()), value, minimum, maximum);
}

// One token-filter test (kinds 0 to 6, sense 1 keep matches, 0 keep non-matches).
bool objIsValid(int kind, std::string filterValue, int sense, std::string candidate);

void trimString(std::string& text);              // blanks (32) only
std::string trimWhite(const std::string& text);  // isspace at both ends
char* trimCString(char* text);
void replaceAll(std::string& text, const std::string& pattern, const std::string& replacement);
void unescapeText(std::string& text);
std::vector<std::string> splitString(const std::string& text, const std::string& separator);
std::vector<std::u16string> splitWideString(const std::u16string& text, const std::string& separator);
std::vector<uint8_t> base64ToBytes(const std::string& text);
bool isAllDigits(const char* text);
std::string toLower(std::string text);
std::string toUpper(std::string text);

// Length of the well-formed UTF-8 sequence at s (its code point in *codePoint), 0 when malformed.
size_t utf8SequenceLength(const unsigned char* s, size_t n, uint32_t* codePoint = nullptr);
// UTF-8 and UTF-16; false when the input is not well formed (the output is then empty).
bool utf8ToUtf16(const std::string& in, std::u16string& out);
bool utf16ToUtf8(const std::u16string& in, std::string& out);

}  // namespace webapi
