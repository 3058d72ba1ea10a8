// Edition tables of the two programs and their result texts.
#include <gtest/gtest.h>

#include "svc_backoff.h"
#include "svc_edition.h"
#include "svc_results.h"
#include "webapi/config.h"

// Feeds file name stems to serviceEditionFromStem and compares every derived field, including the
// names of the two programs the service looks after. Both default ports are checked even for an
// edition that serves one protocol.
TEST(ServiceEdition, FileNameSelectsNamesPortsAndKeys) {
  struct Row {
    const char* stem;
    const char* mode;
    bool capi;
    const char* source;
    const char* http;
    const char* https;
    const char* gui;
    const char* sw;
    const char* service;
    const char* instance;
  };
  // CAPI alone does not decide the ports: the ketro CAPI rows expect 38183 and 38083 like the
  // plain editions, and only the CAPI rows without ketro expect 45154 and 45054. A short stem such
  // as ketro_capi_srv still yields full names such as ketro_capi_mirabexwebapi_gui. The space at
  // the end of each source is part of the expected value.
  const Row rows[] = {
      {"ketro_capi_mirabexwebapi_srv_https", "https", true, "Ketro CAPI Watch Dog Web API Service ", "38183",
       "38083", "ketro_capi_mirabexwebapi_gui_https", "ketro_capi_mirabexwebapi_sw_https",
       "Ketro CAPI HTTPS Mirabex Web API", "Global\\ketro_capi_mirabexwebapi_srv_https_id"},
      {"ketro_capi_srv", "both", true, "Ketro CAPI Watch Dog Web API Service ", "38183", "38083",
       "ketro_capi_mirabexwebapi_gui", "ketro_capi_mirabexwebapi_sw", "Ketro CAPI Mirabex Web API",
       "Global\\ketro_capi_mirabexwebapi_srv_id"},
      {"ketro_srv_http", "http", false, "Ketro Watch Dog Web API Service ", "38183", "38083",
       "ketro_mirabexwebapi_gui_http", "ketro_mirabexwebapi_sw_http", "Ketro HTTP Mirabex Web API",
       "Global\\ketro_mirabexwebapi_srv_http_id"},
      {"capi_mirabexwebapi_srv_http", "http", true, "Mirabex CAPI Watch Dog Web API Service ", "45154",
       "45054", "mirabexwebapi_gui_http", "mirabexwebapi_sw_http", "HTTP Mirabex Web API",
       "Global\\mirabexwebapi_srv_http_id"},
      {"capi_mirabexwebapi_srv", "both", true, "Mirabex CAPI Watch Dog Web API Service ", "45154", "45054",
       "capi_mirabexwebapi_gui", "capi_mirabexwebapi_sw", "CAPI Mirabex Web API",
       "Global\\capi_mirabexwebapi_srv_id"},
      {"mirabexwebapi_srv_https", "https", false, "Mirabex Watch Dog Web API Service ", "38183", "38083",
       "mirabexwebapi_gui_https", "mirabexwebapi_sw_https", "HTTPS Mirabex Web API",
       "Global\\mirabexwebapi_srv_https_id"},
      {"mirabexwebapi_srv", "both", false, "Mirabex Watch Dog Web API Service ", "38183", "38083",
       "mirabexwebapi_gui", "mirabexwebapi_sw", "Mirabex Web API", "Global\\mirabexwebapi_srv_id"},
  };
  // The trace names the stem in a failure message, and EXPECT rather than ASSERT lets the
  // remaining fields and rows be checked after a mismatch.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.stem);
    svc::ServiceEdition e = svc::serviceEditionFromStem(r.stem);
    EXPECT_EQ(e.protocolMode, r.mode);
    EXPECT_EQ(e.capi, r.capi);
    EXPECT_EQ(e.eventSource, r.source);
    EXPECT_EQ(e.defaultHttpPort, r.http);
    EXPECT_EQ(e.defaultHttpsPort, r.https);
    EXPECT_EQ(e.guiProgram, r.gui);
    EXPECT_EQ(e.swProgram, r.sw);
    EXPECT_EQ(e.serviceName, r.service);
    EXPECT_EQ(e.instanceName, r.instance);
  }
  // The base name ends at its first ".": a word after it selects nothing.
  EXPECT_EQ(
      svc::serviceEditionFromStem(webapi::programStem("/opt/x/mirabexwebapi_srv.https.bin")).protocolMode,
      "both");
}

// The slot watcher has its own derivation. In these rows the instance name is the stem between
// "Global\" and "_id", unlike the service, where ketro_capi_srv is first expanded to the full
// name.
TEST(SlotWatcherEdition, FileNameSelectsSourceInstanceAndPorts) {
  struct Row {
    const char* stem;
    bool capi;
    const char* source;
    const char* instance;
    const char* http;
    const char* https;
  };
  // Prefix and protocol words show up in the source, which then ends in "(SW)"; the bare stem
  // mirabexwebapi_sw has a source of its own instead. Ports 35153 and 35053 belong to CAPI without
  // ketro, while ketro CAPI keeps 48184 and 48084.
  const Row rows[] = {
      {"ketro_capi_mirabexwebapi_sw_https", true, "Ketro CAPI HTTPS Mirabex Web API(SW)",
       "Global\\ketro_capi_mirabexwebapi_sw_https_id", "48184", "48084"},
      {"ketro_mirabexwebapi_sw", false, "Ketro Mirabex Web API(SW)", "Global\\ketro_mirabexwebapi_sw_id",
       "48184", "48084"},
      {"capi_mirabexwebapi_sw_http", true, "CAPI HTTP Mirabex Web API(SW)",
       "Global\\capi_mirabexwebapi_sw_http_id", "35153", "35053"},
      {"mirabexwebapi_sw_https", false, "HTTPS Mirabex Web API(SW)", "Global\\mirabexwebapi_sw_https_id",
       "48184", "48084"},
      {"mirabexwebapi_sw", false, "Mirabex Slot Watcher Web API", "Global\\mirabexwebapi_sw_id", "48184",
       "48084"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.stem);
    webapi::Edition e = svc::slotWatcherEditionFromStem(r.stem);
    EXPECT_EQ(e.capi, r.capi);
    EXPECT_EQ(e.eventSource, r.source);
    EXPECT_EQ(e.instanceName, r.instance);
    EXPECT_EQ(e.defaultHttpPort, r.http);
    EXPECT_EQ(e.defaultHttpsPort, r.https);
  }
}

// The same code can mean different things in the two programs, so a lookup has to name its
// program. The missing-token text is 2019 for the service and 2041 for the slot watcher, which
// does not know 2019.
TEST(ServiceResults, EachProgramHasItsOwnRows) {
  using svc::Program;
  // ownText results are compared with STREQ because EXPECT_EQ on C strings would compare
  // addresses, not text.
  EXPECT_STREQ(svc::ownText(Program::Service, 0), "The specified operation is done successfully");
  EXPECT_STREQ(svc::ownText(Program::Service, 2003), "Unknown return code.");
  EXPECT_STREQ(svc::ownText(Program::Service, 2019), "There is no token connected to system");
  EXPECT_STREQ(svc::ownText(Program::SlotWatcher, 2019), "Unknown return code.");
  EXPECT_STREQ(svc::ownText(Program::SlotWatcher, 2041), "There is no token connected to system");
  EXPECT_STREQ(svc::ownText(Program::SlotWatcher, 2034), "Object Type for filtering is invalid");
  EXPECT_EQ(svc::serviceResultMessage(1500), "Unknown return code.");
  // For one and the same code, 2024, this location is put in front of the text with "::" between
  // them, while the location below leaves the text bare.
  std::string where = "getCfgParam {tq_srv_main:7} ";
  EXPECT_EQ(svc::serviceResultMessage(2024, &where), where + ":: Configuration file parameter is invalid");
  std::string plain = "main {x:1} ";
  EXPECT_EQ(svc::serviceResultMessage(2024, &plain), "Configuration file parameter is invalid");
}

// Each step gives how long a run lasted in seconds and the wait expected after it. Quick ends
// double the wait from 1 up to 32, and the next is held at 60 instead of 64. A run of 4.9 s still
// counts as quick; one of 5 s gives no wait and resets the series, so the next quick end waits 1
// again.
TEST(RestartBackoff, QuickEndsWaitLongerEachTimeUpToAMinuteAndAGoodRunStartsOver) {
  // One object goes through all the steps, because the wait depends on the ends before it.
  // Reordering or removing a step changes what the later ones should expect.
  svc::RestartBackoff b;
  struct Step {
    double ran;
    int wait;
  } steps[] = {{0.1, 1}, {4.9, 2}, {0, 4},   {1, 8},   {1, 16},  {1, 32}, {1, 60},
               {1, 60},  {5, 0},   {0.5, 1}, {0.5, 2}, {600, 0}, {2, 1}};
  for (const Step& s : steps) EXPECT_EQ(b.ended(s.ran), s.wait) << "after a run of " << s.ran << " s";
}
