#pragma once
// Test support: an X client of the test that reads what it is typed (velmora_text_reader), in
// its own process, as a desktop program would: it handles MappingNotify and looks each key up
// with Xutf8LookupString.

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"
#include "test_support/child_process.h"

namespace input_testing {

// The text the viewer typed on the road.
inline constexpr const char* kRoadText = "Road 3: Hello, w\xC3\xB6rld! 42 \xE2\x82\xAC";
// A fixed text of `chars` characters in Latin, Cyrillic, Hangul and emoji, in UTF-8.
std::string mixed_text(std::size_t chars = 2000);

// "" when `got` is `want`, else where they part, with a few characters of each from there.
std::string difference(const std::string& got, const std::string& want);

class TextReader {
 public:
  // Starts the reader on `display` and waits until its window has the keyboard focus.
  static base::Result<std::unique_ptr<TextReader>> start(const std::string& display);

  // The text of the key presses since the last call, once it is at least `bytes` long, or as much
  // as came when no key came for `quiet`.
  std::string take(std::size_t bytes, std::chrono::milliseconds quiet = std::chrono::seconds(10));
  // Key symbols (hex) of the presses since the last call, as `take` collects them.
  const std::string& keysyms() const { return keysyms_; }

 private:
  explicit TextReader(std::unique_ptr<test_support::ChildProcess> p) : proc_(std::move(p)) {}
  std::unique_ptr<test_support::ChildProcess> proc_;
  std::string keysyms_;
};

}  // namespace input_testing
