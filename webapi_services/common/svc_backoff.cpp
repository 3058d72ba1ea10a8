/*
 * Doubles the wait after each quick end; a longer run clears it.
 */
#include "svc_backoff.h"

#include <algorithm>

namespace svc {

int RestartBackoff::ended(double ran) {
  if (ran >= kQuickEnd)
    wait_ = 0;
  else
    wait_ = wait_ == 0 ? 1 : std::min(wait_ * 2, kLongest);
  return wait_;
}

}  // namespace svc
