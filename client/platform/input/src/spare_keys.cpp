#include "spare_keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "platform/x11/connection.h"

namespace platform::input {
using Outcome = base::Status;  // X's Status macro would replace the name below
}

// X headers last: their macros (Status, Bool) would break ours.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace platform::input {

namespace {

constexpr const char* kNoteName = "_VELMORA_SPARE_KEYS";
constexpr long kNoteLongs = 1024;
constexpr KeySym kPlaceholder = 0x0100FFFD;  // U+FFFD, never typed

// The root window's note: pairs of (owner window, key code).
std::vector<unsigned long> read_note(Display* dpy, Window root, Atom note) {
  std::vector<unsigned long> out;
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, root, note, 0, kNoteLongs, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
          Success &&
      data != nullptr && format == 32) {
    const auto* v = reinterpret_cast<const unsigned long*>(data);  // format 32 comes as longs
    out.assign(v, v + (n & ~1ul));
  }
  if (data != nullptr) XFree(data);
  return out;
}

void write_note(Display* dpy, Window root, Atom note, const std::vector<unsigned long>& pairs) {
  if (pairs.empty()) {
    XDeleteProperty(dpy, root, note);
    return;
  }
  XChangeProperty(dpy, root, note, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
}

bool window_exists(Display* dpy, Window w) {
  x11::ErrorTrap trap(dpy);
  XWindowAttributes a;
  Status ok = XGetWindowAttributes(dpy, w, &a);
  return trap.sync() == 0 && ok != 0;
}

void set_syms(Display* dpy, int code, KeySym sym) {
  KeySym syms[2] = {sym, sym};
  XChangeKeyboardMapping(dpy, code, 2, syms, 1);
}

// Every symbol of `code` on the server now.
KeySym first_sym(Display* dpy, int code) {
  int per = 0;
  KeySym* m = XGetKeyboardMapping(dpy, static_cast<KeyCode>(code), 1, &per);
  KeySym s = (m != nullptr && per > 0) ? m[0] : NoSymbol;
  if (m != nullptr) XFree(m);
  return s;
}

}  // namespace

Outcome SpareKeys::claim() {
  Display* dpy = dpy_;
  Atom note = XInternAtom(dpy, kNoteName, False);
  if (owner_ == 0) {
    XSetWindowAttributes none{};
    owner_ = XCreateWindow(dpy, root_, -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, &none);
  }
  // Under the grab no other injector reads or writes the note or the map between our steps.
  XGrabServer(dpy);
  std::vector<unsigned long> keep;
  std::vector<int> busy;
  auto pairs = read_note(dpy, root_, note);
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    auto owner = pairs[i];
    auto code = static_cast<int>(pairs[i + 1]);
    if (owner != owner_ && window_exists(dpy, owner)) {
      keep.insert(keep.end(), {owner, pairs[i + 1]});
      busy.push_back(code);
    } else {
      set_syms(dpy, code, NoSymbol);  // left behind by an injector that is gone
    }
  }
  int lo = 0, hi = 0, per = 0;
  XDisplayKeycodes(dpy, &lo, &hi);
  std::vector<int> free;
  if (KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(lo), hi - lo + 1, &per); map != nullptr) {
    for (int code = hi; code >= lo; --code) {
      bool empty =
          std::all_of(map + (code - lo) * per, map + (code - lo + 1) * per, [](KeySym s) { return s == NoSymbol; });
      if (empty && std::find(busy.begin(), busy.end(), code) == busy.end()) free.push_back(code);
    }
    XFree(map);
  }
  std::size_t take = std::min(kMaxCodes, free.size() - free.size() / 4);
  slots_.clear();
  // A code goes from no symbol to a placeholder now, well before its first character: a client
  // can miss the first change of a code that had none when the key follows it at once.
  const auto now = Clock::now();
  for (std::size_t i = 0; i < take; ++i) {
    set_syms(dpy, free[i], kPlaceholder);
    slots_.push_back(Slot{static_cast<unsigned char>(free[i]), kPlaceholder, 0, now});
    keep.insert(keep.end(), {owner_, static_cast<unsigned long>(free[i])});
  }
  write_note(dpy, root_, note, keep);
  XUngrabServer(dpy);
  XSync(dpy, False);
  if (slots_.empty()) return base::Err("no spare key code on the display");
  claimed_ = true;
  return base::ok();
}

void SpareKeys::drain_events() {
  // Our own copy of the map follows the changes too, and the queue does not grow.
  while (XPending(dpy_) > 0) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
  }
}

Outcome SpareKeys::map(Slot& s, unsigned long sym) {
  // Read back: the reply comes after the change was applied and every client was sent its
  // MappingNotify, so that notice is ahead of the key in each client's queue.
  for (int attempt = 0; attempt < 2; ++attempt) {
    set_syms(dpy_, s.code, sym);
    if (first_sym(dpy_, s.code) == sym) {
      s.sym = sym;
      return base::ok();
    }
  }
  s.sym = NoSymbol;
  return base::Err(fmt::format("key code {} did not take the symbol 0x{:x}", s.code, sym));
}

base::Result<unsigned char> SpareKeys::code_for(unsigned long sym) {
  if (!claimed_) {
    if (auto st = claim(); !st) return st.err();
  }
  drain_events();
  for (const auto& s : slots_)
    if (s.sym == sym) return s.code;
  auto& lru =
      *std::min_element(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) { return a.tick < b.tick; });
  {
    // After its last key, or after the claim; and after the last change's first key.
    auto ready = std::max(lru.at + kHold, fresh_at_ + kQuiet);
    if (auto now = Clock::now(); ready > now) std::this_thread::sleep_for(ready - now);
  }
  auto st = map(lru, sym);
  fresh_code_ = lru.code;
  fresh_pressed_ = false;
  fresh_at_ = Clock::now();
  if (!st) return st.err();
  // The change reaches every client ahead of the key, but a client that reads both at once may
  // still look the key up in its old copy: the key follows a moment later.
  std::this_thread::sleep_for(kSettle);
  return lru.code;
}

void SpareKeys::used(unsigned char code) {
  if (code == fresh_code_ && !fresh_pressed_) {
    fresh_pressed_ = true;
    fresh_at_ = Clock::now();
  }
  for (auto& s : slots_) {
    if (s.code != code) continue;
    s.tick = ++ticks_;
    s.at = Clock::now();
  }
}

bool SpareKeys::owns(unsigned char code) const {
  return std::any_of(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.code == code; });
}

bool SpareKeys::lent(unsigned char code) {
  if (owns(code)) return true;
  auto pairs = read_note(dpy_, root_, XInternAtom(dpy_, kNoteName, False));
  for (std::size_t i = 1; i < pairs.size(); i += 2)
    if (pairs[i] == code) return true;
  return false;
}

void SpareKeys::give_back() {
  if (owner_ == 0) return;
  Clock::time_point last{};
  for (const auto& s : slots_)
    if (s.tick != 0) last = std::max(last, s.at);
  if (auto ready = last + kHold, now = Clock::now(); last != Clock::time_point{} && ready > now)
    std::this_thread::sleep_for(ready - now);
  Atom note = XInternAtom(dpy_, kNoteName, False);
  XGrabServer(dpy_);
  for (const auto& s : slots_)
    if (s.sym != NoSymbol) set_syms(dpy_, s.code, NoSymbol);
  auto pairs = read_note(dpy_, root_, note);
  std::vector<unsigned long> keep;
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2)
    if (pairs[i] != owner_) keep.insert(keep.end(), {pairs[i], pairs[i + 1]});
  write_note(dpy_, root_, note, keep);
  XUngrabServer(dpy_);
  XDestroyWindow(dpy_, owner_);
  XSync(dpy_, False);
  owner_ = 0;
  slots_.clear();
  fresh_code_ = 0;
  claimed_ = false;
}

}  // namespace platform::input
