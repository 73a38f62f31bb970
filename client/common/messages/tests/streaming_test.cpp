// Input events in both shapes with their refusals, the wheel scaling, and file-list entries.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "messages/json.h"
#include "messages/streaming.h"

namespace {

using namespace streaming;
using namespace streaming::input;

TEST(InputEventDecode, Accepted) {
  struct A {
    std::string text;
    InputEvent e;
  };
  const A cases[] = {
      {R"({"x":5,"y":7,"type":"mouse","action":"move"})", Mouse{"move", 5, 7, {}, {}, {}}},
      {R"({"type":"mouse","action":"move","x":-5,"y":3,"screenWidth":null,"screenHeight":null})",
       Mouse{"move", -5, 3, {}, {}, {}}},
      {R"({"type":"mouse","action":"scroll","button":4,"screenWidth":1920,"screenHeight":1080})",
       Mouse{"scroll", {}, {}, uint8_t{4}, 1920, 1080}},
      {R"({"type":"key","scanCode":30,"pressed":true})", Key{30, 0, true}},
      {R"({"type":"key","keyCode":0,"scanCode":30,"vkCode":65,"pressed":false,"modifiers":0})", Key{30, 65, false}},
      {R"({"type":"key","scanCode":4294967295,"pressed":true})", Key{4294967295u, 0, true}},
      {R"({"type":"scroll","deltaX":0,"deltaY":-120})", Scroll{0, -120}},
      {R"({"type":"scroll","deltaX":-2147483648,"deltaY":2147483647})", Scroll{INT32_MIN, INT32_MAX}},
      {R"({"type":"lock","states":2})", Lock{2, 0}},
      {R"({"type":"quality","width":null,"height":720,"bitrate":8000,"fps":60})", Quality{{}, 720, 8000, 60}},
      {R"({"type":"quality"})", Quality{}},
      {R"({"type":"gamepad","gamepadId":0,"eventType":"axis","axis":4,"value":1})",
       Gamepad{0, "axis", {}, {}, uint32_t{4}, 1.0f}},
      {R"({"type":"gamepad","gamepadId":1,"eventType":"button","button":0,"pressed":null})",
       Gamepad{1, "button", uint32_t{0}, {}, {}, {}}},
      {R"({"typ\u0065":"text","text":"\u00e9\n"})", Text{"\xC3\xA9\n"}},
      {R"({"type":"text","text":"a","modifiers":[[["x"]]]})", Text{"a"}},
      {"{\"type\":\"text\",\"text\":\"a\"}  \n", Text{"a"}},
      {R"(["scroll",3,-4])", Scroll{3, -4}},
      {R"(["lock",5])", Lock{5, 0}},
      {R"(["gamepad",2,"connected"])", Gamepad{2, "connected", {}, {}, {}, {}}},
      {R"(["quality",null,null,null,null])", Quality{}},
  };
  for (const A& c : cases) {
    auto e = decode_input_event(c.text);
    ASSERT_TRUE(e.ok()) << c.text << ": " << e.error().display();
    EXPECT_TRUE(*e == c.e) << c.text;
  }
  auto inf = decode_input_event(R"({"type":"gamepad","gamepadId":0,"eventType":"axis","value":-1e300})");
  ASSERT_TRUE(inf.ok());
  EXPECT_TRUE(std::isinf(*std::get<Gamepad>(*inf).value));
}

// What a viewer sends reads back as the same event, with the keys as written here: the tag first,
// absent options left out but for the quality's width and a positioned mouse event's screen size
// (null while unknown), and a key event's "keyCode" and "modifiers" as 0.
TEST(InputEventEncode, WritesWhatAViewerSends) {
  struct E {
    InputEvent e;
    std::string text;
  };
  const E cases[] = {
      {Mouse{"move", 5, 7, {}, {}, {}},
       R"({"type":"mouse","action":"move","x":5,"y":7,"screenWidth":null,"screenHeight":null})"},
      {Mouse{"move", 5, 7, {}, 1920, 1080},
       R"({"type":"mouse","action":"move","x":5,"y":7,"screenWidth":1920,"screenHeight":1080})"},
      {Mouse{"down", 5, 7, uint8_t{2}, {}, {}},
       R"({"type":"mouse","action":"down","button":2,"x":5,"y":7,"screenWidth":null,"screenHeight":null})"},
      {Mouse{"up", {}, {}, uint8_t{0}, {}, {}}, R"({"type":"mouse","action":"up","button":0})"},
      {Mouse{"move_relative", 2, -2, {}, {}, {}}, R"({"type":"mouse","action":"move_relative","x":2,"y":-2})"},
      {Mouse{"down", {}, {}, uint8_t{1}, 1920, 1080},
       R"({"type":"mouse","action":"down","button":1,"screenWidth":1920,"screenHeight":1080})"},
      {Scroll{INT32_MIN, INT32_MAX}, R"({"type":"scroll","deltaX":-2147483648,"deltaY":2147483647})"},
      {Key{30, 65, true}, R"({"type":"key","keyCode":0,"scanCode":30,"vkCode":65,"pressed":true,"modifiers":0})"},
      {Text{"\xC3\xA9\n\"\\"}, "{\"type\":\"text\",\"text\":\"\xC3\xA9\\n\\\"\\\\\"}"},
      {Lock{2, 7}, R"({"type":"lock","states":2,"mask":7})"},
      {Quality{}, R"({"type":"quality","width":null})"},
      {Quality{{}, 720, 8000, 60}, R"({"type":"quality","width":null,"height":720,"bitrate":8000,"fps":60})"},
      {Quality{1280, 720, 8000, 60}, R"({"type":"quality","width":1280,"height":720,"bitrate":8000,"fps":60})"},
      {Gamepad{0, "axis", {}, {}, uint32_t{4}, 0.5f},
       R"({"type":"gamepad","gamepadId":0,"eventType":"axis","axis":4,"value":0.5})"},
      {Gamepad{1, "button", uint32_t{0}, true, {}, {}},
       R"({"type":"gamepad","gamepadId":1,"eventType":"button","button":0,"pressed":true})"},
  };
  for (const E& c : cases) {
    const std::string text = encode_input_event(c.e);
    EXPECT_EQ(text, c.text);
    auto back = decode_input_event(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().display();
    EXPECT_TRUE(*back == c.e) << text;
  }
}

struct Case {
  std::string input;
  std::string error;
};

TEST(InputEventDecode, Refusals) {
  const std::string tags = "`mouse`, `scroll`, `key`, `text`, `lock`, `quality`, `gamepad`";
  const Case cases[] = {
      // Field errors: no position.
      {R"({"type":"mouse","action":"move","x":10.0,"y":20})", "invalid type: floating point `10.0`, expected i32"},
      {R"({"type":"mouse","action":"move","x":1e1})", "invalid type: floating point `10.0`, expected i32"},
      {R"({"type":"mouse","action":"down","button":256})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"mouse","action":"down","button":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"type":"mouse","x":1,"y":2})", "missing field `action`"},
      {R"({"type":"key","scanCode":30,"vkCode":null,"pressed":true})", "invalid type: null, expected u32"},
      {R"({"type":"key","scanCode":30,"pressed":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"key","pressed":true})", "missing field `scanCode`"},
      {R"({"type":"key","scanCode":-1,"pressed":true})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"key","scanCode":4294967296,"pressed":true})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"scroll","deltaY":5})", "missing field `deltaX`"},
      {R"({"type":"scroll","deltaX":1,"deltaY":2,"deltaX":3})", "duplicate field `deltaX`"},
      {R"({"type":"scroll","deltaX":2147483648,"deltaY":0})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"text"})", "missing field `text`"},
      {R"({"type":"text","text":"a"} {})", "trailing characters at line 1 column 28"},
      {R"({"type":"text"} x)", "missing field `text`"},
      {R"({"type":"gamepad","gamepadId":0,"eventType":"axis","value":"1"})",
       "invalid type: string \"1\", expected f32"},
      {R"(["mouse","move",1,2])", "invalid length 3, expected struct variant InputEvent::Mouse with 6 elements"},
      {R"(["key",30])", "invalid length 2, expected struct variant InputEvent::Key with 3 elements"},
      {R"(["scroll",1,2,3])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["text","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["text"])", "invalid length 0, expected struct variant InputEvent::Text with 1 element"},
      // The tag, the event's kind and its syntax: positioned.
      {R"({"type":"text","type":"text"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":"text","text":"a","type":"text"})", "duplicate field `type` at line 1 column 32"},
      {R"({"type":"click"})", "unknown variant `click`, expected one of " + tags + " at line 1 column 15"},
      {R"({"type":"Mouse","action":"move"})",
       "unknown variant `Mouse`, expected one of " + tags + " at line 1 column 15"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"action":"move"})", "missing field `type` at line 1 column 17"},
      {"{}", "missing field `type` at line 1 column 2"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"("mouse")", "invalid type: string \"mouse\", expected internally tagged enum InputEvent at line 1 column 7"},
      {"42", "invalid type: integer `42`, expected internally tagged enum InputEvent at line 1 column 2"},
      {"null", "invalid type: null, expected internally tagged enum InputEvent at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"type":"text","text":"a",})", "trailing comma at line 1 column 27"},
      {R"({"type":"text","text":"a","x":[1,]})", "trailing comma at line 1 column 34"},
  };
  for (const Case& c : cases) {
    auto e = decode_input_event(c.input);
    ASSERT_FALSE(e.ok()) << c.input;
    EXPECT_EQ(e.error().display(), c.error) << "input: " << c.input;
  }
}

TEST(InputEventDecode, NestingBudgetCountsTheBufferedObject) {
  auto event = [](int depth) {
    return R"({"type":"text","text":"a","x":)" + std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']') + "}";
  };
  EXPECT_TRUE(decode_input_event(event(126)).ok());
  auto deep = decode_input_event(event(127));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text, "recursion limit exceeded");
}

TEST(Wheel, ScalesInSixtyFourBitsAndClamps) {
  EXPECT_EQ(wheel_units(100), 120);
  EXPECT_EQ(wheel_units(-120), -144);
  EXPECT_EQ(wheel_units(0), 0);
  EXPECT_EQ(wheel_units(1), 1);
  EXPECT_EQ(wheel_units(INT32_MAX), INT32_MAX);
  EXPECT_EQ(wheel_units(INT32_MIN), INT32_MIN);
  // The viewer's downward scroll is injected negated; negating i32's minimum must not overflow.
  EXPECT_EQ(wheel_units(-static_cast<int64_t>(INT32_MIN)), INT32_MAX);
  EXPECT_EQ(wheel_units(INT64_MIN), INT32_MIN);
  EXPECT_EQ(wheel_units(1789569706), 2147483647);
  EXPECT_EQ(wheel_units(1789569705), 2147483646);
}

TEST(FileList, EntriesInByteOrderOfKeys) {
  std::vector<FileListEntry> entries = {
      {"z", "/home/u/z", true, 0, format_modified_time(0, 500000000)},
      {"C:", "C:\\", true, 0, std::nullopt},
      {"b \"q\".txt", "/home/u/b \"q\".txt", false, 18446744073709551615u, format_modified_time(1700000000, 0)},
  };
  EXPECT_EQ(
      messages::to_json(FileListEntry::to_json_list(entries)),
      R"([{"is_directory":true,"modified_time":"1970-01-01T00:00:00.500+00:00","name":"z","path":"/home/u/z","size":0},)"
      R"({"is_directory":true,"modified_time":null,"name":"C:","path":"C:\\","size":0},)"
      R"({"is_directory":false,"modified_time":"2023-11-14T22:13:20+00:00","name":"b \"q\".txt","path":"/home/u/b \"q\".txt","size":18446744073709551615}])");
  EXPECT_EQ(messages::to_json(FileListEntry::to_json_list({})), "[]");
}

TEST(FileList, ModifiedTimeForms) {
  EXPECT_EQ(format_modified_time(0, 0), "1970-01-01T00:00:00+00:00");
  // A quarter of a second before 1970: the last second of 1969 and .750.
  EXPECT_EQ(format_modified_time(-1, 750000000), "1969-12-31T23:59:59.750+00:00");
  EXPECT_EQ(format_modified_time(951782400, 123456000), "2000-02-29T00:00:00.123456+00:00");
  EXPECT_EQ(format_modified_time(951782400, 123456700), "2000-02-29T00:00:00.123456700+00:00");
  EXPECT_EQ(format_modified_time(253402300799, 0), "9999-12-31T23:59:59+00:00");
  EXPECT_EQ(format_modified_time(253402300800, 0), "+10000-01-01T00:00:00+00:00");
  EXPECT_EQ(format_modified_time(-62167219201, 0), "-0001-12-31T23:59:59+00:00");
}

// What a viewer writes, the one reader reads under the host service's rules and the in-app
// host's alike.
TEST(InputRules, ReadsWhatTheViewerWritesUnderEitherEndsRules) {
  namespace in = local_input;
  struct Case {
    InputEvent sent;
    in::Event read;
  };
  const Case cases[] = {
      {Mouse{"move", 5, 7, {}, 1920, 1080}, in::Mouse{"move", 5, 7, 0, 1920, 1080}},
      {Mouse{"move", -5, 7, {}, {}, {}}, in::Mouse{"move", -5, 7, 0, {}, {}}},
      {Mouse{"down", {}, {}, uint8_t{2}, {}, {}}, in::Mouse{"down", {}, {}, 2, {}, {}}},
      {Mouse{"move_relative", 2, -2, {}, {}, {}}, in::Mouse{"move_relative", 2, -2, 0, {}, {}}},
      {Key{30, 65, true}, in::Key{0, 65, 30, true, {}}},
      {Key{30, 0, false}, in::Key{0, 0, 30, false, {}}},
      {Text{"\xC3\xA9\n"}, in::Text{"\xC3\xA9\n"}},
      {Scroll{3, -120}, in::Scroll{-120, 3}},
      {Lock{2, 7}, std::monostate{}},
      {Quality{1280, 720, 8000, 60}, std::monostate{}},
  };
  for (const Case& c : cases) {
    const std::string text = encode_input_event(c.sent);
    auto host = decode_input_event<InputRules::HostService>(text);
    ASSERT_TRUE(host.ok()) << text;
    EXPECT_TRUE(*host == c.sent) << text;
    auto local = decode_input_event<InputRules::InAppHost>(text);
    ASSERT_TRUE(local.ok()) << text << ": " << local.error().display();
    EXPECT_TRUE(*local == c.read) << text;
  }
}

// Where the two ends' rules differ: what is missing, null or of another kind, other types, the
// array form and what follows the message.
TEST(InputRules, WhereTheEndsDiffer) {
  namespace in = local_input;
  struct Case {
    std::string text;
    std::string host_error;  // empty: the host reads an event
    std::string app_error;   // empty: the app reads `app`
    in::Event app;
  };
  const std::string tags = "`mouse`, `scroll`, `key`, `text`, `lock`, `quality`, `gamepad`";
  const Case cases[] = {
      {R"({"type":"key"})", "missing field `scanCode`", "", in::Key{}},
      {R"({"type":"key","scanCode":30,"vkCode":null,"pressed":true})", "invalid type: null, expected u32", "",
       in::Key{0, {}, 30, true, {}}},
      {R"({"type":"key","scanCode":-4,"pressed":false})", "invalid value: integer `-4`, expected u32", "",
       in::Key{0, {}, -4, false, {}}},
      {R"({"type":"key","scanCode":4294967295,"pressed":true})", "", R"(field "scanCode" is not an integer)", {}},
      {R"({"type":"key","keyCode":1.5,"scanCode":30,"pressed":true})", "", R"(field "keyCode" is not an integer)", {}},
      {R"({"type":"mouse","action":"down","button":300})", "invalid value: integer `300`, expected u8", "",
       in::Mouse{"down", {}, {}, 300, {}, {}}},
      {R"({"type":"mouse","action":"move","x":10.0,"y":20})",
       "invalid type: floating point `10.0`, expected i32",
       R"(field "x" is not an integer)",
       {}},
      {R"({"type":"scroll","deltaY":5})", "missing field `deltaX`", "", in::Scroll{5, 0}},
      {R"({"type":"text","text":null})", "invalid type: null, expected a string", "", in::Text{}},
      {R"({"type":"lock"})", "missing field `states`", "", std::monostate{}},
      {R"({"type":"click"})", "unknown variant `click`, expected one of " + tags + " at line 1 column 15", "",
       std::monostate{}},
      {R"({"x":1})", "missing field `type` at line 1 column 7", "", std::monostate{}},
      {R"({"type":7})",
       "invalid type: integer `7`, expected variant identifier at line 1 column 9",
       R"(field "type" is not a string)",
       {}},
      {R"(["scroll",3,-4])", "", "input message is not a JSON object", {}},
      {R"({"type":"text","text":"a"} {})",
       "trailing characters at line 1 column 28",
       "trailing characters at line 1 column 28",
       {}},
  };
  for (const Case& c : cases) {
    auto host = decode_input_event<InputRules::HostService>(c.text);
    if (c.host_error.empty()) {
      EXPECT_TRUE(host.ok()) << c.text << ": " << host.error().display();
    } else {
      ASSERT_FALSE(host.ok()) << c.text;
      EXPECT_EQ(host.error().display(), c.host_error) << c.text;
    }
    auto app = decode_input_event<InputRules::InAppHost>(c.text);
    if (c.app_error.empty()) {
      ASSERT_TRUE(app.ok()) << c.text << ": " << app.error().display();
      EXPECT_TRUE(*app == c.app) << c.text;
    } else {
      ASSERT_FALSE(app.ok()) << c.text;
      EXPECT_EQ(app.error().display(), c.app_error) << c.text;
    }
  }
}

// The in-app host's own rules: defaults for what is absent or null, a mistyped member fails the
// message, and modifiers count only as an object.
TEST(LocalInput, DefaultsAndRefusals) {
  namespace in = local_input;
  struct Read {
    std::string text;
    in::Event event;
  };
  const Read read[] = {
      {R"({"type":"key"})", in::Key{}},
      {R"({"type":"key","keyCode":17,"scanCode":29,"pressed":true,"modifiers":{"ctrl":true,"alt":1,"meta":false}})",
       in::Key{17, {}, 29, true, in::Modifiers{true, false, false, false}}},
      {R"({"type":"key","scanCode":-4,"vkCode":null,"modifiers":0})", in::Key{0, {}, -4, false, {}}},
      {R"({"type":"scroll","deltaY":100})", in::Scroll{100}},
      {R"({"type":"mouse","action":"down","button":7,"x":null})", in::Mouse{"down", {}, {}, 7, {}, {}}},
      {R"({"type":"mouse"})", in::Mouse{}},
      {R"({"type":"text","text":null})", in::Text{}},
      {R"({"type":"gamepad","gamepadId":"x"})", std::monostate{}},
      {R"({})", std::monostate{}},
      {R"({"type":null,"x":1.5})", std::monostate{}},
  };
  for (const Read& c : read) {
    auto got = decode_input_event<InputRules::InAppHost>(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().display();
    EXPECT_TRUE(*got == c.event) << c.text;
  }
  const std::pair<std::string, std::string> refused[] = {
      {R"({"type":"mouse","action":"move","x":1.5,"y":2})", R"(field "x" is not an integer)"},
      {R"({"type":"mouse","x":2147483648})", R"(field "x" is not an integer)"},
      {R"({"type":"key","pressed":"yes","scanCode":"30"})", R"(field "scanCode" is not an integer)"},
      {R"({"type":"key","pressed":1})", R"(field "pressed" is not a bool)"},
      {R"({"type":"scroll","deltaX":0.5,"deltaY":100})", R"(field "deltaX" is not an integer)"},
      {R"({"type":7})", R"(field "type" is not a string)"},
      {R"([1])", "input message is not a JSON object"},
  };
  for (const auto& [text, error] : refused) {
    auto got = decode_input_event<InputRules::InAppHost>(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().display(), error) << text;
  }
  EXPECT_FALSE(decode_input_event<InputRules::InAppHost>("{").ok());
}

}  // namespace
