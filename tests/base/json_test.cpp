/*
 * Tests the JSON layer. JsonDocument::parse accepts exactly one value and records, per object,
 * which keys appeared more than once. ObjectReader reads named fields from an object and keeps its
 * first failure, json_as_u32 accepts only plain unsigned integers, and the writers produce compact
 * or pretty text with minimal escaping. Readers refuse nesting deeper than kMaxJsonDepth, and the
 * writers cut values below that depth to null so that anything written can be read back.
 */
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
  // repeated is asked of a node and a key, so the same key can be repeated in one object and
  // single in another.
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

// `{"x":1,"x":{"x":1,"x":…}}` nested `depth` levels deep.
std::string repeated_key_nest(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"x\":1,\"x\":";
  text += "0";
  text.append(depth, '}');
  return text;
}

TEST(JsonDocument, RefusesNestingBeyondTheLimitAndFindsRepeatsDownToIt) {
  // A deep file of repeated keys used to cost memory and time in the square of its depth.
  for (std::size_t depth : {kMaxJsonDepth + 1, std::size_t{200'000}}) {
    const std::string text = repeated_key_nest(depth);
    // Both depths fail with a message about depth from JsonDocument::parse, and parse_json refuses
    // them too, as well as a plain nest of brackets.
    auto doc = JsonDocument::parse(text);
    ASSERT_FALSE(doc) << depth;
    EXPECT_NE(doc.error().message.find("deeper than"), std::string::npos) << doc.error().message;
    EXPECT_FALSE(parse_json(text)) << depth;
    EXPECT_FALSE(parse_json(std::string(depth, '[') + std::string(depth, ']'))) << depth;
  }

  // At exactly the limit the document parses, and each of its kMaxJsonDepth object levels reports
  // x as repeated down to the innermost 0.
  auto doc = JsonDocument::parse(repeated_key_nest(kMaxJsonDepth));
  ASSERT_TRUE(doc) << doc.error().message;
  const Json* at = &doc->root();
  std::size_t levels = 0;
  while (at->is_object()) {
    EXPECT_TRUE(doc->repeated(*at, "x")) << levels;
    at = &(*at)["x"];
    ++levels;
  }
  EXPECT_EQ(levels, kMaxJsonDepth);
}

TEST(JsonDocument, ReplacedObjectsLeaveNoRepeatsBehind) {
  // The first "a" is replaced; its repeated "x" must not be taken for the second's.
  auto doc = JsonDocument::parse(R"({"a":{"x":1,"x":2},"a":{"x":3},"b":[{"y":1},{"y":2}]})");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->repeated(doc->root(), "a"));
  // The replacing object holds x once, so no repeat carries over from the object it replaced.
  EXPECT_FALSE(doc->repeated(doc->root()["a"], "x"));
  EXPECT_EQ(doc->root()["a"]["x"], 3);
  // Equal keys in separate array elements are not repeats of each other.
  EXPECT_FALSE(doc->repeated(doc->root()["b"][1], "y"));
}

TEST(ObjectReader, FirstFailureSticksAndUnaskedKeysAreIgnored) {
  auto doc = JsonDocument::parse(R"({"s":"x","n":7,"z":null,"dup":1,"dup":2,"other":[1,{}]})");
  ASSERT_TRUE(doc);
  {
    // Keys the reader is never asked about, including the repeated dup, do not stop finish from
    // succeeding.
    ObjectReader r(doc->root(), &*doc, "rec");
    EXPECT_EQ(r.required_string("s"), "x");
    EXPECT_EQ(r.optional_u32("n"), 7u);
    // A null value and a missing key both read as nullopt.
    EXPECT_EQ(r.optional_string("z"), std::nullopt);
    EXPECT_EQ(r.optional_string("missing"), std::nullopt);
    EXPECT_TRUE(r.finish());
  }
  {
    ObjectReader r(doc->root(), &*doc, "rec");
    // Asking for a repeated key makes finish fail, and the message names that key.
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
  // Even without a document, a non-object fails at finish.
  ObjectReader not_object(Json::array(), nullptr, "rec");
  EXPECT_FALSE(not_object.finish());
}

TEST(JsonAsU32, TakesOnlyUnsignedIntegersInRange) {
  EXPECT_EQ(json_as_u32(Json::parse("0")), 0u);
  EXPECT_EQ(json_as_u32(Json::parse("4294967295")), 4294967295u);
  // Values with a fraction, an exponent or a sign, values above 4294967295, and values that are
  // not numbers all give nullopt. This includes -0 and 1.0, although they equal integers in range.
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
  // Keys keep their insertion order, not sorted order, and empty containers stay on one line in
  // the pretty layout.
  EXPECT_EQ(dump_compact(j), R"({"b":1,"a":[],"c":[{"x":"y"}],"d":{}})");
  EXPECT_EQ(dump_pretty(j),
            "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": [\n    {\n      \"x\": \"y\"\n    }\n  ],\n"
            "  \"d\": {}\n}");
}

TEST(JsonWriters, InvalidUtf8IsReplacedNotThrown) {
  Json j = std::string(
      "a\xff"
      "b");
  // An invalid byte is written as the replacement character instead of throwing.
  EXPECT_EQ(dump_compact(j),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(JsonWriters, WriteNoDeeperThanTheReadersAccept) {
  auto nest = [](std::size_t depth) {
    Json value = 7;
    for (std::size_t i = 0; i < depth; ++i) value = Json::array({std::move(value)});
    return value;
  };
  const Json fits = nest(kMaxJsonDepth);
  // Exactly kMaxJsonDepth levels of arrays round-trip unchanged.
  EXPECT_EQ(*parse_json(dump_compact(fits)), fits);

  const Json too_deep = nest(kMaxJsonDepth + 5);
  // Five levels too deep, both layouts still parse back. The array levels past the limit and the 7
  // inside them are written as one null at depth kMaxJsonDepth.
  for (const std::string& text : {dump_compact(too_deep), dump_pretty(too_deep)}) {
    auto back = parse_json(text);
    ASSERT_TRUE(back) << back.error().message;
    const Json* at = &*back;
    std::size_t levels = 0;
    while (at->is_array()) {
      at = &(*at)[0];
      ++levels;
    }
    EXPECT_EQ(levels, kMaxJsonDepth);
    EXPECT_TRUE(at->is_null());
  }
}

TEST(JsonEqualIgnoringOrder, ObjectsIgnoreKeyOrderArraysDoNot) {
  auto eq = [](const char* a, const char* b) {
    return json_equal_ignoring_order(Json::parse(a), Json::parse(b));
  };
  // Objects compare as sets of keys with equal values, recursively. Arrays keep their order, and a
  // string never equals a number with the same digits.
  EXPECT_TRUE(eq(R"({"a":1,"b":{"x":[1,2],"y":null}})", R"({"b":{"y":null,"x":[1,2]},"a":1})"));
  EXPECT_FALSE(eq("[1,2]", "[2,1]"));
  EXPECT_FALSE(eq(R"({"a":1})", R"({"a":1,"b":2})"));
  EXPECT_FALSE(eq(R"({"a":1,"b":2})", R"({"a":1,"c":2})"));
  EXPECT_FALSE(eq(R"({"a":"1"})", R"({"a":1})"));
  EXPECT_TRUE(eq("[]", "[]"));
}

}  // namespace
}  // namespace yav::base
