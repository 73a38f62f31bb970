#include "platform/input/system_input.h"

namespace platform::input {

namespace {

class SharedInput final : public SystemInput {
 public:
  explicit SharedInput(std::shared_ptr<SystemInput> in) : in_(std::move(in)) {}
  std::uint32_t send_input(std::span<const Input> inputs) override { return in_->send_input(inputs); }
  std::string last_error() override { return in_->last_error(); }
  bool lock_on(std::uint16_t vk) override { return in_->lock_on(vk); }
  void key_event(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) override {
    in_->key_event(vk, scan, flags);
  }
  std::uint64_t focus_window() override { return in_->focus_window(); }
  bool post_key(std::uint64_t w, bool down, std::uint16_t vk, std::uint32_t lparam) override {
    return in_->post_key(w, down, vk, lparam);
  }
  base::Result<Point> cursor_position() override { return in_->cursor_position(); }
  Point screen_size() override { return in_->screen_size(); }
  bool connected() override { return in_->connected(); }

 private:
  std::shared_ptr<SystemInput> in_;
};

}  // namespace

std::unique_ptr<SystemInput> share(std::shared_ptr<SystemInput> input) {
  return std::make_unique<SharedInput>(std::move(input));
}

}  // namespace platform::input
