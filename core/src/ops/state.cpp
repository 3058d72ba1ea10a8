/*
 * Holds the one static library state and stores secret text, overwriting the old characters before
 * their memory is released.
 */
#include "ops/state.h"

#include <openssl/crypto.h>

namespace kmtvxe {

void SecretText::set(const char* text) {
  clear();
  if (text) {
    text_ = text;
    present_ = true;
  }
}

void SecretText::clear() {
  if (!text_.empty()) OPENSSL_cleanse(&text_[0], text_.size());
  text_.clear();
  text_.shrink_to_fit();
  present_ = false;
}

LibState& state() {
  static LibState s;
  return s;
}

}  // namespace kmtvxe
