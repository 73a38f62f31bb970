#pragma once
// In-memory clipboard for tests, kept out of the product library.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard/clipboard.h"

namespace platform::clipboard {

// In-memory clipboard for tests: one content at a time, a busy switch that makes every read
// and write fail, and a record of the writes.
class FakeClipboard final : public Clipboard {
 public:
  std::uint32_t sequence_number() override;
  std::optional<std::string> read_text() override;
  std::optional<Bytes> read_png() override;
  bool write_text(std::string text) override;
  bool write_png(Bytes png) override;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> screen_size() override;

  // What another program puts there (raises the sequence number like a write).
  void put_text(std::string text);
  void put_png(Bytes png);
  // Text and image at once, as a program that offers both.
  void put_both(std::string text, Bytes png);
  void clear();
  void set_busy(bool busy);
  // None (the default): the screen is unknown.
  void set_screen_size(std::optional<std::pair<std::uint32_t, std::uint32_t>> size);

  std::vector<std::string> written_texts();
  std::vector<Bytes> written_pngs();
  int reads();

 private:
  std::mutex mu_;
  std::uint32_t seq_ = 0;
  std::optional<std::string> text_;
  std::optional<Bytes> png_;
  bool busy_ = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> screen_;
  int reads_ = 0;
  std::vector<std::string> written_texts_;
  std::vector<Bytes> written_pngs_;
};

}  // namespace platform::clipboard
