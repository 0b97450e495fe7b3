#include "base/json.h"

#include <gtest/gtest.h>

namespace yav::base {
namespace {

TEST(JsonDocument, AcceptsOneValueWithWhiteSpaceAroundAndNothingElse) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"{}", true},
      {" \t\r\n{\"a\":1}\n\t ", true},
      {"[1,2]", true},
      {"{} x", false},
      {"{}{}", false},
      {"{} // comment", false},
      {"", false},
      {"{\"a\":1,}", false},
      {"{\"a\":\"\xff\"}", false},  // invalid UTF-8 inside a string
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonDocument::parse(c.text).has_value(), c.ok) << c.text;
  }
}

TEST(JsonDocument, RemembersRepeatedKeysPerObject) {
  auto doc = JsonDocument::parse(
      R"({"a":1,"b":{"a":2,"c":3,"c":4},"list":[{"x":1},{"x":1,"x":2}],"a":5})");
  ASSERT_TRUE(doc) << doc.error().message;
  const Json& root = doc->root();
  EXPECT_TRUE(doc->repeated(root, "a"));
  EXPECT_FALSE(doc->repeated(root, "b"));
  EXPECT_EQ(root["a"], 5);  // the last value is kept
  EXPECT_FALSE(doc->repeated(root["b"], "a"));
  EXPECT_TRUE(doc->repeated(root["b"], "c"));
  EXPECT_FALSE(doc->repeated(root["list"][0], "x"));
  EXPECT_TRUE(doc->repeated(root["list"][1], "x"));

  // Identity survives moving the document.
  JsonDocument moved = std::move(*doc);
  EXPECT_TRUE(moved.repeated(moved.root()["b"], "c"));
}

TEST(ObjectReader, FirstFailureSticksAndUnaskedKeysAreIgnored) {
  auto doc = JsonDocument::parse(R"({"s":"x","n":7,"z":null,"dup":1,"dup":2,"other":[1,{}]})");
  ASSERT_TRUE(doc);
  {
    ObjectReader r(doc->root(), &*doc, "rec");
    EXPECT_EQ(r.required_string("s"), "x");
    EXPECT_EQ(r.optional_u32("n"), 7u);
    EXPECT_EQ(r.optional_string("z"), std::nullopt);
    EXPECT_EQ(r.optional_string("missing"), std::nullopt);
    EXPECT_TRUE(r.finish());
  }
  {
    ObjectReader r(doc->root(), &*doc, "rec");
    r.optional("dup");
    ASSERT_FALSE(r.finish());
    EXPECT_NE(r.finish().error().message.find("dup"), std::string::npos);
  }
  {
    ObjectReader r(doc->root(), &*doc, "rec");
    r.required_string("n");     // wrong kind: fails
    r.required_string("gone");  // would fail too; the first failure is kept
    EXPECT_NE(r.finish().error().message.find("\"n\""), std::string::npos);
  }
  ObjectReader not_object(Json::array(), nullptr, "rec");
  EXPECT_FALSE(not_object.finish());
}

TEST(JsonAsU32, TakesOnlyUnsignedIntegersInRange) {
  EXPECT_EQ(json_as_u32(Json::parse("0")), 0u);
  EXPECT_EQ(json_as_u32(Json::parse("4294967295")), 4294967295u);
  for (const char* text : {"4294967296", "-1", "-0", "1.0", "1e3", "\"5\"", "null", "true",
                           "99999999999999999999999"}) {
    EXPECT_EQ(json_as_u32(Json::parse(text)), std::nullopt) << text;
  }
}

TEST(JsonWriters, EscapeOnlyQuoteBackslashAndControlCharacters) {
  Json j = Json::object();
  j["k"] = std::string("\"\\/\b\t\n\f\r\x01\x1f\x7f é ✓");
  EXPECT_EQ(dump_compact(j), "{\"k\":\"\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f é ✓\"}");
}

TEST(JsonWriters, CompactAndPrettyLayouts) {
  Json j = Json::object();
  j["b"] = 1;
  j["a"] = Json::array();
  j["c"] = Json::array({Json::object({{"x", "y"}})});
  j["d"] = Json::object();
  EXPECT_EQ(dump_compact(j), R"({"b":1,"a":[],"c":[{"x":"y"}],"d":{}})");
  EXPECT_EQ(dump_pretty(j),
            "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": [\n    {\n      \"x\": \"y\"\n    }\n  ],\n"
            "  \"d\": {}\n}");
}

TEST(JsonWriters, InvalidUtf8IsReplacedNotThrown) {
  Json j = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(dump_compact(j),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(JsonEqualIgnoringOrder, ObjectsIgnoreKeyOrderArraysDoNot) {
  auto eq = [](const char* a, const char* b) {
    return json_equal_ignoring_order(Json::parse(a), Json::parse(b));
  };
  EXPECT_TRUE(eq(R"({"a":1,"b":{"x":[1,2],"y":null}})", R"({"b":{"y":null,"x":[1,2]},"a":1})"));
  EXPECT_FALSE(eq("[1,2]", "[2,1]"));
  EXPECT_FALSE(eq(R"({"a":1})", R"({"a":1,"b":2})"));
  EXPECT_FALSE(eq(R"({"a":1,"b":2})", R"({"a":1,"c":2})"));
  EXPECT_FALSE(eq(R"({"a":"1"})", R"({"a":1})"));
  EXPECT_TRUE(eq("[]", "[]"));
}

}  // namespace
}  // namespace yav::base
