#include "messages/decode_error.h"

#include "messages/writer.h"

namespace messages {

std::string DecodeError::display() const {
  if (line == 0) return text;
  return text + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string DecodeError::structural() const {
  return "Error(" + quoted(text) + ", line: " + std::to_string(line) + ", column: " + std::to_string(column) + ")";
}

}  // namespace messages
