// Which PKCS#11 modules a page may have the core library bind.
#pragma once
#include <string>

namespace webapi {

// Installed name of the junction that a type-1 binding loads.
inline constexpr const char* kJunctionModuleName = "kmtvxe_p11junction.so";

// True when path names (after resolving links) one of the ";"-separated allowed files.
bool moduleAllowed(const std::string& path, const std::string& allowList);

// Checks a page's binding request. Type 0: text is the module path (a bare name means the file in
// programFolder). Type 1: text is the junction's configuration; the junction beside the program is
// bound and every module the text names must be allowed. Returns 0 with the module path and
// configuration text to hand to the core library, or 2009 (refused holds the module the allow-list
// does not name, empty for a bad type).
int checkModuleBinding(int type, const std::string& text, const std::string& allowList,
                       const std::string& programFolder, std::string& modulePath, std::string& configText,
                       std::string* refused = nullptr);
// Tells the event log and a person at the terminal of a module the allow-list does not name, whatever
// TQ_LOG says; returns the text told. The page learns none of it (kModuleRefusalReply).
std::string tellModuleRefusal(const std::string& refused, const std::string& configPath);
// What the page is told: the key and the refusal, and no path of this machine.
inline constexpr const char* kModuleRefusalReply =
    "The PKCS#11 module may not be bound: it is not in TQ_CRYPTOKI_ALLOW";

}  // namespace webapi
