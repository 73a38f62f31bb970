#include "logging/json_line.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "test_support/command.h"
#include "test_support/scoped_env.h"
#include "test_support/utc.h"

using namespace std::chrono;
using logging::EventField;
using logging::Level;
using test_support::command_output;

using test_support::utc;

namespace {

// The zone for a test's scope; localtime_r reads TZ only through tzset.
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) : env_("TZ", std::string(tz)) { ::tzset(); }
  ~ScopedZone() { ::tzset(); }

 private:
  test_support::ScopedEnv env_;
};

}  // namespace

TEST(JsonLine, MessageComesFromTheMessageFieldElseTheFirstNonEmptyField) {
  struct Case {
    std::vector<EventField> fields;
    std::string want;
  };
  const Case cases[] = {
      {{{"count", "3"}, {"message", "done"}}, "done"},
      {{{"count", "3"}}, "3"},
      {{{"a", ""}, {"b", "ok"}}, "ok"},
      {{{"message", "first"}, {"other", "ignored"}}, "first"},
      {{{"a", "x"}, {"b", "y"}}, "x"},
      {{{"message", "one"}, {"message", "two"}}, "two"},
      {{{"message", ""}, {"b", "late"}}, "late"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::json_message(c.fields), c.want);
}

TEST(JsonLine, EscapesOnlyWhatJsonNeeds) {
  std::string out;
  logging::append_json_string(out, "say \"hi\"\nna\xC3\xAFve \\ / \t\b\f\r\x01\x1f\x7f");
  EXPECT_EQ(out, "\"say \\\"hi\\\"\\nna\xC3\xAFve \\\\ / \\t\\b\\f\\r\\u0001\\u001f\x7f\"");
}

TEST(JsonLine, TimestampIsLocalWithMillisecondsAndANumericOffset) {
  struct Case {
    const char* tz;
    system_clock::time_point t;
    const char* want;
  };
  const auto t = utc(2025, 3, 14, 8, 26, 53, 589) + microseconds(999);  // truncated, not rounded
  const Case cases[] = {
      {"Europe/Berlin", t, "2025-03-14T09:26:53.589+01:00"},
      {"UTC", t, "2025-03-14T08:26:53.589+00:00"},
      {"America/St_Johns", t, "2025-03-14T05:56:53.589-02:30"},  // daylight time since 9 March
      {"America/St_Johns", utc(2025, 1, 2, 0, 0, 0), "2025-01-01T20:30:00.000-03:30"},
      {"Europe/Amsterdam", utc(1900, 6, 1, 12, 0, 0), "1900-06-01T12:19:32.000+00:20"},  // +00:19:32
      {"UTC", utc(1969, 12, 31, 23, 59, 59, 999), "1969-12-31T23:59:59.999+00:00"},
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.tz);
    EXPECT_EQ(logging::local_time_millis(c.t), c.want) << c.tz;
  }
}

TEST(JsonLine, LineHasTheFourKeysInOrderAndJqReadsIt) {
  ScopedZone zone("Europe/Berlin");
  const auto t = utc(2025, 3, 14, 8, 26, 53, 589);
  EXPECT_EQ(logging::json_line(Level::Info, "velmora_capture", "[LOG_PIPE] Service connected to log pipe!", t),
            "{\"level\":\"INFO\",\"message\":\"[LOG_PIPE] Service connected to log pipe!\","
            "\"target\":\"velmora_capture\",\"timestamp\":\"2025-03-14T09:26:53.589+01:00\"}");

  // Awkward messages still give lines jq reads back to the same text, one object per line.
  const std::string messages[] = {"quote \" back \\ slash",        "line\nfeed\r\n",
                                  std::string("nul\0byte", 8),     "ctl \x01\x1b[31m",
                                  "na\xC3\xAFve \xF0\x9F\x98\x80", "{\"nested\":1}"};
  std::string lines;
  for (const auto& m : messages) lines += logging::json_line(Level::Warn, "velmora_capture::encoder", m, t) + "\n";
  const std::string path = ::testing::TempDir() + "json_lines.txt";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(lines.data(), 1, lines.size(), f);
  std::fclose(f);
  // Every line parses; keys come back in the order written; messages survive the round trip.
  EXPECT_EQ(command_output("jq -c 'keys_unsorted' " + path + " | sort -u"),
            "[\"level\",\"message\",\"target\",\"timestamp\"]\n");
  std::string want;
  for (const auto& m : messages) want += logging::json_line(Level::Warn, "velmora_capture::encoder", m, t) + "\n";
  EXPECT_EQ(command_output("jq -c . " + path), want);
  EXPECT_EQ(command_output("jq -r '.level + \" \" + .target' " + path + " | sort -u"),
            "WARN velmora_capture::encoder\n");
}
