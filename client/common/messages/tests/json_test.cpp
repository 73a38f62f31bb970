// The reader's refusals with their exact texts and positions, the values it reads, the typed
// record rules, and the writer's renderings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "messages/json.h"
#include "messages/record.h"

namespace {

using messages::Value;

struct Sample {
  std::string name;
  uint16_t port = 7;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  bool flag = false;
  float ratio = 0;
  uint64_t big = 0;
  int32_t delta = 0;
};

}  // namespace

template <>
struct messages::Record<Sample> {
  static constexpr std::string_view expecting = "struct Sample";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(
      field("name", &Sample::name), field("port", &Sample::port, ReadRule::Default),
      field("note", &Sample::note, ReadRule::Required, WriteRule::OmitAbsent),
      field("tags", &Sample::tags, ReadRule::Default, WriteRule::OmitEmpty),
      field("flag", &Sample::flag, ReadRule::Default), field("ratio", &Sample::ratio, ReadRule::Default),
      field("big", &Sample::big, ReadRule::Default), field("delta", &Sample::delta, ReadRule::Default));
};

namespace {

std::string nested(int depth, std::string_view inner = "") {
  return std::string(static_cast<size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<size_t>(depth), ']');
}

struct Case {
  std::string input;
  std::string error;  // display form
};

TEST(JsonReader, SyntaxErrorsWithPositions) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {"\f1", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"True", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e400", "number out of range at line 1 column 8"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12\"x", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"\"Ping\" x", "trailing characters at line 1 column 8"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {nested(128), "recursion limit exceeded at line 1 column 128"},
      {nested(10000), "recursion limit exceeded at line 1 column 128"},
  };
  for (const Case& c : cases) {
    auto v = messages::parse_json_value(c.input);
    ASSERT_FALSE(v.ok()) << c.input;
    EXPECT_EQ(v.error().display(), c.error) << "input: " << c.input;
    // Passed on as a plain error, the failure reads as its display form.
    EXPECT_EQ(std::move(v).into_result().error(), c.error) << "input: " << c.input;
  }
}

TEST(JsonReader, AcceptsAndClassifiesValues) {
  EXPECT_TRUE(messages::parse_json_value(nested(127)).ok());
  EXPECT_TRUE(messages::parse_json_value(" \t\r\n[ 1 , {\"a\" : [ ] } ] \n").ok());

  auto num = [](std::string_view t) { return *messages::parse_json_value(t); };
  EXPECT_EQ(num("18446744073709551615"), Value(uint64_t{18446744073709551615u}));
  EXPECT_EQ(num("18446744073709551616"), Value(1.8446744073709552e19));
  EXPECT_EQ(num("-9223372036854775808"), Value(std::numeric_limits<int64_t>::min()));
  EXPECT_TRUE(num("-9223372036854775809").is_f64());
  EXPECT_TRUE(num("-0").is_f64());
  EXPECT_TRUE(std::signbit(num("-0").as_f64()));
  EXPECT_TRUE(num("-1").is_i64());
  EXPECT_TRUE(num("1.0").is_f64());
  EXPECT_FALSE(num("1") == num("1.0"));
  EXPECT_EQ(num("1e-400"), Value(0.0));
  EXPECT_TRUE(std::signbit(num("-1e-400").as_f64()));
  EXPECT_EQ(num("0e999999999999999999"), Value(0.0));
  EXPECT_EQ(num("2.5E-7"), Value(2.5e-7));
  EXPECT_EQ(num("1.7976931348623157e308"), Value(1.7976931348623157e308));

  EXPECT_EQ(num("\"\\ud83d\\ude00\""), Value("\xF0\x9F\x98\x80"));
  EXPECT_EQ(num("\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\""), Value("\"\\/\b\f\n\r\t\xC3\xA9"));
  Value nul = num("\"a\\u0000b\"");
  EXPECT_EQ(nul.as_string(), std::string("a\0b", 3));
  EXPECT_FALSE(messages::c_string(nul.as_string()).ok());
  EXPECT_TRUE(messages::c_string(std::string("ab")).ok());

  // Objects are keyed in byte order; a repeated key keeps its last value.
  Value obj = num("{\"b\":1,\"a\":2,\"b\":3,\"B\":4}");
  EXPECT_EQ(messages::to_json(obj), "{\"B\":4,\"a\":2,\"b\":3}");
}

TEST(JsonReader, HugeInputsAreRefusedWithoutCrashing) {
  // 64 MiB of opening brackets: the depth budget stops the generic reader at once...
  std::string deep(64u << 20, '[');
  auto v = messages::parse_json_value(deep);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().display(), "recursion limit exceeded at line 1 column 128");
  // ...and a key a record does not define is passed over without recursion or depth limit.
  std::string doc = "{\"x\":" + deep;
  auto s = messages::decode<Sample>(doc);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "EOF while parsing a list");
  std::string ok_doc = "{\"x\":" + nested(10000, "{\"a\":[1,{}]}") + ",\"name\":\"n\"}";
  EXPECT_TRUE(messages::decode<Sample>(ok_doc).ok());
}

TEST(JsonRecord, FieldErrorsAndPresenceRules) {
  const Case cases[] = {
      {"{\"name\":\"x\",\"port\":70000}", "invalid value: integer `70000`, expected u16 at line 1 column 24"},
      {"{\"name\":\"x\",\"port\":30.0}", "invalid type: floating point `30.0`, expected u16 at line 1 column 23"},
      {"{\"name\":\"x\",\"port\":3e1}", "invalid type: floating point `30.0`, expected u16 at line 1 column 22"},
      {"{\"name\":\"x\",\"port\":-0}", "invalid type: floating point `-0.0`, expected u16 at line 1 column 21"},
      {"{\"name\":\"x\",\"port\":-1}", "invalid value: integer `-1`, expected u16 at line 1 column 21"},
      {"{\"name\":\"x\",\"port\":1e400}", "number out of range at line 1 column 24"},
      {"{\"name\":\"x\",\"big\":18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 38"},
      {"{\"name\":\"x\",\"delta\":2147483648}",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 30"},
      {"{\"name\":null}", "invalid type: null, expected a string at line 1 column 12"},
      {"{\"name\":5}", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"{\"name\":[\"a\"]}", "invalid type: sequence, expected a string at line 1 column 8"},
      {"{\"name\":\"x\",\"flag\":\"y\\ne\u00e9\"}",
       "invalid type: string \"y\\ne\u00e9\", expected a boolean at line 1 column 27"},
      {"{\"name\":\"x\",\"port\":null}", "invalid type: null, expected u16 at line 1 column 23"},
      {"{\"name\":\"x\",\"tags\":null}", "invalid type: null, expected a sequence at line 1 column 23"},
      {"{\"name\":\"x\",\"tags\":[1]}", "invalid type: integer `1`, expected a string at line 1 column 21"},
      {"{\"name\":\"x\",\"ratio\":true}", "invalid type: boolean `true`, expected f32 at line 1 column 24"},
      {"{}", "missing field `name` at line 1 column 2"},
      {"{\"port\":\"x\"}", "invalid type: string \"x\", expected u16 at line 1 column 11"},
      {"{\"name\":\"a\",\"name\":\"a\"}", "duplicate field `name` at line 1 column 18"},
      {"{\"note\":null,\"note\":null}", "duplicate field `note` at line 1 column 19"},
      {"\"str\"", "invalid type: string \"str\", expected struct Sample at line 1 column 5"},
      {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
      {"[]", "invalid length 0, expected struct Sample with 8 elements at line 1 column 2"},
      {"[\"a\",1]", "invalid length 2, expected struct Sample with 8 elements at line 1 column 7"},
      {"[\"a\",1,null,[],true,1.5,2,3,4]", "trailing characters at line 1 column 29"},
      {"[\"a\",1,null,[],true,1.5,2,3,]", "trailing comma at line 1 column 29"},
      {"[\"a\",1,null,[],true,1.5,2,3", "EOF while parsing a list at line 1 column 27"},
  };
  for (const Case& c : cases) {
    auto v = messages::decode<Sample>(c.input);
    ASSERT_FALSE(v.ok()) << c.input;
    EXPECT_EQ(v.error().display(), c.error) << "input: " << c.input;
  }

  // Unknown keys pass however often they repeat; defaults fill missing keys; optional null is absent.
  auto s = messages::decode<Sample>(
      "{\"x\":1,\"note\":null,\"x\":{\"y\":[[[]]]},\"name\":\"n\",\"ratio\":16777217,\"big\":18446744073709551615}");
  ASSERT_TRUE(s.ok()) << s.error().display();
  EXPECT_EQ(s->name, "n");
  EXPECT_EQ(s->port, 7);
  EXPECT_FALSE(s->note.has_value());
  EXPECT_EQ(s->ratio, 16777216.0f);
  EXPECT_EQ(s->big, 18446744073709551615u);
  auto inf = messages::decode<Sample>("{\"name\":\"n\",\"ratio\":-1e300}");
  ASSERT_TRUE(inf.ok());
  EXPECT_TRUE(std::isinf(inf->ratio) && inf->ratio < 0);
  auto arr = messages::decode<Sample>("[\"a\",8,\"b\",[\"t\"],true,0.5,9,-3]");
  ASSERT_TRUE(arr.ok()) << arr.error().display();
  EXPECT_EQ(arr->delta, -3);
  EXPECT_EQ(*arr->note, "b");
}

TEST(JsonRecord, BufferedValuesGiveUnpositionedErrors) {
  auto read = [](std::string_view text) {
    Value v = *messages::parse_json_value(text);
    Sample s;
    messages::DecodeError e;
    bool ok = messages::read_record(v, s, e);
    return ok ? std::string("ok") : e.display();
  };
  EXPECT_EQ(read("{\"name\":\"x\",\"port\":70000}"), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(read("{}"), "missing field `name`");
  EXPECT_EQ(read("[\"a\",1,null]"), "ok");
  EXPECT_EQ(read("[\"a\"]"), "invalid length 2, expected struct Sample with 8 elements");
  EXPECT_EQ(read("[]"), "invalid length 0, expected struct Sample with 8 elements");
  EXPECT_EQ(read("[\"a\",1,null,[],true,1.5,2,3,4,5]"), "trailing characters");
  Value surplus = *messages::parse_json_value("[\"a\",1,null,[],true,1.5,2,3,4,5]");
  Sample s;
  messages::DecodeError e;
  EXPECT_FALSE(messages::read_record(surplus, s, e, "struct Sample", true));
  EXPECT_EQ(e.text, "invalid length 10, expected 8 elements in sequence");
  EXPECT_EQ(read("7"), "invalid type: integer `7`, expected struct Sample");
}

TEST(JsonWriter, Renderings) {
  struct W {
    Value v;
    std::string text;
  };
  const W cases[] = {
      {Value("\x1f"), "\"\\u001f\""},
      {Value("\x0c"), "\"\\f\""},
      {Value("\x1b"), "\"\\u001b\""},
      {Value(std::string("\0", 1)), "\"\\u0000\""},
      {Value("/\x7f\u00e9\U0001F600"), "\"/\x7f\u00e9\U0001F600\""},
      {Value("\"\\\b\t\n\r"), "\"\\\"\\\\\\b\\t\\n\\r\""},
      {Value(30.0), "30.0"},
      {Value(1e20), "1e20"},
      {Value(-0.0), "-0.0"},
      {Value(0.0), "0.0"},
      {Value(12.5), "12.5"},
      {Value(0.00001), "0.00001"},
      {Value(0.000001), "1e-6"},
      {Value(2.5e-7), "2.5e-7"},
      {Value(1e15), "1000000000000000.0"},
      {Value(1e16), "1e16"},
      {Value(1.8446744073709552e19), "1.8446744073709552e19"},
      {Value(0.1), "0.1"},
      {Value(-123.456), "-123.456"},
      {Value(5e-324), "5e-324"},
      {Value(1.7976931348623157e308), "1.7976931348623157e308"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value::object(), "{}"},
      {Value::array(), "[]"},
      {Value(messages::Array{Value(), Value(true), Value(false), Value(1)}), "[null,true,false,1]"},
  };
  for (const W& c : cases) EXPECT_EQ(messages::to_json(c.v), c.text);

  Value obj;
  obj.set("zeta", "z");
  obj.set("alpha", Value::object());
  obj.set("mid", messages::Array{Value(1), Value("x")});
  obj.set("alpha", "a");
  EXPECT_EQ(messages::to_json(obj), "{\"alpha\":\"a\",\"mid\":[1,\"x\"],\"zeta\":\"z\"}");
  Value doc;
  doc.set("a", "x");
  doc.set("b", Value::object()).set("c", "y");
  doc.set("e", Value::object());
  EXPECT_EQ(messages::to_json_indented(doc), "{\n  \"a\": \"x\",\n  \"b\": {\n    \"c\": \"y\"\n  },\n  \"e\": {}\n}");

  // Records in table order, by the presence rules.
  Sample s;
  s.name = "n";
  EXPECT_EQ(messages::encode(s), "{\"name\":\"n\",\"port\":7,\"flag\":false,\"ratio\":0.0,\"big\":0,\"delta\":0}");
  s.note = "t";
  s.tags = {"a"};
  EXPECT_EQ(
      messages::encode(s),
      "{\"name\":\"n\",\"port\":7,\"note\":\"t\",\"tags\":[\"a\"],\"flag\":false,\"ratio\":0.0,\"big\":0,\"delta\":0}");
}

TEST(JsonWriter, QuotedAndStructuralForms) {
  EXPECT_EQ(messages::quoted("a\"b\\c\t\r\n"), "\"a\\\"b\\\\c\\t\\r\\n\"");
  EXPECT_EQ(messages::quoted(std::string("\0\x1b'", 3)), "\"\\0\\u{1b}'\"");
  EXPECT_EQ(messages::quoted("e\u0301\u00a0\u200b\u00e9 x"), "\"e\\u{301}\\u{a0}\\u{200b}\u00e9 x\"");
  messages::DecodeError e{"trailing characters", 1, 8};
  EXPECT_EQ(e.display(), "trailing characters at line 1 column 8");
  EXPECT_EQ(e.structural(), "Error(\"trailing characters\", line: 1, column: 8)");
  messages::DecodeError none{"invalid type: unit variant, expected struct variant", 0, 0};
  EXPECT_EQ(none.display(), "invalid type: unit variant, expected struct variant");
}

}  // namespace
