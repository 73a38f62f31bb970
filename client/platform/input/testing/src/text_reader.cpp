#include "input_testing/text_reader.h"

#include <cstdlib>
#include <sstream>
#include <vector>
#include "built_paths.h"

namespace input_testing {

std::string mixed_text(std::size_t chars) {
  // Fifteen characters need a spare key code: with the road's € and ö, one more than an
  // injector holds, so a few codes are lent anew in every round.
  static const std::vector<std::vector<std::string>> kWords = {
      {"Hello", "w\xC3\xB6rld", "quick", "Fox", "caf\xC3\xA9", "42"},
      {"\xD0\xB4\xD0\xB0", "\xD0\xBD\xD0\xB5\xD1\x82", "\xD0\xBC\xD0\xB8\xD1\x80"},  // да нет мир
      {"\xED\x95\x9C\xEA\xB8\x80", "\xEC\x95\x88\xEB\x85\x95"},                      // 한글 안녕
      {"\xF0\x9F\x98\x80"},                                                          // 😀
  };
  static const std::vector<std::string> kGaps = {" ", ", ", ". ", "! "};
  std::string out;
  std::size_t count = 0;
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  auto append = [&](const std::string& chunk) {
    for (unsigned char c : chunk) {
      if ((c & 0xC0) != 0x80) {
        if (count == chars) return;
        ++count;
      }
      out.push_back(static_cast<char>(c));
    }
  };
  while (count < chars) {
    const auto& script = kWords[next() % kWords.size()];
    append(script[next() % script.size()]);
    append(kGaps[next() % kGaps.size()]);
  }
  return out;
}

std::string difference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return "byte " + std::to_string(at) + " of " + std::to_string(want.size()) + " (" + std::to_string(got.size()) +
         " came): got \"" + got.substr(at, 24) + "\", want \"" + want.substr(at, 24) + "\"";
}

base::Result<std::unique_ptr<TextReader>> TextReader::start(const std::string& display) {
  auto proc = std::make_unique<test_support::ChildProcess>(std::vector<std::string>{VELMORA_TEXT_READER, display},
                                                           test_support::ChildOptions{.quiet_stderr = false});
  if (!proc->started()) return base::Err("velmora_text_reader did not start");
  if (!proc->expect("ready", std::chrono::seconds(20))) return base::Err("velmora_text_reader never got the focus");
  return std::unique_ptr<TextReader>(new TextReader(std::move(proc)));
}

std::string TextReader::take(std::size_t bytes, std::chrono::milliseconds quiet) {
  std::string text;
  keysyms_.clear();
  while (text.size() < bytes) {
    auto line = proc_->read_line(quiet);
    if (!line) break;
    std::istringstream in(*line);
    std::string word, sym, hex;
    if (!(in >> word >> sym >> hex) || word != "key") continue;
    keysyms_ += sym + " ";
    if (hex == "-") continue;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      text.push_back(static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  }
  return text;
}

}  // namespace input_testing
