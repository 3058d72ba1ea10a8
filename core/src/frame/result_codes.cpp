/*
 * Turns result codes into texts through a table built once from the code list, and maps OpenSSL's
 * dynamic-library failure reasons onto codes of that list. The encryption failure codes have no
 * fixed text: they share one process-wide string, which setCryptFailureDetail replaces and
 * errorMessage copies, both under the same mutex.
 */
#include "frame/result_codes.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace kmtvxe {

const char kUnknownCodeText[] = "Unknown return code";

namespace {

using TextTable = std::unordered_map<uint32_t, const char*>;

void addText(TextTable& t, int value, const char* text) {
  // A null text adds no entry, so errorMessage answers kUnknownCodeText for that code. Of two
  // names with one value the first text stays.
  if (text) t.emplace(static_cast<uint32_t>(value), text);
}

const TextTable& texts() {
  static const TextTable table = [] {
    TextTable t;
#define KMTVXE_RESULT_TEXT(name, value, text) addText(t, value, text);
#define KMTVXE_RESULT_SKIP(name, target)
    KMTVXE_RESULT_CODES(KMTVXE_RESULT_TEXT, KMTVXE_RESULT_SKIP)
#undef KMTVXE_RESULT_TEXT
#undef KMTVXE_RESULT_SKIP
    return t;
  }();
  return table;
}

std::mutex& cryptTextMutex() {
  static std::mutex m;
  return m;
}

std::string& cryptText() {
  static std::string s;
  return s;
}

}  // namespace

std::string errorMessage(int code) {
  if (code >= kSoftwareRsaPkcs1Failed && code <= kSoftwareRsaRawFailed) {
    std::lock_guard<std::mutex> g(cryptTextMutex());
    return cryptText();
  }
  auto it = texts().find(static_cast<uint32_t>(code));
  return it == texts().end() ? std::string(kUnknownCodeText) : std::string(it->second);
}

void setCryptFailureDetail(const std::string& detail) {
  std::lock_guard<std::mutex> g(cryptTextMutex());
  cryptText() = "Encryption is fialed due to:: " + detail;
}

int dsoReasonToCode(unsigned long reason) {
  // OpenSSL's DSO reasons 100 to 117 map one to one onto 960 to 977.
  if (reason < 100 || reason > 117) return kDsoEngineFailed;
  // Reason 105 gives 960 + 5 = 965.
  return static_cast<int>(kDsoCtrlFailed + (reason - 100));
}

}  // namespace kmtvxe
