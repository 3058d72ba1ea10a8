// Subject-name record and the small text helpers shared by the library and its callers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/x509.h>

struct SubjectFields {
  std::string emailAddress;
  std::string commonName;
  std::string organizationName;
  std::string organizationalUnitName;
  std::string stateOrProvinceName;
  std::string localityName;
  std::string countryName;
  std::string serialNumber;
  std::string unstructuredName;
  std::string unstructuredAddress;
  std::string domainComponent;
  std::string ipAddress;
  std::string givenName;
  std::string surname;
  std::string title;
};

// One-line subject text: C=../S=../L=../O=../OU=../CN=../E=.. and so on; empty fields are left out.
void subjectFieldsToText(std::string& out, const SubjectFields& fields);
// Replaces surname and givenName by the name's first entry of each (absent: unchanged).
void getSurnameAndGivenName(SubjectFields& fields, const X509_NAME* name);
// New malloc'ed copy with every "," replaced; the caller frees it. Null on a missing argument or no memory.
char* replaceCommas(const char* text, const char* replacement);
std::string toHexUpper(const unsigned char* bytes, int length);
void toHexLower(std::string& out, int length, const unsigned char* bytes);
// Writes 2*length upper-case hex digits, no terminator.
void hexEncode(char* out, const unsigned char* bytes, int length);
// Clears the buffer up to its first zero byte (within capacity), then stores "%2x" pairs from its start.
// 1 when buf is null; 2 when the text holds more pairs than fit (the pairs that fit are stored).
int hexToBytes(unsigned char* buf, size_t capacity, const char* hex);
std::string stripPublicKeyArmour(const char* keyText);
// Strict Base64 check; decoded bytes, or empty when the text is not Base64.
std::vector<unsigned char> isBase64(const std::string& text);
char* trimSpaces(char* text);
void trimBlanks(std::string& text);
std::vector<std::string> tokenize(const std::string& text, const std::string& delimiter);
