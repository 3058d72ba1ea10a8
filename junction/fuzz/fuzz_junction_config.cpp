// Fuzzes the junction's configuration reader with the rules of a configuration text (which ends at its
// first NUL, as the text handed to the junction is a C string) and of the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  junction::ConfigReader text;
  junction::ConfigReader file;
  const int textError = junction::parseConfigText(input.substr(0, input.find('\0')), text);
  const int fileError = junction::parseConfigLines(input, file, true);
  // A bad line's number lies within the input.
  if (textError < 0 || fileError < 0 || static_cast<size_t>(fileError) > size) std::abort();
  // The first bad line is the one reported, and a bad line is always counted.
  if ((fileError == 0) != (file.badLines() == 0) || (textError == 0) != (text.badLines() == 0)) std::abort();
  if (fileError > 0 && file.firstBadLine().rfind("line " + std::to_string(fileError) + ": ", 0) != 0)
    std::abort();
  for (const junction::ConfigReader* r : {&text, &file}) {
    junction::readModuleList(*r);
    junction::readModuleList(*r, "ALLOWED_LIBRARY_");
    r->getBoolean("LOG", "ACTIVE", true);
    r->getBoolean("LOG", "MULTI_LOG_FILE", false);
    r->get("LOG", "PATH", "");
    r->get("Cryptoki", "ALLOWED_FOLDER", "");
    r->keysOf("Cryptoki");
    // Every key the reader holds came from a line.
    for (const auto& k : r->keys())
      if (k.lines.empty()) std::abort();
  }
  return 0;
}
