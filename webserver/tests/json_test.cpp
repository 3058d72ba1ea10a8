/*
 * Checks the JSON scanner at three levels: the result code of a scan, the flat token array that
 * tokenizing returns, and path lookup in that array. The scan helper fills a json_scanner by hand,
 * while the later tests go through json_tokenize and pass its tokens to json_find. Tokens point
 * into the scanned text instead of holding copies, so each test keeps its text string alive as
 * long as the tokens.
 */
#include "tq_json.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

namespace {

// Scans in one of two modes: with toks the scanner must fit into cap tokens, without it the
// scanner allocates and grows its own array, which is freed here.
int scan(const std::string& text, json_tok* toks = nullptr, int cap = 0) {
  json_scanner s{};
  s.cur = text.data();
  s.end = text.data() + text.size();
  s.toks = toks;
  s.cap = cap;
  s.grow = toks ? 0 : 1;
  int r = json_scan_document(&s);
  if (!toks) free(s.toks);
  return r;
}

// The expected results are 0 for a complete object, -1 for text that is wrong, and -2 for text
// that ends before the object is complete.
struct Doc {
  const char* text;
  int result;
};

TEST(JsonScan, ResultsForDocuments) {
  const Doc docs[] = {
      {"{}", 0},
      {"  {\"a\": 1}", 0},
      {"{\"a\":{\"b\":[1,-2.5e+3,true,false,null,{\"c\":\"d\"}]}}", 0},
      {"{\"s\":\"q\\\" \\/ \\\\ \\b\\f\\n\\r\\t \\u00e9\"}", 0},
      {"{\"u\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}", 0},
      {"{a: 1 b_2: \"x\" c3: [1 2 3],}", 0},  // unquoted names, no commas, trailing comma
      {"{\"a\":1} trailing text", 0},
      {"{\"a\":007}", 0},
      {"[1,2]", -1},
      {"\"text\"", -1},
      {"{1a: 2}", -1},
      {"{\"a\": \"\\x\"}", -1},
      {"{\"a\": \"tab\there\"}", -1},
      // A control byte is refused after a byte of 0x80 or more too.
      {"{\"a\": \"\xff\x01\"}", -1},
      {"{\"a\": \"\xc3\n\"}", -1},
      {"{\"a\": \"\xf0\x1b[31m\"}", -1},
      {"{\"a\": nul}", -1},
      {"{\"a\": 1.}", -1},
      {"{\"a\": 1e}", -1},
      {"{\"a\" 1}", -1},
      {"{\"a\": +1}", -1},
      {"", -2},
      {"   ", -2},
      {"{\"a\":1", -2},
      {"{\"a\": \"\\u12", -2},
      {"{\"a\": \"abc", -2},
      {"{\"a\": tr", -2},
      {"{\"a\": -", -2},
      {"{\"a\": [1, 2", -2},
      {"{\"a\": \"\xe2\x82", -2},
  };
  for (const Doc& d : docs) EXPECT_EQ(scan(d.text), d.result) << d.text;
}

TEST(JsonScan, DeepNestingIsRefusedNotRecursedInto) {
  // Input that merely ends early gives -2, so the -1 shows that the depth stopped the scan before
  // the end of the text.
  std::string deep = "{\"a\":" + std::string(100000, '[');
  EXPECT_EQ(scan(deep), -1);
}

TEST(JsonScan, FixedArrayFullGivesMinusThree) {
  json_tok toks[4];
  EXPECT_EQ(scan("{\"a\":1}", toks, 4), 0);  // object, name, value, end
  // This needs six tokens: object, two names, two values and end.
  EXPECT_EQ(scan("{\"a\":1,\"b\":2}", toks, 4), -3);
}

TEST(JsonTokenize, TokensDescendantsAndEnd) {
  std::string text = "{\"a\":{\"b\":[1,2]},\"c\":\"x\"} rest";
  std::unique_ptr<json_tok, decltype(&free)> t(json_tokenize(text.data(), text.size()), free);
  ASSERT_TRUE(t);
  const json_tok* k = t.get();
  EXPECT_EQ(k[0].type, JSON_TOK_OBJECT);
  // Names count as tokens and the end token does not: a, the inner object, b, the array, 1, 2, c
  // and x make 8.
  EXPECT_EQ(k[0].num_desc, 8);
  EXPECT_EQ(std::string(k[0].ptr, k[0].len), "{\"a\":{\"b\":[1,2]},\"c\":\"x\"}");
  EXPECT_EQ(std::string(k[1].ptr, k[1].len), "a");
  EXPECT_EQ(k[2].type, JSON_TOK_OBJECT);
  EXPECT_EQ(k[2].num_desc, 4);
  EXPECT_EQ(k[4].type, JSON_TOK_ARRAY);
  EXPECT_EQ(k[4].num_desc, 2);
  EXPECT_EQ(k[9].type, JSON_TOK_END);
  EXPECT_EQ(k[9].ptr, text.data() + text.find(' '));  // just after the object
}

TEST(JsonTokenize, GrowsPastOneHundredTokens) {
  std::string text = "{\"a\":[";
  for (int i = 0; i < 98; i++) text += "1,";
  text += "]}";  // object, name, array, 98 numbers, end: 102 tokens
  std::unique_ptr<json_tok, decltype(&free)> t(json_tokenize(text.data(), text.size()), free);
  ASSERT_TRUE(t);
  EXPECT_EQ(t.get()[2].num_desc, 98);
  EXPECT_EQ(t.get()[101].type, JSON_TOK_END);
  // These five bytes end before the value, so no array is returned.
  EXPECT_EQ(json_tokenize("{\"a\":", 5), nullptr);
}

TEST(JsonFind, Paths) {
  std::string text =
      "{\"a\":{\"b\":\"B\",\"b2\":[10,{\"x\":1},30]},\"arr\":[\"zero\",[1,2],\"two\"],\"s\":\"str\","
      "\"dup\":1,\"dup\":2,tq_ipTokenFilterParams:[{\"id\":\"7\"}]}";
  std::unique_ptr<json_tok, decltype(&free)> t(json_tokenize(text.data(), text.size()), free);
  ASSERT_TRUE(t);
  // Turns a missing token into a marker, as a string cannot be built from a null pointer.
  auto find = [&](const char* path) -> std::string {
    const json_tok* k = json_find(path, t.get());
    return k ? std::string(k->ptr, k->len) : "<null>";
  };
  EXPECT_EQ(find("a.b"), "B");
  // Index 2 counts elements, not tokens: the object at index 1 brings a name and a value of its
  // own, which must be stepped over.
  EXPECT_EQ(find("a.b2[2]"), "30");
  EXPECT_EQ(find("a.b2[1].x"), "1");
  EXPECT_EQ(find("arr[1]"), "[1,2]");
  EXPECT_EQ(find("arr[2]"), "two");  // the array before it is skipped whole
  EXPECT_EQ(find("arr[3]"), "<null>");
  EXPECT_EQ(find("arr[x]"), "<null>");
  EXPECT_EQ(find("arr[]"), "<null>");
  EXPECT_EQ(find("s"), "str");
  EXPECT_EQ(find("s.b"), "<null>");
  EXPECT_EQ(find("a[0]"), "<null>");
  EXPECT_EQ(find("A.b"), "<null>");
  // Of two equal names the first one wins.
  EXPECT_EQ(find("dup"), "1");
  EXPECT_EQ(find("tq_ipTokenFilterParams[0].id"), "7");
  EXPECT_EQ(find("missing"), "<null>");
  // The other argument order finds the same token.
  EXPECT_EQ(json_find(t.get(), "a.b"), json_find("a.b", t.get()));
}

}  // namespace
