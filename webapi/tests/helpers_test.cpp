// Table tests of the shared helpers: result texts, str2int, objIsValid, Base64, unescaping, splitting,
// configuration parsing, JSON escaping, editions and module binding checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "webapi/config.h"
#include "webapi/modules.h"
#include "webapi/reply.h"
#include "webapi/resultcodes.h"
#include "webapi/textutil.h"
#include "webapi_fixture.h"

using namespace webapi;

// Two kinds of code share one function: those with a text of their own, and core codes that need
// the loaded library. An unknown code such as 2041 gives a fixed text rather than an empty one.
TEST(ResultMessage, TableUnknownAndLocation) {
  EXPECT_EQ(resultMessage(0), "The operation is successfull");
  EXPECT_EQ(resultMessage(2041), "Unknown return code.");
  EXPECT_EQ(resultMessage(2100), "Unknown return code.");
  EXPECT_EQ(resultMessage(2029),
            "The origin address does not have valid permission to communicate with the service.");
  // Core codes without a core library read as the missing-function text.
  EXPECT_EQ(resultMessage(513), ownResultText(2000));
  // The tag ends in a space because resultMessage adds ":: " and the text right after it.
  std::string loc = locationTag(12001, "tq_webmthod", "TQ_Sign");
  EXPECT_EQ(loc, "TQ_Sign {tq_webmthod:12001} ");
  EXPECT_EQ(resultMessage(2005, &loc), "TQ_Sign {tq_webmthod:12001} :: Input JSON string is invalid");
  // A location that is not in the form locationTag makes is left out of the message, and an empty
  // module name makes no tag.
  std::string other = "elsewhere";
  EXPECT_EQ(resultMessage(2005, &other), "Input JSON string is invalid");
  EXPECT_EQ(locationTag(1, "", "f"), "");
}

// Codes: 2042 above the maximum, 2043 below the minimum, 2044 for text that is no number. An empty
// text and a lone minus pass as 0, while a leading plus is refused. 4294967297 is 2^32 + 1, which
// would wrap to 1 in 32 bits and look valid.
TEST(Str2int, Cases) {
  struct Case {
    std::string text;
    int min, max, code, value;
  } cases[] = {
      {"0", 0, 1, 0, 0},
      {"1", 0, 1, 0, 1},
      {"2", 0, 1, 2042, -9},
      {"-1", 0, 1, 2043, -9},
      {"1x", 0, 1, 2044, -9},
      {"", 0, 1, 0, 0},
      {"-", 0, 1, 0, 0},
      {"007", 0, 10, 0, 7},
      {"2147483647", 0, 2147483647, 0, 2147483647},
      {"-2147483648", -2147483647 - 1, 0, 0, -2147483647 - 1},
      // Digits beyond 32 bits never wrap into range.
      {"4294967297", 0, 2147483647, 2042, -9},
      {"99999999999999999999999", 0, 5, 2042, -9},
      {"-99999999999999999999999", -5, 5, 2043, -9},
      {"+1", 0, 5, 2044, -9},
  };
  for (const auto& c : cases) {
    // No row expects -9 as a parsed value, so finding it afterwards proves that a failed parse
    // leaves the output alone.
    int v = -9;
    EXPECT_EQ(str2int(c.text, v, c.min, c.max), c.code) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

// The rows show kinds 0 and 3 comparing without regard to case, kind 1 exactly, kind 4 looking for
// b in a, and kinds 5 and 6 for a in b. A sense of 0 turns the answer round for kinds 2, 4 and 5,
// but not for 0 and 6. Unknown kinds and two empty texts give false.
TEST(ObjIsValid, Kinds) {
  struct Case {
    int kind;
    std::string a;
    int sense;
    std::string b;
    bool expect;
  } cases[] = {
      {0, " ABC ", 1, "abc", true},
      {0, " ABC ", 0, "abc", true},
      {3, "ab", 1, "AB ", true},
      {1, "x", 1, "x", true},
      {1, "x", 1, "X", false},
      {2, "x", 0, "x", false},
      {4, "hello world", 1, "lo w", true},
      {4, "hello", 0, "zz", true},
      {5, "ell", 1, "hello", true},
      {5, "ell", 0, "hello", false},
      {6, "token", 1, "MY TOKEN CO", true},
      {6, "token", 0, "x", false},
      {7, "a", 1, "a", false},
      {-1, "a", 0, "b", false},
      {0, "", 1, "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(objIsValid(c.kind, c.a, c.sense, c.b), c.expect) << c.kind << " '" << c.a << "' " << c.sense;
}

TEST(TextHelpers, Base64UnescapeSplit) {
  auto b64 = [](const std::string& s) {
    auto v = base64ToBytes(s);
    return std::string(v.begin(), v.end());
  };
  EXPECT_EQ(b64("QUJD"), "ABC");
  EXPECT_EQ(b64("QUI="), "AB");
  // Two characters carry 12 bits: one whole byte, with the other 4 bits dropped, so missing
  // padding is accepted. A single character has 6 bits and gives nothing. The space in the last
  // case is skipped.
  EXPECT_EQ(b64("QU"), "A");
  EXPECT_EQ(b64("Q"), "");
  EXPECT_EQ(b64("QUJD QUJD"), "ABC");

  // An unknown escape keeps its backslash. In the third row a doubled backslash is no escape of
  // its own: the first stays, the second pairs with the n, and the result is a backslash and a
  // line feed.
  struct {
    std::string in, out;
  } un[] = {{"a\\nb", "a\nb"}, {"a\\qb", "a\\qb"}, {"\\\\n", "\\\n"}, {"\\t\\r\\f\\&", "\t\r\f&"}};
  for (auto& c : un) {
    // unescapeText changes its argument in place, so it works on a copy and the input remains for
    // the failure text.
    std::string s = c.in;
    unescapeText(s);
    EXPECT_EQ(s, c.out) << c.in;
  }
  // Empty parts are kept, so an empty text still gives one part; an empty separator gives none at
  // all.
  EXPECT_EQ(splitString("a;;b", ";"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(splitString("", ";"), (std::vector<std::string>{""}));
  EXPECT_TRUE(splitString("a", "").empty());
  EXPECT_EQ(splitWideString(u"x\ny", "\n"), (std::vector<std::u16string>{u"x", u"y"}));
  // An empty text counts as all digits but a null pointer does not, so callers that need a number
  // must check for emptiness themselves.
  EXPECT_TRUE(isAllDigits(""));
  EXPECT_FALSE(isAllDigits(nullptr));
  EXPECT_FALSE(isAllDigits("58a"));
}

TEST(JsonEscape, EveryReplyTextParses) {
  // Quotes, backslashes, control bytes, UTF-8 and bytes that are not UTF-8.
  const std::string texts[] = {"plain",
                               "q\"uote",
                               "back\\slash",
                               std::string("nul\0x", 5),
                               "ctl\x01\x1f\n\r\t",
                               "\xd9\xbe\xdb\x8c\xd9\x86",
                               "bad\xff\xc3",
                               "\xe2\x82",
                               "\xed\xa0\x80"};
  for (const auto& t : texts) {
    std::string body = jsonFormat("{ \"tq_opErrorCode\": %d,  \"tq_opErrorMessage\": \"%s\" }", {7, t});
    auto j = webapi_test::parseJson(body);
    // Parsing is what each text must survive, including the cut-off UTF-8 sequence and the encoded
    // surrogate at the end of the table.
    ASSERT_TRUE(j.is_object()) << body;
    EXPECT_EQ(j["tq_opErrorCode"], 7);
    std::string back = j["tq_opErrorMessage"];
    // Well-formed text comes back as it was; other bytes come back as their Latin-1 characters.
    if (t == "bad\xff\xc3") {
      // Byte 0xff becomes U+00FF, in UTF-8 c3 bf, and the lone 0xc3 becomes U+00C3, c3 83.
      EXPECT_EQ(back, "bad\xc3\xbf\xc3\x83");
    }
    if (t == "q\"uote" || t == "\xd9\xbe\xdb\x8c\xd9\x86") {
      EXPECT_EQ(back, t);
    }
  }
  std::string reply = jsonReply("http://a:1", "{\"x\": \"\xd9\xbe\"}");
  // The length counts bytes: the body has 10 characters, but its one Persian letter takes two
  // bytes, which makes 11.
  EXPECT_NE(reply.find("Access-Control-Allow-Origin: http://a:1 \r\nContent-Length: 11\r\n"),
            std::string::npos);
  // The origin is cut at its first line break, so text from a request cannot add a header to the
  // reply.
  EXPECT_NE(jsonReply("x\r\nSet-Cookie: y", "{}").find("Origin: x \r\n"), std::string::npos);
  // A doubled percent sign gives one, and an unknown conversion such as %q gives nothing, which
  // leaves the space before it at the end.
  EXPECT_EQ(jsonFormat("%s %d %ld %% %q", {"a", 1, 2L}), "a 1 2 % ");
}

// The stem of the program file decides the edition: the prefixes ketro_ and capi_ and the endings
// _http and _https each add their part. The ports 55155 and 55055 belong to the capi row without
// ketro; with both prefixes the usual ports return.
TEST(Editions, FromStem) {
  struct Case {
    std::string stem, source, instance, mode, http, https;
    bool capi;
  } cases[] = {
      {"mirabexwebapi_gui", "Mirabex Web API(GUI)", "Global\\mirabexwebapi_gui_id", "both", "58185", "58085",
       false},
      {"mirabexwebapi_gui_http", "HTTP Mirabex Web API(GUI)", "Global\\mirabexwebapi_gui_http_id", "http",
       "58185", "58085", false},
      {"capi_mirabexwebapi_gui_https", "CAPI HTTPS Mirabex Web API(GUI)",
       "Global\\capi_mirabexwebapi_gui_https_id", "https", "55155", "55055", true},
      {"ketro_mirabexwebapi_gui", "Ketro Mirabex Web API(GUI)", "Global\\ketro_mirabexwebapi_gui_id", "both",
       "58185", "58085", false},
      {"ketro_capi_mirabexwebapi_gui_https", "Ketro CAPI HTTPS Mirabex Web API(GUI)",
       "Global\\ketro_capi_mirabexwebapi_gui_https_id", "https", "58185", "58085", true},
  };
  for (const auto& c : cases) {
    Edition e = editionFromStem(c.stem, guiProgramNames());
    EXPECT_EQ(e.eventSource, c.source);
    EXPECT_EQ(e.instanceName, c.instance);
    EXPECT_EQ(e.protocolMode, c.mode);
    EXPECT_EQ(e.capi, c.capi);
    EXPECT_EQ(e.defaultHttpPort, c.http);
    EXPECT_EQ(e.defaultHttpsPort, c.https);
  }
  // The folder goes, and so does everything from the first dot, not the last.
  EXPECT_EQ(programStem("/x/y/ketro_capi_a.b.c"), "ketro_capi_a");
}

// The first row loads despite text after a closing quote, spaces round the equals sign and a key
// without a value. A value without quotes gives 2021, and a quote left open gives 2022.
TEST(ConfigFile, Parsing) {
  testsupport::TempDir dir("webapi-cfg");
  struct Case {
    std::string text;
    int code;
  } cases[] = {
      {"# comment\n[Section]\nTQ_LOG=\"True\"\n  TQ_HTTP = \"true\" trailing\n\nTQ_EMPTY=\n", 0},
      {"TQ_LOG=true\nTQ_HTTP=\"true\"\n", 2021},
      {"TQ_LOG=\"never closed\n", 2022},
  };
  for (const auto& c : cases) {
    testsupport::writeFile(dir.file("a.cfg"), c.text);
    ConfigFile f;
    EXPECT_EQ(f.load(dir.file("a.cfg")), c.code) << c.text;
    if (c.code != 0) {
      // A failed load keeps nothing, not even the well-formed second line of the 2021 row.
      EXPECT_TRUE(f.entries().empty());
    }
  }
  ConfigFile f;
  EXPECT_EQ(f.load(dir.file("missing.cfg")), 2012);
  testsupport::writeFile(
      dir.file("b.cfg"),
      "TQ_ORIGIN_ADDR_1=\"http://a\"\nTQ_ORIGIN_ADDR_2=\"http://b\"\nTQ_ML=\"one\r\ntwo\r\nthree\"\n"
      "TQ_ML2=\"x\ny\nz\"\nTQ_LOG=\"True\"\n");
  ASSERT_EQ(f.load(dir.file("b.cfg")), 0);
  std::string v;
  EXPECT_EQ(f.getValue("TQ_ORIGIN_ADDR", v), 0);
  // Numbered keys are gathered under their common name and joined with semicolons in file order.
  EXPECT_EQ(v, "http://a;http://b");
  EXPECT_EQ(f.getValue("TQ_ML2", v), 0);
  // A value may span lines, and its bare line feeds come back as CR LF.
  EXPECT_EQ(v, "x\r\ny\r\nz");
  // Key names are case-sensitive. An unknown name and an empty one both give 2023.
  EXPECT_EQ(f.getValue("TQ_log", v), 2023);
  EXPECT_EQ(f.getValue("", v), 2023);
  EXPECT_TRUE(f.getValue("TQ_LOG", v) == 0 && configBool(v));
  // An exact entry replaces what was gathered before it and ends the search.
  testsupport::writeFile(
      dir.file("c.cfg"),
      "TQ_ORIGIN_ADDR_1=\"http://a\"\nTQ_ORIGIN_ADDR=\"http://x\"\nTQ_ORIGIN_ADDR_2=\"http://b\"\n");
  ASSERT_EQ(f.load(dir.file("c.cfg")), 0);
  EXPECT_EQ(f.getValue("TQ_ORIGIN_ADDR", v), 0);
  EXPECT_EQ(v, "http://x");
}

// The sample file beside the README reads cleanly, and each of its keys is one the programs read.
TEST(ConfigFile, TheSampleBesideTheReadmeReadsCleanly) {
  // A copy of the checkout's file, with the modes of an installed one whatever the checkout's umask.
  testsupport::TempDir dir("webapi-cfg");
  testsupport::writeFile(
      dir.file("mirabexwebapi.cfg"),
      testsupport::readFile(std::string(VELMORIN_SOURCE_DIR) + "/webapi/mirabexwebapi.cfg"));
  chmod(dir.file("mirabexwebapi.cfg").c_str(), 0644);
  ConfigFile f;
  ASSERT_EQ(f.load(dir.file("mirabexwebapi.cfg")), 0) << f.failure().text;
  EXPECT_TRUE(f.passedOver().empty());
  // The spaces at both ends let each key be searched for as a whole word, so TQ_HTTP cannot match
  // inside TQ_HTTPS.
  const std::string known =
      " TQ_LOG TQ_HTTP TQ_HTTPS TQ_HTTP_PORT TQ_HTTPS_PORT TQ_KEEP_SESSION TQ_ORIGIN TQ_ORIGIN_ADDR "
      "TQ_CRYPTOKI_ALLOW TQ_HTTPS_CERT_FILE TQ_HTTPS_KEY_FILE TQ_SRV_HTTP TQ_SRV_HTTPS TQ_SRV_HTTP_PORT "
      "TQ_SRV_HTTPS_PORT TQ_SW_HTTP TQ_SW_HTTPS TQ_SW_HTTP_PORT TQ_SW_HTTPS_PORT ";
  int keys = 0;
  for (const ConfigEntry& e : f.entries()) {
    // Comments and section headings are entries too, so they are left out before counting.
    if (e.comment || e.section) continue;
    ++keys;
    EXPECT_NE(known.find(" " + e.key + " "), std::string::npos) << e.key;
  }
  // Without this, a sample that yielded no keys would pass the loop unnoticed.
  EXPECT_GT(keys, 10);
}

// What stops a load, or what it passes over, names the line and the key, for the line a person reads.
TEST(ConfigFile, ProblemsNameTheirLineAndKey) {
  // Lines count from 1, with comments and blank lines included. For a quote left open the reported
  // line is the one where the value starts, not the end of the file.
  testsupport::TempDir dir("webapi-cfg");
  struct Case {
    std::string text;
    int code, line;
    std::string key, said;
  } cases[] = {
      {"# on\nTQ_HTTP=true\nTQ_HTTPS=\"true\"\n", 2021, 2, "TQ_HTTP",
       "line 2: the value of TQ_HTTP is not in double quotes: write TQ_HTTP=\"true\""},
      {"TQ_LOG=\"true\"\r\n\r\n  TQ_SW_HTTP = yes please  \r\n", 2021, 3, "TQ_SW_HTTP",
       "line 3: the value of TQ_SW_HTTP is not in double quotes: write TQ_SW_HTTP=\"yes please\""},
      {"TQ_LOG=\"true\"\nwrite this is garbage\n", 2021, 2, "write",
       "line 2: this line is no key=\"value\" pair: write this is garbage"},
      {"TQ_LOG=\"true\"\nTQ_ORIGIN_ADDR=\"https://a\nhttps://b\n", 2022, 2, "TQ_ORIGIN_ADDR",
       "line 2: the value of TQ_ORIGIN_ADDR opens a double quote that no later line closes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testsupport::writeFile(dir.file("a.cfg"), c.text);
    ConfigFile f;
    EXPECT_EQ(f.load(dir.file("a.cfg")), c.code);
    EXPECT_EQ(f.failure().code, c.code);
    EXPECT_EQ(f.failure().line, c.line);
    EXPECT_EQ(f.failure().key, c.key);
    EXPECT_EQ(f.failure().text, c.said);
  }
  // A bare key or an empty value does not stop the load: it returns 0, and the lines are listed in
  // passedOver instead of failure.
  testsupport::writeFile(dir.file("b.cfg"), "TQ_LOG=\"true\"\nTQ_HTTP\nTQ_HTTPS =\n");
  ConfigFile f;
  ASSERT_EQ(f.load(dir.file("b.cfg")), 0);
  EXPECT_EQ(f.failure().code, 0);
  ASSERT_EQ(f.passedOver().size(), 2u);
  EXPECT_EQ(f.passedOver()[0].text, "line 2: TQ_HTTP has no value: the line is passed over");
  EXPECT_EQ(f.passedOver()[1].text, "line 3: TQ_HTTPS has no value: the line is passed over");
  // A key none of the programs reads (misspelt) is named with its line; the others are read.
  testsupport::writeFile(
      dir.file("c.cfg"),
      "TQ_LOG=\"true\"\nTQ_HTPP=\"true\"\nTQ_ORIGIN_ADDR_2=\"https://a\"\nTQ_CAPI_SW_HTTPS=\"1\"\n");
  ASSERT_EQ(f.load(dir.file("c.cfg")), 0);
  // One entry means that the numbered TQ_ORIGIN_ADDR_2 and the edition key TQ_CAPI_SW_HTTPS both
  // count as known.
  ASSERT_EQ(f.passedOver().size(), 1u);
  EXPECT_EQ(f.passedOver()[0].text,
            "line 2: TQ_HTPP is no key of these programs (misspelt?): it is not used");
}

// The file names the modules that pages may have loaded: only a regular file that its owner alone
// (root or the program's user) may change is used; a FIFO in its place does not hold the load up.
TEST(ConfigFile, OnlyARegularFileThatOthersMayNotChangeIsUsed) {
  testsupport::TempDir dir("webapi-cfg");
  const std::string good = "TQ_LOG=\"true\"\n";
  testsupport::writeFile(dir.file("own.cfg"), good);
  // The mode is set outright because the umask would otherwise decide it, and the mode is what
  // these cases turn on.
  chmod(dir.file("own.cfg").c_str(), 0644);
  ASSERT_EQ(symlink(dir.file("own.cfg").c_str(), dir.file("link.cfg").c_str()), 0);
  // Nothing writes to this FIFO, so a plain blocking open for reading would wait for ever and hang
  // the test.
  ASSERT_EQ(mkfifo(dir.file("fifo.cfg").c_str(), 0600), 0);
  testsupport::writeFile(dir.file("open.cfg"), good);
  chmod(dir.file("open.cfg").c_str(), 0666);
  testsupport::writeFile(dir.file("group.cfg"), good);
  chmod(dir.file("group.cfg").c_str(), 0664);
  mkdir(dir.file("folder.cfg").c_str(), 0700);
  struct Case {
    std::string name;
    int code;
    std::string said;
  } cases[] = {
      {"own.cfg", 0, ""},
      {"link.cfg", 0, ""},
      {"fifo.cfg", 2012, "is not a regular file"},
      {"folder.cfg", 2012, "is not a regular file"},
      {"open.cfg", 2012,
       "may be changed by other users than its owner (mode 0666): chmod go-w it to have it used"},
      {"group.cfg", 2012,
       "may be changed by other users than its owner (mode 0664): chmod go-w it to have it used"},
      {"missing.cfg", 2012, "cannot be opened (No such file or directory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigFile f;
    EXPECT_EQ(f.load(dir.file(c.name)), c.code);
    EXPECT_EQ(f.failure().text, c.said);
    // These failures concern the file as a whole, so no line is named.
    EXPECT_EQ(f.failure().line, 0);
  }
  // Giving a file to another user needs root, so this case runs for root alone.
  if (geteuid() == 0) {
    testsupport::writeFile(dir.file("theirs.cfg"), good);
    chmod(dir.file("theirs.cfg").c_str(), 0644);
    ASSERT_EQ(chown(dir.file("theirs.cfg").c_str(), 4242, 4242), 0);
    ConfigFile f;
    EXPECT_EQ(f.load(dir.file("theirs.cfg")), 2012);
    EXPECT_EQ(f.failure().text, "belongs to user 4242, neither root nor the user of this program");
  }
}

TEST(ModuleBinding, AllowList) {
  testsupport::TempDir dir("webapi-mod");
  std::string folder = dir.path() + "/";
  // The files hold one letter and are no real modules, so the checks here turn on the path and not
  // on loading.
  testsupport::writeFile(dir.file("tovelin11.so"), "x");
  testsupport::writeFile(dir.file("other.so"), "x");
  std::string allow = defaultModuleAllowList(folder);
  std::string path, config;
  EXPECT_EQ(checkModuleBinding(0, dir.file("tovelin11.so"), allow, folder, path, config), 0);
  EXPECT_EQ(path, dir.file("tovelin11.so"));
  // A bare file name is looked up in the given folder, so it passes like the full path.
  EXPECT_EQ(checkModuleBinding(0, "tovelin11.so", allow, folder, path, config), 0);
  EXPECT_EQ(checkModuleBinding(0, dir.file("other.so"), allow, folder, path, config), 2009);
  // The path leaves the folder and comes back by its own name, to a file that is not on the list.
  // The detour must not change the answer.
  EXPECT_EQ(checkModuleBinding(0, folder + "../" + dir.path().substr(dir.path().rfind('/') + 1) + "/other.so",
                               allow, folder, path, config),
            2009);
  EXPECT_EQ(checkModuleBinding(0, "/usr/lib/softhsm/libsofthsm2.so", allow, folder, path, config), 2009);
  std::string good =
      "[Cryptoki]\nLIBRARY_0 = " + dir.file("tovelin11.so") + " ; comment\n[LOG]\nACTIVE=false\n";
  EXPECT_EQ(checkModuleBinding(1, good, allow, folder, path, config), 0);
  // With kind 1 the text is a configuration, so the path becomes the junction module in the folder
  // and the configuration comes back unchanged. The library it names is what is held against the
  // list, without its trailing comment.
  EXPECT_EQ(path, folder + kJunctionModuleName);
  EXPECT_EQ(config, good);
  // Section and key names in lower case are still recognised, and LIBRARY_1 is checked as
  // LIBRARY_0 is.
  EXPECT_EQ(checkModuleBinding(1, "[cryptoki]\nlibrary_1=" + dir.file("other.so") + "\n", allow, folder, path,
                               config),
            2009);
  // The first library is allowed, but the indented line below it brings in a second that is not,
  // so the whole text is refused.
  EXPECT_EQ(checkModuleBinding(
                1, "[Cryptoki]\nLIBRARY_0=" + dir.file("tovelin11.so") + "\n  " + dir.file("other.so"), allow,
                folder, path, config),
            2009);
}
