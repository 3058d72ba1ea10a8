// Start-up, module loading, the library entry points and the configuration sources, through the
// junction's exports over copies of the stub module; what a bad configuration says, and files that are
// not what they claim.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>

#include "junction_host.h"
#include "testsupport/otheruser.h"

using namespace junction_test;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

// A path of exactly length characters in the folder, ending in suffix; its folders are created.
std::string pathOfLength(const TempDir& d, size_t length, const std::string& suffix) {
  std::string folder = d.path();
  while (folder.size() + 1 + 60 + suffix.size() < length) folder += "/" + std::string(59, 'f');
  std::filesystem::create_directories(folder);
  return folder + "/" + std::string(length - folder.size() - 1 - suffix.size(), 'n') + suffix;
}

TEST(JunctionLoading, MissingModuleKeepsPositionsAndSlotNumbers) {
  TempDir d("junction");
  auto a = stubModule(d, "a", "slot 0 1\nslot 1 1\n");
  auto c = stubModule(d, "c", "slot 5 1\n");
  auto nolist = binDir() + "/nolist.so";
  Junction j(d, configText(d.file("j.log"), {a, d.file("missing.so"), nolist, c}));
  CK_FUNCTION_LIST_PTR l = j.list();
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->C_Initialize(nullptr), CKR_OK);
  // a's slots 0 and 1, then c's slot 5: the modules that did not load take no numbers.
  EXPECT_EQ(j.slots(), (std::vector<CK_SLOT_ID>{0, 1, 2}));
  CK_TOKEN_INFO info;
  ASSERT_EQ(l->C_GetTokenInfo(2, &info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 12), "stub token 5");
  EXPECT_NE(stubCalls(d, "c").find("C_GetTokenInfo slot=5"), std::string::npos);

  const std::string log = readFile(d.file("j.log"));
  EXPECT_EQ(countOf(log, "Junctor Starts - Version = 3.104.0.1\n"), 1u);
  EXPECT_EQ(countOf(log, "Loaded: \"" + a + "\"\n"), 1u);
  EXPECT_EQ(countOf(log, "Loaded: \"" + c + "\"\n"), 1u);
  EXPECT_EQ(countOf(log, "Loaded: "), 2u);
  EXPECT_EQ(countOf(log, "Initializing module \"" + d.file("missing.so") +
                             "\" failed: not loaded: sc_dlopen failed: "),
            1u);
  EXPECT_EQ(countOf(log, "Initializing module \"" + c + "\" is successful\n"), 1u);
  EXPECT_EQ(l->C_Finalize(nullptr), CKR_OK);
}

TEST(JunctionLoading, NoLoadableModuleFailsAndStartsAgainLater) {
  TempDir d("junction");
  Junction j(d, configText(d.file("j.log"), {d.file("a.so"), binDir() + "/nolist.so"}));
  CK_FUNCTION_LIST_PTR l = nullptr;
  EXPECT_EQ(j.getFunctionList(&l), CKR_GENERAL_ERROR);
  EXPECT_EQ(l, nullptr);
  // The module appears: the next call runs the whole start-up again.
  stubModule(d, "a", "slot 0 1\n");
  ASSERT_EQ(j.getFunctionList(&l), CKR_OK);
  CK_FUNCTION_LIST_PTR again = nullptr;
  ASSERT_EQ(j.getFunctionList(&again), CKR_OK);
  EXPECT_EQ(l, again);
  EXPECT_EQ(countOf(readFile(d.file("j.log")), "Junctor Starts"), 2u);

  TempDir e("junction");
  Junction none(e, configText(e.file("j.log"), {}));
  EXPECT_EQ(none.getFunctionList(&l), CKR_GENERAL_ERROR);
  TempDir f("junction");
  Junction noFile(f, "");
  EXPECT_EQ(noFile.getFunctionList(&l), CKR_GENERAL_ERROR);
}

TEST(JunctionLoading, InfoAndFunctionList) {
  TempDir d("junction");
  Junction j(d, configText("", {stubModule(d, "a", "slot 0 1\n")}));
  CK_FUNCTION_LIST_PTR l = j.list();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->version.major, 2);
  EXPECT_EQ(l->version.minor, 1);
  EXPECT_EQ(l->C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
  CK_INFO info;
  std::memset(&info, 0, sizeof info);
  ASSERT_EQ(l->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32),
            "Velmorin Corp." + std::string(18, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.libraryDescription), 32),
            "Velmorin PKCS#11 - Stand Alone -");
  EXPECT_EQ(info.libraryVersion.major, 3);
  EXPECT_EQ(info.libraryVersion.minor, 104);
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(l->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
}

TEST(JunctionLoading, InitializeTwiceAndModulesThatFail) {
  TempDir d("junction");
  auto a = stubModule(d, "a", "slot 0 1\nrv C_Initialize 191\n");
  auto b = stubModule(d, "b", "slot 0 1\n");
  Junction j(d, configText(d.file("j.log"), {a, b}));
  CK_FUNCTION_LIST_PTR l = j.list();
  ASSERT_EQ(l->C_Initialize(nullptr), CKR_OK);
  const std::string log = readFile(d.file("j.log"));
  EXPECT_EQ(countOf(log, "Initializing module \"" + a + "\" failed with code : 191\n"), 1u);
  EXPECT_EQ(countOf(log, "Initializing module \"" + b + "\" is successful\n"), 1u);
  // Nothing changed: "already initialised", and no module is asked.
  EXPECT_EQ(l->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  EXPECT_EQ(countOf(stubCalls(d, "b"), "C_Initialize"), 1u);
  // After C_Finalize every module is initialised again.
  ASSERT_EQ(l->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(l->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(countOf(stubCalls(d, "b"), "C_Initialize"), 2u);

  TempDir e("junction");
  Junction all(e, configText("", {stubModule(e, "a", "rv C_Initialize 6\n")}));
  EXPECT_EQ(all.list()->C_Initialize(nullptr), CKR_GENERAL_ERROR);
}

TEST(JunctionLoading, FinalizeOneSlotFinalizesItsModuleAndInitializeAddsItBack) {
  TempDir d("junction");
  auto a = stubModule(d, "a", "slot 0 1\nslot 1 1\n");
  auto b = stubModule(d, "b", "slot 0 1\nslot 1 1\nslot 2 1\nslot 3 1\n");
  Junction j(d, configText(d.file("j.log"), {a, b}));
  CK_FUNCTION_LIST_PTR l = j.list();
  ASSERT_EQ(l->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(j.slots().size(), 6u);

  CK_SLOT_ID six = 6;
  EXPECT_EQ(l->C_Finalize(&six), CKR_GENERAL_ERROR);
  EXPECT_EQ(countOf(readFile(d.file("j.log")), "Cannot Find Any Module for Slot ID 6\n"), 1u);
  CK_SLOT_ID three = 3;
  ASSERT_EQ(l->C_Finalize(&three), CKR_OK);
  EXPECT_EQ(countOf(stubCalls(d, "b"), "C_Finalize"), 1u);
  EXPECT_EQ(countOf(stubCalls(d, "a"), "C_Finalize"), 0u);
  EXPECT_EQ(countOf(readFile(d.file("j.log")), "Finalizing Module : " + b + "\n"), 1u);

  // The restart of one module: C_Initialize sees the change and adds it back last, alone.
  ASSERT_EQ(l->C_Initialize(nullptr), CKR_OK);
  const std::string log = readFile(d.file("j.log"));
  EXPECT_EQ(countOf(log, "Changes detected in modules\n"), 1u);
  EXPECT_EQ(countOf(log, "Adding Module: \"" + b + "\" is successful\n"), 1u);
  EXPECT_EQ(countOf(stubCalls(d, "a"), "C_Initialize"), 1u);
  EXPECT_EQ(countOf(stubCalls(d, "b"), "C_Initialize"), 2u);
  EXPECT_EQ(j.slots().size(), 6u);
  EXPECT_EQ(l->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
}

TEST(JunctionLoading, ConfigurationTextAddsOnlyAllowedModulesAndNeverSetsTheLog) {
  TempDir d("junction");
  auto a = stubModule(d, "a", "slot 0 1\n");
  auto b = stubModule(d, "b", "slot 0 1\n");
  auto c = stubModule(d, "c", "slot 0 1\n");
  const std::string allowedDir = d.makeDir("allowed");
  auto inFolder = allowedDir + "/e.so";
  testsupport::writeFile(inFolder, readFile(a));
  testsupport::writeFile(allowedDir + "/e.script", "slot 0 1\n");
  Junction j(d, configText(d.file("j.log"), {a},
                           "ALLOWED_LIBRARY_0=" + b + "\nALLOWED_FOLDER=" + allowedDir + "\n"));
  CK_FUNCTION_LIST_PTR l = j.list();
  ASSERT_EQ(l->C_Initialize(nullptr), CKR_OK);

  // c is not allowed; a path that climbs out of the allowed folder is not either. The text's log keys
  // are not used.
  const std::string text = "[LOG]\nPATH=" + d.file("text.log") + "\n[Cryptoki]\nLIBRARY_0=" + a +
                           "\nLIBRARY_1=" + b + "\nLIBRARY_2=" + c + "\nLIBRARY_3=" + allowedDir +
                           "/../c.so\nLIBRARY_4=" + inFolder + "\n";
  EXPECT_EQ(j.setConfigurationStatic(nullptr), CKR_GENERAL_ERROR);
  ASSERT_EQ(j.setConfigurationStatic(text.c_str()), CKR_OK);
  ASSERT_EQ(l->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(j.slots().size(), 3u);  // a, b and e
  EXPECT_EQ(countOf(stubCalls(d, "b"), "C_Initialize"), 1u);
  EXPECT_EQ(stubCalls(d, "c"), "");
  EXPECT_FALSE(testsupport::fileExists(d.file("text.log")));
  const std::string log = readFile(d.file("j.log"));
  EXPECT_EQ(countOf(log, "Not allowed: \"" + c + "\"\n"), 1u);
  EXPECT_EQ(countOf(log, "Not allowed: "), 2u);
  EXPECT_EQ(countOf(log, "Adding Module: \"" + inFolder + "\" is successful\n"), 1u);
}

TEST(JunctionLoading, ConfigurationTextTakesEffectAtStartUp) {
  TempDir d("junction");
  auto a = stubModule(d, "a", "slot 0 1\n");
  auto b = stubModule(d, "b", "slot 0 1\nslot 1 1\n");
  // The file lists a and allows b; the text lists only b.
  Junction j(d, configText(d.file("j.log"), {a}, "ALLOWED_LIBRARY_0=" + b + "\n"));
  ASSERT_EQ(j.setConfigurationStatic(("[cryptoki]\r\nlibrary_0 = " + b + "\r\n").c_str()), CKR_OK);
  CK_FUNCTION_LIST_PTR l = j.list();
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(j.slots().size(), 2u);
  EXPECT_EQ(stubCalls(d, "a"), "");
  // The log is the file's, and owner-only.
  struct stat st;
  ASSERT_EQ(stat(d.file("j.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Lines longer than any fixed buffer: an allowed 250-character path, a module named only inside a long
// comment, and a 300-character log path.
TEST(JunctionLoading, LongConfigurationLinesAreReadWhole) {
  TempDir d("junction");
  auto a = stubModule(d, "a", "slot 0 1\n");
  auto hidden = stubModule(d, "hidden", "slot 0 1\n");
  const std::string allowed = pathOfLength(d, 250, ".so");
  testsupport::writeFile(allowed, readFile(a));
  testsupport::writeFile(allowed.substr(0, allowed.size() - 3) + ".script", "slot 0 1\nslot 1 1\n");
  const std::string logPath = pathOfLength(d, 300, ".log");
  const std::string comment = "; " + std::string(197, 'c') + "LIBRARY_1=" + hidden;
  Junction j(d, configText(logPath, {a}, comment + "\nALLOWED_LIBRARY_0=" + allowed + "\n"));
  CK_FUNCTION_LIST_PTR l = j.list();
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(stubCalls(d, "hidden"), "");
  ASSERT_EQ(
      j.setConfigurationStatic(("[Cryptoki]\nLIBRARY_0=" + a + "\nLIBRARY_1=" + allowed + "\n").c_str()),
      CKR_OK);
  ASSERT_EQ(l->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(j.slots().size(), 3u);
  ASSERT_TRUE(testsupport::fileExists(logPath));
  EXPECT_EQ(countOf(readFile(logPath), "Adding Module: \"" + allowed + "\" is successful\n"), 1u);
  EXPECT_EQ(l->C_Finalize(nullptr), CKR_OK);
}

// A second junction in folder with its configuration file; returns its path.
std::string junctionCopy(const std::string& folder, const std::string& cfgText) {
  testsupport::writeFile(folder + "/Pkcs11-Junction.so", readFile(binDir() + "/Pkcs11-Junction.so"));
  testsupport::writeFile(folder + "/Pkcs11-Junction.cfg", cfgText);
  return folder + "/Pkcs11-Junction.so";
}

// Any copy of the junction is refused as a module: itself, another copy named directly (whose start-up
// then never runs, so its modules' slots do not appear twice), and a module whose C_GetFunctionList
// hands out a copy's function list. A module that calls back into the junction while it loads is refused
// too, and the host goes on with the other modules.
TEST(JunctionLoading, AnyCopyOfTheJunctionIsRefused) {
  TempDir d("junction");
  auto a = stubModule(d, "a", "slot 0 1\n");
  const std::string self = d.file("Pkcs11-Junction.so");
  const std::string other =
      junctionCopy(d.makeDir("b"), configText(d.file("b.log"), {stubModule(d, "bstub", "slot 0 1\n"), self}));
  const std::string wrapper = stubModule(d, "wrapper", "forward " + other + "\n");
  const std::string callsBack = stubModule(d, "callsback", "forward " + self + "\n");
  Junction j(d, configText(d.file("j.log"), {a, self, other, wrapper, callsBack}));
  testing::internal::CaptureStderr();
  CK_FUNCTION_LIST_PTR l = j.list();
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(j.slots().size(), 1u);  // a's only
  EXPECT_EQ(l->C_Finalize(nullptr), CKR_OK);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string log = readFile(d.file("j.log"));
  EXPECT_EQ(countOf(log, "Refused: \"" + self + "\" is this junction\n"), 1u);
  EXPECT_EQ(countOf(log, "Refused: \"" + other + "\" is a copy of the junction\n"), 1u);
  EXPECT_EQ(countOf(log, "Refused: \"" + wrapper + "\" is a copy of the junction\n"), 1u);
  EXPECT_EQ(countOf(log, "C_GetFunctionList called back by a module"), 1u);
  EXPECT_EQ(countOf(log, "Loaded: "), 1u);
  for (const std::string& said :
       {self + ": this junction itself", other + ": a copy of the junction",
        wrapper + ": a copy of the junction", callsBack + ": C_GetFunctionList failed 6"})
    EXPECT_EQ(countOf(err, "Pkcs11-Junction: " + said), 1u) << said << "\n" << err;
  EXPECT_EQ(countOf(stubCalls(d, "bstub"), "C_Initialize"), 0u);
}

TEST(JunctionLoading, AConfigurationTextNamingTheJunctionItselfOrItsPeerIsRefused) {
  TempDir d("junction");
  auto a = stubModule(d, "a", "slot 0 1\n");
  const std::string self = d.file("Pkcs11-Junction.so");
  const std::string other =
      junctionCopy(d.makeDir("b"), configText(d.file("b.log"), {stubModule(d, "bstub", "slot 0 1\n"), self}));
  // A page may name anything inside the allowed folder, the junction itself included.
  Junction j(d, configText(d.file("j.log"), {a}, "ALLOWED_FOLDER=" + d.path() + "\n"));
  CK_FUNCTION_LIST_PTR l = j.list();
  ASSERT_EQ(l->C_Initialize(nullptr), CKR_OK);
  const std::string text =
      "[Cryptoki]\nLIBRARY_0=" + a + "\nLIBRARY_1=" + self + "\nLIBRARY_2=" + other + "\n";
  ASSERT_EQ(j.setConfigurationStatic(text.c_str()), CKR_OK);
  ASSERT_EQ(l->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(j.slots().size(), 1u);
  EXPECT_EQ(l->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(l->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(l->C_Finalize(nullptr), CKR_OK);
  const std::string log = readFile(d.file("j.log"));
  EXPECT_EQ(countOf(log, "Refused: \"" + self + "\" is this junction\n"), 1u);
  EXPECT_EQ(countOf(log, "Refused: \"" + other + "\" is a copy of the junction\n"), 1u);
  EXPECT_EQ(countOf(log, "Adding Module: \"" + self + "\" is failed"), 1u);
  EXPECT_EQ(countOf(log, "Adding Module: \"" + other + "\" is failed"), 1u);
  EXPECT_FALSE(testsupport::fileExists(d.file("b.log")));
}

// Without its .cfg the junction says once on standard error which file it looked for and what it does
// without it.
TEST(JunctionLoading, AMissingConfigurationFileIsToldOnceOnStandardError) {
  TempDir d("junction");
  Junction j(d, "");
  testing::internal::CaptureStderr();
  CK_FUNCTION_LIST_PTR l = nullptr;
  EXPECT_EQ(j.getFunctionList(&l), CKR_GENERAL_ERROR);
  EXPECT_EQ(j.getFunctionList(&l), CKR_GENERAL_ERROR);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(countOf(err, "\n"), 1u) << err;
  EXPECT_EQ(countOf(err, "no configuration file " + d.file("Pkcs11-Junction.cfg") + ": no module is loaded"),
            1u)
      << err;
}

// The loader's own text for a file that does not load.
std::string loaderError(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h) {
    dlclose(h);
    return "(loads)";
  }
  return dlerror();
}

// Each configuration that loads nothing, or less than it names, says why on standard error and in the
// log when there is one: the file, the line and what is wrong, or the module's path and the loader's
// reason; once per loaded copy, however often the host starts or initialises it.
TEST(JunctionConfigReport, EachRefusalIsNamedOnceWithItsFileAndLine) {
  const struct {
    const char* name;
    // The configuration text for the folder and its log path, and the words said about it.
    std::function<std::string(const TempDir&, const std::string& log, std::vector<std::string>& said)> make;
  } cases[] = {
      {"carriage returns only",
       [](const TempDir& d, const std::string&, std::vector<std::string>& said) {
         const std::string cfg = d.file("Pkcs11-Junction.cfg");
         said = {cfg + " line 1: a carriage return inside the line", cfg + ": no module is listed"};
         return "[Cryptoki]\rLIBRARY_0=" + stubModule(d, "a", "slot 0 1\n") + "\r";
       }},
      {"unclosed section header",
       [](const TempDir& d, const std::string& log, std::vector<std::string>& said) {
         const std::string cfg = d.file("Pkcs11-Junction.cfg");
         said = {cfg + " line 4: a section header without its closing \"]\""};
         return "[LOG]\nPATH=" + log + "\n\n[Cryptoki\nLIBRARY_0=" + stubModule(d, "a", "slot 0 1\n") + "\n";
       }},
      {"LIBRARY_1 without LIBRARY_0",
       [](const TempDir& d, const std::string& log, std::vector<std::string>& said) {
         said = {d.file("Pkcs11-Junction.cfg") +
                 " line 4: LIBRARY_1 is not read: the module list ends at LIBRARY_0, which is missing"};
         return "[LOG]\nPATH=" + log + "\n[Cryptoki]\nLIBRARY_1=" + stubModule(d, "a", "slot 0 1\n") + "\n";
       }},
      {"modules that do not load",
       [](const TempDir& d, const std::string& log, std::vector<std::string>& said) {
         const std::string missing = d.file("missing.so");
         const std::string text = d.file("text.so");
         testsupport::writeFile(text, "not a library\n");
         const std::string noList = binDir() + "/nolist.so";
         const std::string failing = stubModule(d, "failing", "rv C_GetFunctionList 6\n");
         said = {missing + ": sc_dlopen failed: " + loaderError(missing),
                 text + ": sc_dlopen failed: " + loaderError(text), noList + ": exports no C_GetFunctionList",
                 failing + ": C_GetFunctionList failed 6"};
         return configText(log, {missing, text, noList, failing, stubModule(d, "a", "slot 0 1\n")});
       }},
      {"a module path continued on a second line",
       [](const TempDir& d, const std::string& log, std::vector<std::string>& said) {
         said = {d.file("no") + "\\x0asuch.so: sc_dlopen failed: " + d.file("no") + "\\x0asuch.so: "};
         return configText(log, {d.file("no") + "\n  such.so", stubModule(d, "a", "slot 0 1\n")});
       }},
  };
  for (const auto& c : cases) {
    TempDir d("junction");
    const std::string log = d.file("j.log");
    std::vector<std::string> said;
    const std::string cfg = c.make(d, log, said);
    testing::internal::CaptureStderr();
    {
      Junction j(d, cfg);
      CK_FUNCTION_LIST_PTR l = nullptr;
      if (j.getFunctionList(&l) != CKR_OK) j.getFunctionList(&l);
      if (l) {
        l->C_Initialize(nullptr);
        l->C_Finalize(nullptr);
        l->C_Initialize(nullptr);
        l->C_Finalize(nullptr);
      }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // Every configuration that names the log has it written.
    const bool logged = cfg.find("PATH=" + log + "\n") != std::string::npos;
    EXPECT_EQ(testsupport::fileExists(log), logged) << c.name;
    const std::string logText = logged && testsupport::fileExists(log) ? readFile(log) : "";
    // Each thing said is one line of its own.
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
      EXPECT_EQ(line.rfind("Pkcs11-Junction: ", 0), 0u) << c.name << ": " << line;
    for (const std::string& words : said) {
      EXPECT_EQ(countOf(err, "Pkcs11-Junction: " + words), 1u) << c.name << ": " << words << "\n" << err;
      if (logged) {
        EXPECT_EQ(countOf(logText, words), 1u) << c.name << ": " << words;
      }
    }
  }
}

// Mistakes in a configuration, each named on standard error and in the log with its file and line, and
// handled as the README says: an empty module path names no module (the loader would take it for the
// host program and bind whatever module the host holds globally), a key given twice has no value to use,
// an unknown key is left out and the rest is used, the log line of a module that never loaded says why,
// and per-thread log files leave no file of the base name behind. Each host runs in a child of its own.
TEST(JunctionConfigReport, MistakesAreNamedAndHandled) {
  struct Case {
    const char* name;
    bool hostHoldsAModuleGlobally;
    // The configuration for the folder and its log path, and the words said about it.
    std::function<std::string(const TempDir&, const std::string& log, std::vector<std::string>& said)> make;
    // What the host got from C_GetFunctionList, the log files' text and the folder.
    std::function<void(CK_RV, const std::string& logText, const TempDir&)> check;
  };
  const Case cases[] = {
      {"an empty module path", true,
       [](const TempDir& d, const std::string& log, std::vector<std::string>& said) {
         said = {d.file("Pkcs11-Junction.cfg") + " line 5: LIBRARY_0 is empty: it names no module"};
         return configText(log, {""});
       },
       [](CK_RV rv, const std::string& logText, const TempDir& d) {
         EXPECT_EQ(rv, CKR_GENERAL_ERROR);
         EXPECT_EQ(countOf(logText, "Loaded: "), 0u);
         EXPECT_EQ(stubCalls(d, "global"), "");
       }},
      {"keys given twice", false,
       [](const TempDir& d, const std::string& log, std::vector<std::string>& said) {
         const std::string cfg = d.file("Pkcs11-Junction.cfg");
         said = {cfg + " lines 2 and 3: ACTIVE is given twice; none of its values is used",
                 cfg + " lines 6 and 8: LIBRARY_0 is given twice; none of its values is used"};
         return "[LOG]\nACTIVE=false\nactive=off\nPATH=" + log +
                "\n[Cryptoki]\nLIBRARY_0=" + stubModule(d, "a", "slot 0 1\n") +
                "\nLIBRARY_1=" + stubModule(d, "b", "slot 0 1\n") +
                "\nLibrary_0=" + stubModule(d, "c", "slot 0 1\n") + "\n";
       },
       [](CK_RV rv, const std::string& logText, const TempDir& d) {
         EXPECT_EQ(rv, CKR_OK);
         EXPECT_EQ(stubCalls(d, "a"), "");
         EXPECT_EQ(stubCalls(d, "c"), "");
         EXPECT_EQ(countOf(stubCalls(d, "b"), "C_Initialize"), 1u);
         EXPECT_EQ(
             countOf(logText, "Initializing module \"\" failed: not loaded: LIBRARY_0 is given twice\n"), 1u);
       }},
      {"keys the junction does not know", false,
       [](const TempDir& d, const std::string& log, std::vector<std::string>& said) {
         const std::string cfg = d.file("Pkcs11-Junction.cfg");
         said = {
             cfg + " line 3: ACTIV in [LOG] is not a key the junction knows; the line is not used",
             cfg + " line 6: LIBRARY_01 in [Cryptoki] is not a key the junction knows; the line is not used",
             cfg + " line 9: X in [Other] is not a key the junction knows; the line is not used",
             cfg + " line 1: Y outside any section is not a key the junction knows; the line is not used"};
         return "Y=1\n[LOG]\nACTIV=false\nPATH=" + log +
                "\n[Cryptoki]\nLIBRARY_01=" + stubModule(d, "b", "slot 0 1\n") +
                "\nLIBRARY_0=" + stubModule(d, "a", "slot 0 1\n") + "\n[Other]\nX=1\n";
       },
       [](CK_RV rv, const std::string& logText, const TempDir& d) {
         EXPECT_EQ(rv, CKR_OK);
         EXPECT_EQ(countOf(logText, "C_Initialize\n"), 1u);
         EXPECT_EQ(countOf(stubCalls(d, "a"), "C_Initialize"), 1u);
         EXPECT_EQ(stubCalls(d, "b"), "");
       }},
      {"a module that never loaded after one that failed", false,
       [](const TempDir& d, const std::string& log, std::vector<std::string>& said) {
         const std::string missing = d.file("missing.so");
         said = {missing + ": sc_dlopen failed: " + loaderError(missing)};
         return configText(log, {stubModule(d, "a", "slot 0 1\nrv C_Initialize 6\n"), missing,
                                 stubModule(d, "b", "slot 0 1\n")});
       },
       [](CK_RV rv, const std::string& logText, const TempDir& d) {
         EXPECT_EQ(rv, CKR_OK);
         const std::string missing = d.file("missing.so");
         EXPECT_EQ(
             countOf(logText, "Initializing module \"" + missing +
                                  "\" failed: not loaded: sc_dlopen failed: " + loaderError(missing) + "\n"),
             1u)
             << logText;
         EXPECT_EQ(countOf(logText, "Initializing module \"" + missing + "\" failed with code"), 0u);
       }},
      {"per-thread log files", false,
       [](const TempDir& d, const std::string& log, std::vector<std::string>&) {
         return configText(log, {stubModule(d, "a", "slot 0 1\n")}, "[LOG]\nMULTI_LOG_FILE=true\n");
       },
       [](CK_RV rv, const std::string& logText, const TempDir& d) {
         EXPECT_EQ(rv, CKR_OK);
         EXPECT_FALSE(testsupport::fileExists(d.file("j.log")));
         EXPECT_EQ(countOf(logText, "Junctor Starts"), 1u);
         EXPECT_EQ(countOf(logText, "C_Initialize\n"), 1u);
       }},
  };
  for (const Case& c : cases) {
    TempDir d("junction");
    std::vector<std::string> said;
    const std::string cfg = c.make(d, d.file("j.log"), said);
    const std::string global = stubModule(d, "global", "slot 0 1\n");
    const ChildOutcome out = runWithin(std::chrono::seconds(60), [&] {
      if (c.hostHoldsAModuleGlobally && !dlopen(global.c_str(), RTLD_NOW | RTLD_GLOBAL)) return 99;
      Junction j(d, cfg);
      CK_FUNCTION_LIST_PTR l = nullptr;
      const CK_RV rv = j.getFunctionList(&l);
      if (l) {
        l->C_Initialize(nullptr);
        l->C_Finalize(nullptr);
      }
      return static_cast<int>(rv);
    });
    ASSERT_TRUE(out.ended) << c.name;
    std::string logText;
    for (const auto& e : std::filesystem::directory_iterator(d.path()))
      if (e.path().extension() == ".log") logText += readFile(e.path().string());
    std::istringstream lines(out.err);
    for (std::string line; std::getline(lines, line);)
      EXPECT_EQ(line.rfind("Pkcs11-Junction: ", 0), 0u) << c.name << ": " << line;
    for (const std::string& words : said) {
      EXPECT_EQ(countOf(out.err, "Pkcs11-Junction: " + words + "\n"), 1u) << c.name << ": " << words << "\n"
                                                                          << out.err;
      EXPECT_EQ(countOf(logText, words + "\n"), 1u) << c.name << ": " << words;
    }
    c.check(static_cast<CK_RV>(out.exitCode), logText, d);
  }
}

// A configuration text needs the file's allowance: a file that cannot be read (here too large) is named,
// and the text's module is refused.
TEST(JunctionConfigReport, AnUnreadableFileBesideAConfigurationTextIsNamed) {
  TempDir d("junction");
  const std::string a = stubModule(d, "a", "slot 0 1\n");
  Junction j(d, configText("", {a}) + "; " + std::string(1024 * 1024, 'x') + "\n");
  ASSERT_EQ(j.setConfigurationStatic(("[Cryptoki]\nLIBRARY_0=" + a + "\n").c_str()), CKR_OK);
  testing::internal::CaptureStderr();
  CK_FUNCTION_LIST_PTR l = nullptr;
  EXPECT_EQ(j.getFunctionList(&l), CKR_GENERAL_ERROR);
  EXPECT_EQ(j.getFunctionList(&l), CKR_GENERAL_ERROR);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      countOf(err, "Pkcs11-Junction: " + d.file("Pkcs11-Junction.cfg") +
                       ": larger than 1048576 bytes; not read, so a configuration text may name no module\n"),
      1u)
      << err;
  EXPECT_EQ(countOf(err, "Pkcs11-Junction: " + a + ": not allowed"), 1u) << err;
  EXPECT_EQ(stubCalls(d, "a"), "");
}

// Files that are not what they claim, as the configuration file, a module and the log: each is refused
// at once with a line naming it, and the host goes on (or the start-up fails when nothing is left). The
// host runs in a child that is killed when it blocks.
TEST(JunctionSpecialFiles, AreRefusedWithoutBlockingOrReadingWithoutBound) {
  const auto fifo = [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); };
  const struct {
    const char* name;
    // Prepares the folder; returns the configuration text ("" for none) and sets the named path.
    std::function<std::string(const TempDir&, std::string& named)> make;
    CK_RV rv;
    const char* words;
  } cases[] = {
      {"configuration file a FIFO",
       [&](const TempDir& d, std::string& named) {
         fifo(named = d.file("Pkcs11-Junction.cfg"));
         return std::string();
       },
       CKR_GENERAL_ERROR, "not a regular file"},
      {"configuration file linked to /dev/zero",
       [](const TempDir& d, std::string& named) {
         named = d.file("Pkcs11-Junction.cfg");
         EXPECT_EQ(symlink("/dev/zero", named.c_str()), 0);
         return std::string();
       },
       CKR_GENERAL_ERROR, "not a regular file"},
      {"configuration file a directory",
       [](const TempDir& d, std::string& named) {
         named = d.makeDir("Pkcs11-Junction.cfg");
         return std::string();
       },
       CKR_GENERAL_ERROR, "not a regular file"},
      {"configuration file over the limit",
       [](const TempDir& d, std::string& named) {
         named = d.file("Pkcs11-Junction.cfg");
         return configText("", {stubModule(d, "a", "slot 0 1\n")}) + "; " + std::string(1024 * 1024, 'x') +
                "\n";
       },
       CKR_GENERAL_ERROR, "larger than 1048576 bytes"},
      {"module a FIFO",
       [&](const TempDir& d, std::string& named) {
         fifo(named = d.file("fifo.so"));
         return configText("", {named, stubModule(d, "a", "slot 0 1\n")});
       },
       CKR_OK, "not a regular file"},
      {"module a device",
       [](const TempDir& d, std::string& named) {
         named = "/dev/zero";
         return configText("", {named, stubModule(d, "a", "slot 0 1\n")});
       },
       CKR_OK, "not a regular file"},
      {"log a FIFO",
       [&](const TempDir& d, std::string& named) {
         fifo(named = d.file("p11.log"));
         return configText(named, {stubModule(d, "a", "slot 0 1\n")});
       },
       CKR_OK, "not a regular file"},
      {"log a device",
       [](const TempDir& d, std::string& named) {
         named = "/dev/zero";
         return configText(named, {stubModule(d, "a", "slot 0 1\n")});
       },
       CKR_OK, "not a regular file"},
  };
  for (const auto& c : cases) {
    TempDir d("junction");
    std::string named;
    const std::string cfg = c.make(d, named);
    const ChildOutcome out = runWithin(std::chrono::seconds(30), [&] {
      Junction j(d, cfg);
      CK_FUNCTION_LIST_PTR l = nullptr;
      const CK_RV rv = j.getFunctionList(&l);
      if (rv == CKR_OK && (l->C_Initialize(nullptr) != CKR_OK || l->C_Finalize(nullptr) != CKR_OK)) return 2;
      return rv == c.rv ? 0 : 1;
    });
    ASSERT_TRUE(out.ended) << c.name << ": the host was still blocked after 30 s";
    EXPECT_EQ(out.exitCode, 0) << c.name << ": " << out.err;
    EXPECT_EQ(countOf(out.err, "Pkcs11-Junction: " + named + ": " + c.words), 1u)
        << c.name << ": " << out.err;
  }
}

// The configuration file chooses the modules the host loads: a file that another user owns or may write
// is not read (a line names it), unless that user owns the junction's own file and so could change the
// junction anyway. Group write is refused whatever the group: its members are not known for sure.
TEST(JunctionSpecialFiles, AConfigurationFileThatOthersMayChangeIsNotRead) {
  testsupport::OtherUser other;
  const auto mode = [](const std::string& p, mode_t m) { ASSERT_EQ(chmod(p.c_str(), m), 0); };
  const auto own = [](const std::string& p, uid_t u, gid_t g) { ASSERT_EQ(chown(p.c_str(), u, g), 0); };
  const struct {
    const char* name;
    bool runs;  // false: this host cannot make the case
    std::function<void(const std::string& cfg, const std::string& junction)> make;
    std::string refusal;  // empty: the file is read
  } cases[] = {
      {"everyone may write", true, [&](const std::string& c, const std::string&) { mode(c, 0666); },
       "others may write it (mode 0666)"},
      {"everyone may write, and it is a link to such a file", true,
       [&](const std::string& c, const std::string&) {
         ASSERT_EQ(rename(c.c_str(), (c + ".real").c_str()), 0);
         mode(c + ".real", 0646);
         ASSERT_EQ(symlink((c + ".real").c_str(), c.c_str()), 0);
       },
       "others may write it (mode 0646)"},
      {"only its owner may write", true, [&](const std::string& c, const std::string&) { mode(c, 0644); },
       ""},
      {"the owner's group may write", true, [&](const std::string& c, const std::string&) { mode(c, 0664); },
       "others may write it (mode 0664)"},
      {"a shared group may write", other.available(),
       [&](const std::string& c, const std::string&) {
         own(c, geteuid(), other.gid());
         mode(c, 0664);
       },
       "others may write it (mode 0664)"},
      {"another user owns it", other.available(),
       [&](const std::string& c, const std::string&) {
         own(c, other.uid(), static_cast<gid_t>(-1));
         mode(c, 0644);
       },
       "owned by another user (uid " + std::to_string(other.uid()) + ")"},
      {"the junction's owner owns it", other.available(),
       [&](const std::string& c, const std::string& j) {
         own(c, other.uid(), static_cast<gid_t>(-1));
         own(j, other.uid(), static_cast<gid_t>(-1));
         mode(c, 0644);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.runs) continue;
    TempDir d("junction");
    const std::string a = stubModule(d, "a", "slot 0 1\n");
    Junction j(d, configText("", {a}));
    const std::string cfg = d.file("Pkcs11-Junction.cfg");
    c.make(cfg, j.path());
    testing::internal::CaptureStderr();
    CK_FUNCTION_LIST_PTR l = nullptr;
    const CK_RV rv = j.getFunctionList(&l);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.refusal.empty()) {
      EXPECT_EQ(rv, CKR_OK) << err;
      EXPECT_EQ(countOf(stubCalls(d, "a"), "C_GetFunctionList"), 1u);
    } else {
      EXPECT_EQ(rv, CKR_GENERAL_ERROR);
      EXPECT_EQ(
          countOf(err, "Pkcs11-Junction: " + cfg + ": " + c.refusal + "; not read, so no module is loaded\n"),
          1u)
          << err;
      EXPECT_EQ(stubCalls(d, "a"), "");
    }
  }
}

}  // namespace
