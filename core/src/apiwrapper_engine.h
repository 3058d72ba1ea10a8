#pragma once
#include <string>

namespace kmtvxe {

// File name of the PKCS#11 engine.
extern const char kEngineFileName[];

// Loads the engine from engineDir (null or empty: the system engine folder) and points it at the
// bound module. 0, 527, 691 or 960-977; for the last, `detail` holds OpenSSL's text of the failure.
int loadEngine(const char* engineDir, std::string& detail);

}  // namespace kmtvxe
