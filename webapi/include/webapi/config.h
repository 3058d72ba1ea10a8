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

// A line of the file that stopped its load, or that the load passed over; or the file itself.
struct ConfigProblem {
  int code = 0;  // 2012, 2021, 2022; 0 for a line passed over
  int line = 0;  // 1-based; 0 for the file as a whole
  std::string key;
  std::string text;  // for a person: "line 3: ..." or what is wrong with the file
};

// The key/value text of "mirabexwebapi.cfg".
class ConfigFile {
 public:
  // Reads the file (empty path: the path of the last load). 0, 2012, 2021 or 2022. The file must be a
  // regular file that only its owner, root or this program's user, may change (it names the modules
  // pages may load): another is refused with 2012.
  int load(const std::string& path = "");
  // What stopped the last load (code 0 when it did not stop), and the lines it passed over.
  const ConfigProblem& failure() const { return failure_; }
  const std::vector<ConfigProblem>& passedOver() const { return passedOver_; }
  // 0 and the value, or 2023. Keys containing "ORIGIN_ADDR" gather every entry containing them,
  // joined by ";" in file order, until an entry equal to the key replaces them.
  int getValue(const std::string& key, std::string& value, bool quiet = false) const;
  const std::vector<ConfigEntry>& entries() const { return entries_; }

 private:
  int fail(int code, int line, const std::string& key, const std::string& text);
  std::string path_;
  std::vector<ConfigEntry> entries_;
  ConfigProblem failure_;
  std::vector<ConfigProblem> passedOver_;
};

// Tells a person at the terminal, on standard error, one line each, what the load of the file at path
// stopped at or passed over; consequence follows the line of a stopped load ("no setting of the file
// is used ...").
void sayConfigProblems(const ConfigFile& file, const std::string& path, const std::string& consequence);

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
  // Set when the pair lives in the user's own folder (the program's folder is not the user's to write):
  // that folder, made owner-only at need.
  std::string tlsPairFolder;
  std::string moduleAllowList;  // PKCS#11 modules a page may bind, ";"-separated
  bool fileFound = false;       // the configuration file exists
  bool loadFailed = false;      // it exists but could not be read: the check runs closed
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
