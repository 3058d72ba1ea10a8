// Whether this process runs in the browser's protected mode, where mass-storage tokens are reached
// through the proxy pipe. Asked of "IEIsProtectedModeProcess" in the system folder's "ieframe.so".
#pragma once

#include <cstdint>

namespace hiddev {

inline constexpr int32_t kS_OK = 0;
inline constexpr int32_t kE_NOTIMPL = static_cast<int32_t>(0x80004001u);

// The call's HRESULT; *flag takes its answer. A missing library or function counts as E_NOTIMPL (flag
// untouched). S_OK and E_NOTIMPL are kept for the rest of the process; other errors are asked again.
int32_t is_ie_protected_mode(int* flag);
// Forgets the kept answer (tests that change the system folder).
void forget_protected_mode();

}  // namespace hiddev
