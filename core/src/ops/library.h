// Start-up of the library: the PKI object library, OpenSSL's algorithms and error texts.
#pragma once

namespace kmtvxe {

// initVXE's work; may run again.
void startLibrary();

}  // namespace kmtvxe
