// Binding of a PKCS#11 module by path, and the re-initialisation some devices need.
#pragma once

namespace kmtvxe {

// setCryptoki's work after its checks: loads the module, hands it the configuration text, takes its
// function list and initialises it. 0, 509, 528, 529 or the module's CK_RV.
int bindModule(const char* modulePath, const char* configText);
// Looks for a slot whose device needs the module initialised again after a second binding.
void findReinitSlot();
void reinitializeModule();

}  // namespace kmtvxe
