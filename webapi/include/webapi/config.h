// Edition from the program's file name, and the configuration file "mirabexwebapi.cfg" beside it.
#pragma once
#include <string>
#include <vector>

namespace webapi {

// What distinguishes the three programs when their editions are named.
struct ProgramNames {
  std::string word;                           // "gui", "srv", "sw"
  std::string sourceBase;                     // "Mirabex Web API(GUI)"
  std::string plainHttpPort, plainHttpsPort;  // plain and Ketro editions
  std::string capiHttpPort, capiHttpsPort;    // CAPI edition
  std::string ketroCapiHttpPort, ketroCapiHttpsPort;
  std::string keyPrefix;           // extra key prefix of the program ("" for the web API, "SRV_", "SW_")
  std::string source = "tq_main";  // source name in the location of the program's own records
};
const ProgramNames& guiProgramNames();

struct Edition {
  std::string protocolMode = "both";  // "both", "http" or "https"
  std::string eventSource;
  std::string instanceName;  // Windows-style name of the single-instance object
  bool capi = false;
  std::string defaultHttpPort, defaultHttpsPort;
};

// The edition that a program file-name stem selects (case counts; "ketro" before "capi", "https"
// before "http").
Edition editionFromStem(const std::string& stem, const ProgramNames& names);
// The stem of a path: after the last "/" or "\", up to the first ".", at most 49 characters.
std::string programStem(const std::string& path);

struct ConfigEntry {
  std::string key, value;
  bool comment = false, section = false;
};

// The key/value text of "mirabexwebapi.cfg".
class ConfigFile {
 public:
  // Reads the file (empty path: the path of the last load). 0, 2012, 2021 or 2022.
  int load(const std::string& path = "");
  // 0 and the value, or 2023. Keys containing "ORIGIN_ADDR" gather every entry containing them,
  // joined by ";" in file order, until an entry equal to the key replaces them.
  int getValue(const std::string& key, std::string& value, bool quiet = false) const;
  const std::vector<ConfigEntry>& entries() const { return entries_; }

 private:
  std::string path_;
  std::vector<ConfigEntry> entries_;
};

struct WebApiConfig {
  bool log = false;
  bool httpOn = false;
  bool httpsOn = false;
  bool keepSession = false;
  bool originCheck = false;
  std::string httpPort, httpsPort;
  std::string originList;  // the configured origins, ";"-separated
  // Beyond the file's classic keys:
  std::string tlsCertFile, tlsKeyFile;  // HTTPS pair; beside the program by default
  std::string moduleAllowList;          // PKCS#11 modules a page may bind, ";"-separated
  bool fileFound = false;               // the configuration file exists
  bool loadFailed = false;              // it exists but could not be read: the check runs closed
};

inline constexpr const char* kConfigFileName = "mirabexwebapi.cfg";
inline constexpr const char* kTlsCertFileName = "mirabexwebapi_tls_cert.pem";
inline constexpr const char* kTlsKeyFileName = "mirabexwebapi_tls_key.pem";

// The suite's own modules in the installation folder: what pages may bind by default.
std::string defaultModuleAllowList(const std::string& folder);

// Reads the edition from the program path and the configuration beside it.
void getCfgParam(const std::string& programPath, const ProgramNames& names, Edition& edition,
                 WebApiConfig& config, ConfigFile& file);

// "true" anywhere in the lower-cased value.
bool configBool(const std::string& value);

}  // namespace webapi
