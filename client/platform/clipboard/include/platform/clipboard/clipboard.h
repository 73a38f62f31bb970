#pragma once
// The host's clipboard as the clipboard subsystem sees it: a sequence number that moves on every
// change of owner, a text and a PNG image to read, and a text or an image to put. Every call may
// block for a short while (a foreign owner answers over the display connection).

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::clipboard {

using Bytes = std::vector<std::uint8_t>;

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Counts changes of the clipboard's owner since it was opened; wraps at 2^32.
  virtual std::uint32_t sequence_number() = 0;
  // The owner's text as UTF-8 bytes (not checked); none when no text is offered or the owner
  // does not answer in time.
  virtual std::optional<std::string> read_text() = 0;
  // The owner's image/png bytes, as they come.
  virtual std::optional<Bytes> read_png() = 0;
  // Takes the clipboard with this one content; true once the host owns it.
  virtual bool write_text(std::string text) = 0;
  virtual bool write_png(Bytes png) = 0;
};

// In-memory clipboard for tests: one content at a time, a busy switch that makes every read
// and write fail, and a record of the writes.
class FakeClipboard final : public Clipboard {
 public:
  std::uint32_t sequence_number() override;
  std::optional<std::string> read_text() override;
  std::optional<Bytes> read_png() override;
  bool write_text(std::string text) override;
  bool write_png(Bytes png) override;

  // What another program puts there (raises the sequence number like a write).
  void put_text(std::string text);
  void put_png(Bytes png);
  // Text and image at once, as a program that offers both.
  void put_both(std::string text, Bytes png);
  void clear();
  void set_busy(bool busy);

  std::vector<std::string> written_texts();
  std::vector<Bytes> written_pngs();
  int reads();

 private:
  std::mutex mu_;
  std::uint32_t seq_ = 0;
  std::optional<std::string> text_;
  std::optional<Bytes> png_;
  bool busy_ = false;
  int reads_ = 0;
  std::vector<std::string> written_texts_;
  std::vector<Bytes> written_pngs_;
};

}  // namespace platform::clipboard
