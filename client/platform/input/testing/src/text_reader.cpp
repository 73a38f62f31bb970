#include "input_testing/text_reader.h"

#include <cstdlib>
#include <sstream>

namespace input_testing {

base::Result<std::unique_ptr<TextReader>> TextReader::start(const std::string& display) {
  auto proc = std::make_unique<test_support::ChildProcess>(
      std::vector<std::string>{VELMORA_TEXT_READER, display}, test_support::ChildOptions{.quiet_stderr = false});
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
