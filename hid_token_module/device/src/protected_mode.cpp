/*
 * Asks a system library once whether the process runs in protected mode and keeps the answer,
 * under a mutex, until forget_protected_mode drops it.
 */
#include "hiddev/protected_mode.h"

#include <plat/dynload.h>
#include <plat/settings.h>

#include <mutex>

namespace hiddev {
namespace {

std::mutex g_lock;
bool g_known = false;
int32_t g_result = kE_NOTIMPL;
int g_flag = 0;

}  // namespace

int32_t is_ie_protected_mode(int* flag) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_known) {
    int answer = *flag;
    int32_t hr = kE_NOTIMPL;
    plat::Library ieframe;
    if (ieframe.open(plat::systemDir() + "/ieframe.so")) {
      using Fn = int32_t (*)(int*);
      if (auto fn = reinterpret_cast<Fn>(ieframe.symbol("IEIsProtectedModeProcess"))) hr = fn(&answer);
    }
    // Other failures are returned but not kept, so the next call asks again. A missing library or
    // symbol leaves kE_NOTIMPL, which is kept.
    if (hr != kS_OK && hr != kE_NOTIMPL) return hr;
    g_known = true;
    g_result = hr;
    g_flag = answer;
  }
  if (g_result == kS_OK) *flag = g_flag;
  return g_result;
}

void forget_protected_mode() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_known = false;
}

}  // namespace hiddev
