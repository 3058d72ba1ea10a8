/*
 * Works out how a program of this family should run, from its own file name and from the settings
 * file beside it. getCfgParam leads: it derives the edition from the name, fills in default paths,
 * then has ConfigFile::load parse the file into entries and picks the settings out with getValue.
 * Settings are overwritten only by values that were found, so defaults have to be in place before
 * the reads begin. A failed load leaves no entries, and its reason stays in the ConfigFile until
 * the next load, for sayConfigProblems to print.
 */
#include "webapi/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "plat/dynload.h"
#include "plat/filetext.h"
#include "plat/paths.h"
#include "plat/eventlog.h"
#include "webapi/console.h"
#include "webapi/eventlog.h"
#include "webapi/resultcodes.h"
#include "webapi/textutil.h"

namespace webapi {
namespace {

// The line is the one in this source that the caller passes as __LINE__, not a line of the
// settings file. Code 0 is logged as information, any other code as an error.
void record(int code, const std::string& function, int line, const std::string& source = "tq_main") {
  std::string where = locationTag(line, source, function);
  reportEvent(resultMessage(code, &where), code == 0 ? kRecordInformation : kRecordError);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Settings files are small; a larger one is no settings file.
constexpr size_t kMaxConfigBytes = 1024 * 1024;

// The whole file, when it is a regular file that only its owner (root or this program's user) may
// change; else why not. Opened without waiting, so that a FIFO in its place cannot hold the start up.
bool readOwnFile(const std::string& path, std::string& content, std::string& why) {
  // The check works on the file's stat data and answers with the reason for a refusal; an empty
  // string accepts the file.
  plat::FileText file = plat::readFileText(path, kMaxConfigBytes, [](const struct stat& st) -> std::string {
    if (st.st_uid != 0 && st.st_uid != geteuid())
      return "belongs to user " + std::to_string(st.st_uid) + ", neither root nor the user of this program";
    // Applies to root's files too: mode 0644 passes, 0664 is refused.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
      return "may be changed by other users than its owner (mode " + plat::modeText(st.st_mode) +
             "): chmod go-w it to have it used";
    return std::string();
  });
  using Fault = plat::FileText::Fault;
  switch (file.fault) {
    case Fault::None:
      content = std::move(file.text);
      return true;
    case Fault::CannotOpen:
      why = std::string("cannot be opened (") + std::strerror(file.error) + ")";
      break;
    case Fault::NotRegular:
      why = "is not a regular file";
      break;
    case Fault::Refused:
      why = file.refusal;
      break;
    case Fault::TooLarge:
      why = "is larger than " + std::to_string(kMaxConfigBytes) + " bytes";
      break;
    case Fault::CannotRead:
      why = std::string("cannot be read (") + std::strerror(file.error) + ")";
      break;
  }
  return false;
}

// Whether any of the three programs, in any edition, reads the key: the file is shared, so a key one
// program reads is no stranger to the others.
bool knownKey(const std::string& key) {
  static const char* const kGlobal[] = {
      "TQ_LOG",           "TQ_KEEP_SESSION", "TQ_ORIGIN", "TQ_HTTPS_CERT_FILE", "TQ_HTTPS_KEY_FILE",
      "TQ_CRYPTOKI_ALLOW"};
  for (const char* k : kGlobal)
    if (key == k) return true;
  // A substring test, so TQ_ORIGIN_ADDR_2 is known as well.
  if (key.find("TQ_ORIGIN_ADDR") != std::string::npos) return true;  // gathered with its suffixes
  // Builds 2 x 3 x 4 = 24 names, such as TQ_CAPI_SRV_HTTPS_PORT. A listener key added to
  // getCfgParam must be added here too, or load warns about it.
  for (const char* edition : {"TQ_", "TQ_CAPI_"})
    for (const char* program : {"", "SRV_", "SW_"})
      for (const char* listener : {"HTTP", "HTTPS", "HTTP_PORT", "HTTPS_PORT"})
        if (key == std::string(edition) + program + listener) return true;
  return false;
}

// An absolute path stays as it is, and so does an empty value, which would otherwise turn into the
// folder itself. The folder must end with a slash, as none is put in between.
std::string besideProgram(const std::string& folder, const std::string& value) {
  if (value.empty() || value[0] == '/') return value;
  return folder + value;
}

}  // namespace

const ProgramNames& guiProgramNames() {
  // The values are positional and must follow the member order of ProgramNames. The object is
  // static, so the returned reference stays valid.
  static const ProgramNames n{
      "gui", "Mirabex Web API(GUI)", "58185", "58085", "55155", "55055", "58185", "58085", ""};
  return n;
}

std::string programStem(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Cuts at the first dot, not the last: "/opt/x/capi_https.v2.bin" gives "capi_https".
  name = name.substr(0, name.find('.'));
  if (name.size() > 49) name.resize(49);
  return name;
}

// Finds its words anywhere in the stem, in lower case only. "capi_https" gives the CAPI ports,
// protocol mode "https", an event source starting "CAPI HTTPS " and an instance name ending
// "_https_id".
Edition editionFromStem(const std::string& stem, const ProgramNames& names) {
  Edition e;
  std::string sourcePrefix, namePrefix;
  bool ketro = stem.find("ketro") != std::string::npos;
  e.defaultHttpPort = names.plainHttpPort;
  e.defaultHttpsPort = names.plainHttpsPort;
  // Must be tested before the plain "capi" branch, because a name with both words would match that
  // one as well and get the wrong ports.
  if (ketro) {
    if (stem.find("ketro_capi") != std::string::npos) {
      e.capi = true;
      sourcePrefix = "Ketro CAPI ";
      namePrefix = "ketro_capi_";
      e.defaultHttpPort = names.ketroCapiHttpPort;
      e.defaultHttpsPort = names.ketroCapiHttpsPort;
    } else {
      sourcePrefix = "Ketro ";
      namePrefix = "ketro_";
    }
  } else if (stem.find("capi") != std::string::npos) {
    e.capi = true;
    sourcePrefix = "CAPI ";
    namePrefix = "capi_";
    e.defaultHttpPort = names.capiHttpPort;
    e.defaultHttpsPort = names.capiHttpsPort;
  }
  std::string protocol;
  // "https" contains "http", so the longer word has to be looked for first.
  if (stem.find("https") != std::string::npos)
    protocol = "https";
  else if (stem.find("http") != std::string::npos)
    protocol = "http";
  // A stem without a protocol keeps the mode that Edition starts with.
  if (!protocol.empty()) {
    e.protocolMode = protocol;
    sourcePrefix += toUpper(protocol) + " ";
  }
  e.eventSource = sourcePrefix + names.sourceBase;
  // Edition, program word and protocol all enter the name, so that programs differing in one of
  // them do not share an instance name.
  e.instanceName = "Global\\" + namePrefix + "mirabexwebapi_" + names.word +
                   (protocol.empty() ? "" : "_" + protocol) + "_id";
  return e;
}

// Ends a load: drops the entries parsed so far, so nobody works with half a file, and hands the
// code back for the caller to return. Lines already passed over stay listed.
int ConfigFile::fail(int code, int line, const std::string& key, const std::string& text) {
  entries_.clear();
  failure_ = {code, line, key, text};
  record(code, "loadCfgFile", __LINE__);
  // The line and key, for whoever reads the log rather than the terminal.
  reportEvent(kConfigFileName + std::string(" ") + text, kRecordError);
  return code;
}

int ConfigFile::load(const std::string& path) {
  reportEvent("loadCfgFile is started", kRecordInformation);
  entries_.clear();
  failure_ = {};
  passedOver_.clear();
  // An empty path loads the file of the previous call again.
  if (!path.empty()) path_ = path;
  std::string content, why;
  if (path_.empty() || !readOwnFile(path_, content, why)) return fail(kFileAccess, 0, "", why);

  size_t pos = 0;
  int lineNo = 0;
  // Gives the next line without its ending and keeps the line count. The quoted-value loop below
  // uses it too, so lines inside a value are counted. A last line without a newline is still
  // delivered, and a final newline adds no empty line.
  auto next = [&](std::string& l) {
    if (pos >= content.size()) return false;
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    l = content.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    if (!l.empty() && l.back() == '\r') l.pop_back();
    return true;
  };
  std::string line;
  while (next(line)) {
    if (line.empty()) continue;
    // The mark counts only in the first column; an indented one is read as the start of a key.
    if (line[0] == '#' || line[0] == '[') {
      ConfigEntry e;
      e.value = line;
      (line[0] == '#' ? e.comment : e.section) = true;
      entries_.push_back(e);
      continue;
    }
    size_t i = 0;
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t keyStart = i;
    while (i < line.size() && !isBlank(line[i]) && line[i] != '=') ++i;
    // The key ends at a blank or an equals sign, and any run of both is then skipped, so KEY = "v"
    // and even KEY "v" are accepted.
    std::string key = line.substr(keyStart, i - keyStart);
    while (i < line.size() && (isBlank(line[i]) || line[i] == '=')) ++i;
    const std::string where = "line " + std::to_string(lineNo) + ": ";
    if (i >= line.size()) {
      // A line of blanks alone has no key either and is skipped without a report.
      if (!key.empty())
        passedOver_.push_back({0, lineNo, key, where + key + " has no value: the line is passed over"});
      continue;
    }
    if (line[i] != '"') {
      // Tells two mistakes apart by whether an equals sign stands before the value. "hello world"
      // has none and is no pair at all, while TQ_LOG=true is a pair that lacks its quotes, so the
      // message can show the corrected line.
      if (line.find('=', keyStart) == std::string::npos || line.find('=', keyStart) > i)
        return fail(kValueNotQuoted, lineNo, key,
                    where + "this line is no key=\"value\" pair: " +
                        plat::escapeEventText(line.substr(keyStart, 60)));
      std::string given = line.substr(i);
      while (!given.empty() && isBlank(given.back())) given.pop_back();
      return fail(kValueNotQuoted, lineNo, key,
                  where + "the value of " + key + " is not in double quotes: write " + key + "=\"" +
                      plat::escapeEventText(given.substr(0, 60)) + "\"");
    }
    // Kept because lineNo moves on while a value spans lines, and messages must name the line
    // where it began.
    const int opened = lineNo;
    std::string rest = line.substr(i + 1);
    std::string value;
    size_t close;
    // A value runs to the next double quote, across lines if need be; there is no escape for a
    // quote inside it. Lines are joined with "\r\n" whatever ending the file uses, so K="a
    // followed by b" gives "a\r\nb". Text after the closing quote is ignored.
    while ((close = rest.find('"')) == std::string::npos) {
      value += rest + "\r\n";
      if (!next(rest))
        return fail(kValueNotClosed, opened, key,
                    "line " + std::to_string(opened) + ": the value of " + key +
                        " opens a double quote that no later line closes");
    }
    value += rest.substr(0, close);
    if (!knownKey(key)) {
      // A misspelt key is otherwise dropped without a word, and its setting silently keeps its default.
      const std::string text = "line " + std::to_string(opened) + ": " + plat::escapeEventText(key) +
                               " is no key of these programs (misspelt?): it is not used";
      passedOver_.push_back({0, opened, key, text});
      reportEvent(kConfigFileName + std::string(" ") + text, kRecordWarning);
    }
    // Unknown keys are stored too, and so are repeated ones; getValue then takes the first.
    entries_.push_back({key, value, false, false});
  }
  record(kSuccess, "loadCfgFile", __LINE__);
  return 0;
}

int ConfigFile::getValue(const std::string& key, std::string& value, bool quiet) const {
  if (!quiet) reportEvent("getValue is started to get " + key + " value", kRecordInformation);
  if (key.empty()) {
    if (!quiet) record(kBadSection, "getValue", __LINE__);
    return kBadSection;
  }
  // Origin addresses may be spread over suffixed keys: TQ_ORIGIN_ADDR_1="a" and
  // TQ_ORIGIN_ADDR_2="b" come back as "a;b". An entry with the exact key ends the search and is
  // returned alone, even after others were gathered.
  bool gather = key.find("ORIGIN_ADDR") != std::string::npos;
  std::string gathered;
  for (const ConfigEntry& e : entries_) {
    if (e.comment || e.section) continue;
    if (e.key == key) {
      value = e.value;
      if (!quiet) record(kSuccess, "getValue", __LINE__);
      return 0;
    }
    if (gather && e.key.find(key) != std::string::npos) {
      if (!gathered.empty()) gathered += ";";
      gathered += e.value;
    }
  }
  // A gathered key is never reported missing: with no match the value becomes empty and the result
  // is still 0. For other keys the caller's value is left untouched.
  if (gather) {
    value = gathered;
    if (!quiet) record(kSuccess, "getValue", __LINE__);
    return 0;
  }
  if (!quiet) reportEvent("getValue ::" + key + " is not in cfg file", kRecordError);
  return kBadSection;
}

void sayConfigProblems(const ConfigFile& file, const std::string& path, const std::string& consequence) {
  for (const ConfigProblem& p : file.passedOver()) sayFailure(path + " " + p.text);
  const ConfigProblem& f = file.failure();
  if (f.code != 0) sayFailure(path + " " + f.text + ": " + consequence);
}

// Any value containing "true" in any letter case is on; "1" and "yes" are off.
bool configBool(const std::string& value) { return toLower(value).find("true") != std::string::npos; }

std::string defaultModuleAllowList(const std::string& folder) {
  return folder + "tovelin11.so;" + folder + "TovelinHID_Pkcs11.so;" + folder + "Pkcs11-Junction.so";
}

void getCfgParam(const std::string& programPath, const ProgramNames& names, Edition& edition,
                 WebApiConfig& config, ConfigFile& file) {
  reportEvent("getCfgParam is started", kRecordInformation);
  edition = editionFromStem(programStem(programPath), names);
  const std::string folder = plat::folderOf(programPath);
  config.tlsCertFile = folder + kTlsCertFileName;
  config.tlsKeyFile = folder + kTlsKeyFileName;
  // An installed program's folder is root's: a user's program can neither make nor read a pair there, so
  // the pair is the user's own, in the user's settings folder.
  struct stat folderStat {};
  // The pair stays in the program's folder only if this user both owns that folder and can write
  // to it; a folder that cannot be examined counts as foreign.
  if (stat(folder.c_str(), &folderStat) != 0 || folderStat.st_uid != geteuid() ||
      access(folder.c_str(), W_OK) != 0) {
    const std::string own = plat::userConfigDir();
    // Without a settings folder for the user, the paths in the program's folder remain.
    if (!own.empty()) {
      config.tlsPairFolder = own + "/mirabexwebapi/";
      config.tlsCertFile = config.tlsPairFolder + kTlsCertFileName;
      config.tlsKeyFile = config.tlsPairFolder + kTlsKeyFileName;
    }
  }
  config.moduleAllowList = defaultModuleAllowList(folder);

  const std::string path = folder + kConfigFileName;
  // A missing file means the start values; one that is there but cannot be used is the load's failure.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    reportEvent(path, kRecordError);
    return;
  }
  config.fileFound = true;
  if (file.load(path) != 0) {
    config.loadFailed = true;
    return;
  }
  // Writes to the target only on success, so a missing key is logged and the default survives.
  auto read = [&](const std::string& key, std::string& out) {
    std::string v;
    if (file.getValue(key, v) != 0) {
      record(kBadConfigParam, "getCfgParam", __LINE__, names.source);
      return false;
    }
    out = v;
    return true;
  };
  auto readBool = [&](const std::string& key, bool& out) {
    std::string v;
    if (read(key, v)) out = configBool(v);
  };
  // With the key prefix "SRV_", a CAPI edition reads TQ_CAPI_SRV_HTTP and its siblings.
  const std::string p = (edition.capi ? "TQ_CAPI_" : "TQ_") + names.keyPrefix;
  readBool("TQ_LOG", config.log);
  bool on = false;
  std::string v;
  if (read(p + "HTTP", v)) {
    on = configBool(v);
    // The file can switch a listener on only within the edition's protocol: an "https" program
    // keeps HTTP off even when the key says true.
    config.httpOn = on && (edition.protocolMode == "both" || edition.protocolMode == "http");
  }
  if (read(p + "HTTPS", v)) {
    on = configBool(v);
    config.httpsOn = on && (edition.protocolMode == "both" || edition.protocolMode == "https");
  }
  read(p + "HTTP_PORT", config.httpPort);
  read(p + "HTTPS_PORT", config.httpsPort);
  readBool("TQ_KEEP_SESSION", config.keepSession);
  readBool("TQ_ORIGIN", config.originCheck);
  // Read only while the check is on. Without any address key the list becomes empty, since
  // gathering reports success.
  if (config.originCheck) read("TQ_ORIGIN_ADDR", config.originList);
  // Keys of this installation's own; absent means the defaults above, without a complaint.
  if (file.getValue("TQ_HTTPS_CERT_FILE", v, true) == 0) {
    config.tlsCertFile = besideProgram(folder, v);
    // Naming either file by hand ends the use of the user's own pair folder, even if the other
    // path still points there.
    config.tlsPairFolder.clear();
  }
  if (file.getValue("TQ_HTTPS_KEY_FILE", v, true) == 0) {
    config.tlsKeyFile = besideProgram(folder, v);
    config.tlsPairFolder.clear();
  }
  // Replaces the default list instead of adding to it, and relative names are not placed beside
  // the program as the two paths above are.
  if (file.getValue("TQ_CRYPTOKI_ALLOW", v, true) == 0) config.moduleAllowList = v;
}

}  // namespace webapi
