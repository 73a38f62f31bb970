#include "crypto/gamestream_input.h"

#include <bit>
#include <cstring>
#include <type_traits>

#include "base/byte_order.h"
#include "base/excerpt.h"
#include "base/overloaded.h"

namespace crypto::gamestream {

namespace {

// Appends to a buffer the caller sized with input_record_size.
struct Out {
  std::uint8_t* at;
  void byte(std::uint8_t b) { *at++ = b; }
  void u16(std::uint16_t v) {
    base::store_le(at, v);
    at += 2;
  }
  void i16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
  void u32(std::uint32_t v) {
    base::store_le(at, v);
    at += 4;
  }
  void bytes(std::string_view s) {
    if (!s.empty()) std::memcpy(at, s.data(), s.size());
    at += s.size();
  }
};

}  // namespace

std::string_view input_text(std::string_view utf8) {
  return utf8.substr(0, base::excerpt_length(utf8, kMaxInputTextBytes));
}

std::size_t input_record_size(const InputRecord& record) {
  return std::visit(base::Overloaded{
                        [](const input::MouseMove&) -> std::size_t { return 5; },
                        [](const input::MouseButton&) -> std::size_t { return 3; },
                        [](const input::Scroll&) -> std::size_t { return 3; },
                        [](const input::Key&) -> std::size_t { return 5; },
                        [](const input::MouseAbsolute&) -> std::size_t { return 5; },
                        [](const input::Text& t) -> std::size_t { return 3 + input_text(t.utf8).size(); },
                        [](const input::Scroll2&) -> std::size_t { return 5; },
                        [](const input::LockKeys&) -> std::size_t { return 3; },
                        [](const input::GamepadConnect&) -> std::size_t { return 3; },
                        [](const input::GamepadDisconnect&) -> std::size_t { return 3; },
                        [](const input::GamepadButton&) -> std::size_t { return 5; },
                        [](const input::GamepadAxis&) -> std::size_t { return 8; },
                    },
                    record);
}

void write_input_record(const InputRecord& record, std::uint8_t* out) {
  Out o{out};
  std::visit(base::Overloaded{
                 [&](const input::MouseMove& m) {
                   o.byte(input_type::kMouseMoveRelative);
                   o.i16(m.dx);
                   o.i16(m.dy);
                 },
                 [&](const input::MouseButton& m) {
                   o.byte(input_type::kMouseButton);
                   o.byte(m.button);
                   o.byte(m.pressed ? 1 : 0);
                 },
                 [&](const input::Scroll& m) {
                   o.byte(input_type::kScroll);
                   o.i16(m.amount);
                 },
                 [&](const input::Key& m) {
                   o.byte(m.down ? input_type::kKeyDown : input_type::kKeyUp);
                   o.u16(m.code);
                   o.u16(m.modifiers);
                 },
                 [&](const input::MouseAbsolute& m) {
                   o.byte(input_type::kMouseMoveAbsolute);
                   o.u16(m.x);
                   o.u16(m.y);
                 },
                 [&](const input::Text& m) {
                   const std::string_view text = input_text(m.utf8);
                   o.byte(input_type::kText);
                   o.u16(static_cast<std::uint16_t>(text.size()));
                   o.bytes(text);
                 },
                 [&](const input::Scroll2& m) {
                   o.byte(input_type::kScroll2);
                   o.i16(m.dx);
                   o.i16(m.dy);
                 },
                 [&](const input::LockKeys& m) {
                   o.byte(input_type::kLockKeys);
                   o.byte(m.states);
                   o.byte(m.mask);
                 },
                 [&](const input::GamepadConnect& m) {
                   o.byte(input_type::kGamepad);
                   o.byte(gamepad_event::kConnected);
                   o.byte(m.pad);
                 },
                 [&](const input::GamepadDisconnect& m) {
                   o.byte(input_type::kGamepad);
                   o.byte(gamepad_event::kDisconnected);
                   o.byte(m.pad);
                 },
                 [&](const input::GamepadButton& m) {
                   o.byte(input_type::kGamepad);
                   o.byte(gamepad_event::kButton);
                   o.byte(m.pad);
                   o.byte(m.button);
                   o.byte(m.pressed ? 1 : 0);
                 },
                 [&](const input::GamepadAxis& m) {
                   o.byte(input_type::kGamepad);
                   o.byte(gamepad_event::kAxis);
                   o.byte(m.pad);
                   o.byte(m.axis);
                   o.u32(std::bit_cast<std::uint32_t>(m.value));
                 },
             },
             record);
}

std::vector<std::uint8_t> input_record(const InputRecord& record) {
  std::vector<std::uint8_t> out(input_record_size(record));
  write_input_record(record, out.data());
  return out;
}

}  // namespace crypto::gamestream
