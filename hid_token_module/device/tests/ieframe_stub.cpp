// The system folder's "ieframe" of a process in protected mode.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int32_t IEIsProtectedModeProcess(int* result) {
  *result = 1;
  return 0;  // S_OK
}
