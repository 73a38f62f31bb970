#include "platform/clipboard/fake_clipboard.h"

namespace platform::clipboard {

std::uint32_t FakeClipboard::sequence_number() {
  std::lock_guard l(mu_);
  return seq_;
}

std::optional<std::string> FakeClipboard::read_text() {
  std::lock_guard l(mu_);
  ++reads_;
  if (busy_) return std::nullopt;
  return text_;
}

std::optional<Bytes> FakeClipboard::read_png() {
  std::lock_guard l(mu_);
  ++reads_;
  if (busy_) return std::nullopt;
  return png_;
}

bool FakeClipboard::write_text(std::string text) {
  std::lock_guard l(mu_);
  if (busy_) return false;
  written_texts_.push_back(text);
  text_ = std::move(text);
  png_.reset();
  ++seq_;
  return true;
}

bool FakeClipboard::write_png(Bytes png) {
  std::lock_guard l(mu_);
  if (busy_) return false;
  written_pngs_.push_back(png);
  png_ = std::move(png);
  text_.reset();
  ++seq_;
  return true;
}

void FakeClipboard::put_text(std::string text) {
  std::lock_guard l(mu_);
  text_ = std::move(text);
  png_.reset();
  ++seq_;
}

void FakeClipboard::put_png(Bytes png) {
  std::lock_guard l(mu_);
  png_ = std::move(png);
  text_.reset();
  ++seq_;
}

void FakeClipboard::put_both(std::string text, Bytes png) {
  std::lock_guard l(mu_);
  text_ = std::move(text);
  png_ = std::move(png);
  ++seq_;
}

void FakeClipboard::clear() {
  std::lock_guard l(mu_);
  text_.reset();
  png_.reset();
  ++seq_;
}

void FakeClipboard::set_busy(bool busy) {
  std::lock_guard l(mu_);
  busy_ = busy;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> FakeClipboard::screen_size() {
  std::lock_guard l(mu_);
  return screen_;
}

void FakeClipboard::set_screen_size(std::optional<std::pair<std::uint32_t, std::uint32_t>> size) {
  std::lock_guard l(mu_);
  screen_ = size;
}

std::vector<std::string> FakeClipboard::written_texts() {
  std::lock_guard l(mu_);
  return written_texts_;
}

std::vector<Bytes> FakeClipboard::written_pngs() {
  std::lock_guard l(mu_);
  return written_pngs_;
}

int FakeClipboard::reads() {
  std::lock_guard l(mu_);
  return reads_;
}

}  // namespace platform::clipboard
