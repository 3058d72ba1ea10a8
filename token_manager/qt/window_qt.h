// The token manager's main window and forms as Qt 6 Widgets.
#pragma once

#include <string>

namespace tokman {

// Shows the main window over the token module and runs until it closes; the exit code of the program.
int runWindow(int argc, char** argv, const std::string& commandLine);

}  // namespace tokman
