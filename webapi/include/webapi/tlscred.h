// The HTTPS listener's certificate and key: files of the installation, never built into the program.
#pragma once
#include <string>

namespace webapi {

struct WebApiConfig;

// Makes a self-signed RSA-2048 pair for localhost and 127.0.0.1 (owner-only permissions) when neither
// file exists; *made tells whether this call made it. Programs that start together (the watchdog starts
// two) end with one pair: the first to place its key places its certificate, the others take that
// pair. False with a reason when making it fails.
bool ensureTlsPair(const std::string& certPath, const std::string& keyPath, std::string& error,
                   bool* made = nullptr);
// Reads both PEM texts. False with a reason when either is missing or unreadable.
bool readTlsPair(const std::string& certPath, const std::string& keyPath, std::string& cert, std::string& key,
                 std::string& error);
// Both: the pair for an HTTPS listener, made at the first start, and a line on standard output that
// says where a pair made now lies.
bool takeTlsPair(const std::string& certPath, const std::string& keyPath, std::string& cert, std::string& key,
                 std::string& error);

// takeTlsPair for the configuration's pair; one in the user's own folder (the program's folder not being
// the user's to write) has that folder made owner-only at need, and says where it lies.
bool takeConfiguredTlsPair(const WebApiConfig& cfg, std::string& cert, std::string& key, std::string& error);

}  // namespace webapi
