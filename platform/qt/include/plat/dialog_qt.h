// Qt 6 Widgets windows for plat::runDialog.
#pragma once
#include <string>

#include "plat/dialog.h"

namespace plat {

// The backend of real windows. Needs a display (or QT_QPA_PLATFORM); without one run() and wait()
// fail, as a dialog that cannot be created does.
DialogBackend& qtDialogBackend();

// Builds the dialog, runs its opening handler and saves a picture of it as PNG, without waiting for
// input. False when it cannot be drawn or saved.
bool renderDialogPng(const DialogSpec& spec, const DialogHandlers& handlers, const std::string& pngPath);

}  // namespace plat
