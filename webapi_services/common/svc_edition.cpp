/*
 * Derives names, ports and protocol of an edition by searching the program's file-name stem for
 * words. The watchdog's result also names the GUI and slot watcher programs of the same edition,
 * so the prefixes and suffixes built here must match the installed file names.
 */
#include "svc_edition.h"

#include "webapi/textutil.h"

namespace svc {

ServiceEdition serviceEditionFromStem(const std::string& stem) {
  ServiceEdition e;
  std::string namePrefix, servicePrefix;
  auto has = [&](const char* word) { return stem.find(word) != std::string::npos; };
  // "https" is tried first because it contains "http".
  std::string protocol = has("https") ? "https" : has("http") ? "http" : "";
  if (has("ketro")) {
    bool capi = has("ketro_capi");
    e.capi = capi;
    e.eventSource = capi ? "Ketro CAPI Watch Dog Web API Service " : "Ketro Watch Dog Web API Service ";
    namePrefix = capi ? "ketro_capi_" : "ketro_";
    servicePrefix = capi ? "Ketro CAPI " : "Ketro ";
  } else if (has("capi")) {
    e.capi = true;
    e.eventSource = "Mirabex CAPI Watch Dog Web API Service ";
    e.defaultHttpPort = "45154";
    e.defaultHttpsPort = "45054";
    // Only the CAPI edition's row without a protocol carries its own names.
    if (protocol.empty()) {
      namePrefix = "capi_";
      servicePrefix = "CAPI ";
    }
  }
  if (!protocol.empty()) {
    e.protocolMode = protocol;
    servicePrefix += webapi::toUpper(protocol) + " ";
  }
  std::string suffix = protocol.empty() ? "" : "_" + protocol;
  e.guiProgram = namePrefix + "mirabexwebapi_gui" + suffix;
  e.swProgram = namePrefix + "mirabexwebapi_sw" + suffix;
  e.serviceName = servicePrefix + "Mirabex Web API";
  e.instanceName = "Global\\" + namePrefix + "mirabexwebapi_srv" + suffix + "_id";
  return e;
}

const webapi::ProgramNames& slotWatcherProgramNames() {
  static const webapi::ProgramNames n{
      "sw", "Mirabex Web API(SW)", "48184", "48084", "35153", "35053", "48184", "48084", "SW_", "tq_sw_main"};
  return n;
}

webapi::Edition slotWatcherEditionFromStem(const std::string& stem) {
  webapi::Edition e = webapi::editionFromStem(stem, slotWatcherProgramNames());
  // Replaces only the unchanged base name; an event source that the edition set itself stays.
  if (e.eventSource == slotWatcherProgramNames().sourceBase) e.eventSource = "Mirabex Slot Watcher Web API";
  return e;
}

}  // namespace svc
