// The token's stored state as a text file: one record a line, a word then key=value fields, texts and
// bytes in hex, so that other software (and tests) can write a token as they would have left it.
//
//   hid-token-state 1
//   device version=0100 manufacturer=.. issuer=.. label=.. serial=.. hardware=0100 firmware=0201
//          sym=1027 asym=65536 hash=6 auth-algorithm=1025 total=131072 auth-key=.. auth-max=8
//          auth-left=8 raw-serial=.. oem=.. format-p1=0 format-parameter=0 next-application=1
//   application name=.. id=1 rights=255 next-container=2      (the records below belong to it)
//   pin type=admin|user key=.. max=10 left=10 min=4 max-length=16 default=1
//   file name=.. read=255 write=255 content=..
//   container name=.. id=1 hidden=0 ext=..                     (the records below belong to it)
//   key spec=0|1 der=..                                          (DER RSAPrivateKey)
//   cert spec=0|1 der=..
//
// (The device record is one line.) Numbers are decimal.
#pragma once

#include <string>

#include "hidsim/firmware.h"

namespace hidsim {

std::string serializeState(const TokenState& state);
// Throws std::runtime_error naming the line at fault.
TokenState parseState(const std::string& text);

// Whole-file helpers: the file is replaced atomically and readable by its owner only.
void writeStateFile(const std::string& path, const TokenState& state);
TokenState readStateFile(const std::string& path);

}  // namespace hidsim
