#pragma once
// Key codes without symbols, lent to the characters that no key shows. A client translates a key
// code with its own copy of the key map, which a MappingNotify only marks stale: the copy is read
// again when the client handles the key, from the map as it is then. So a code is mapped anew only
// once its last key is kHold old (the least recently used first), the map is read back before the
// key goes out, and the codes go back to no symbol only after that hold too.
//
// Xlib reads a changed map at the first key after the change; a notice that reaches the client
// while that read is on its way is forgotten with it, and the client keeps the old symbol of the
// next code changed. So no code is mapped anew until kQuiet after the last change and its first key.
//
// Several injectors may share a display: each names the codes it holds in a property of the root
// window, beside a window of its own. A code whose owner window is gone (the process ended without
// giving it back, killed say) is cleared and taken by the next injector.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

struct _XDisplay;

namespace platform::input {

class SpareKeys {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a lent code keeps its symbol after its last key.
  static constexpr std::chrono::milliseconds kHold{250};
  // How long the next change waits after the last one and its first key: a client that lags more
  // than this may miss it.
  static constexpr std::chrono::milliseconds kQuiet{100};
  // How long a key waits after its code was lent anew.
  static constexpr std::chrono::milliseconds kSettle{20};
  // At most this many codes for one injector, and never the last quarter of the free ones.
  static constexpr std::size_t kMaxCodes = 16;

  // The codes are claimed at the first code_for; the owner gives them back (give_back) while the
  // connection still works.
  SpareKeys(_XDisplay* dpy, unsigned long root) : dpy_(dpy), root_(root) {}
  SpareKeys(const SpareKeys&) = delete;
  SpareKeys& operator=(const SpareKeys&) = delete;

  // A key code showing `sym` on its first two levels, checked on the server.
  base::Result<unsigned char> code_for(unsigned long sym);
  // The code was pressed or released now: it keeps its symbol for kHold from here.
  void used(unsigned char code);
  // Whether `code` is one of ours (a client may still read it as another symbol).
  bool owns(unsigned char code) const;
  // Whether any injector, ours or another, live or gone, names `code` as lent: its symbol is not
  // the keyboard's and may change at any time.
  bool lent(unsigned char code);
  // Clears our codes (after their hold) and the root window's note of them.
  void give_back();
  std::size_t size() const { return slots_.size(); }

 private:
  struct Slot {
    unsigned char code = 0;
    unsigned long sym = 0;
    std::uint64_t tick = 0;  // last use, by a counter: the least recently used is the smallest
    Clock::time_point at{};
  };
  base::Status claim();
  base::Status map(Slot& s, unsigned long sym);
  void drain_events();

  _XDisplay* dpy_;
  unsigned long root_;
  unsigned long owner_ = 0;  // our window named in the root window's note
  bool claimed_ = false;
  std::vector<Slot> slots_;
  std::uint64_t ticks_ = 0;
  // The code changed last, and when it was changed or, once pressed, when its first key went out.
  unsigned char fresh_code_ = 0;
  bool fresh_pressed_ = false;
  Clock::time_point fresh_at_{};
};

}  // namespace platform::input
