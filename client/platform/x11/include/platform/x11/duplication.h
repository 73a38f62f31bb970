#pragma once
// Desktop duplication on X11: MIT-SHM grabs of the root window, XDamage to learn whether anything
// changed since the last grab, XFixes for the pointer shape. One thread owns a value.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/x11/connection.h"

namespace platform::x11 {

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const Rect&) const = default;
};

// Rows `to` of the last grab hold, unchanged, what rows `to` moved down by `dy` held before it
// (dy > 0: the content moved up, as a page scrolled down does). Every field is even, so the
// chroma rows of a 4:2:0 picture move with them.
struct Move {
  Rect to;
  std::int32_t dy = 0;
  bool operator==(const Move&) const = default;
};

struct PointerShape {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t hotspot_x = 0;
  std::int32_t hotspot_y = 0;
};

class Duplication {
 public:
  // Errors start with "DuplicateOutput: " and are access_lost: the desktop is unavailable for now.
  static base::Result<std::unique_ptr<Duplication>> create(std::string_view display_name);
  ~Duplication();
  Duplication(const Duplication&) = delete;
  Duplication& operator=(const Duplication&) = delete;

  enum class Outcome { Frame, Timeout, AccessLost, Failed };
  struct Acquired {
    Outcome status;
    std::string error;  // for Failed
  };

  // Waits up to `timeout_ms` for a change of the screen (or a requested refresh) and grabs it.
  // The first call after creation always grabs. AccessLost: server gone or screen resized.
  // Only the damaged parts are fetched from the server; the rest of the image is kept.
  Acquired acquire(std::uint32_t timeout_ms);

  // The parts of data() the last Frame changed, within the screen; the whole screen after the
  // first grab and after a requested refresh.
  const std::vector<Rect>& damage() const { return damage_rects_; }
  // The parts of damage() the last Frame found moved within one damaged part rather than
  // changed (a scroll), in rising rows for each part; a picture made from the one before can
  // move those rows instead of making them anew.
  const std::vector<Move>& moves() const { return moves_; }

  // The last grabbed image: BGRX rows, top-down.
  const std::uint8_t* data() const { return data_; }
  int stride() const { return stride_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  // Pointer position relative to the screen; false when it cannot be read.
  bool query_pointer(std::int32_t& x, std::int32_t& y, bool& visible);
  // When the pointer shape changed since the last call (or never was read), writes it as BGRA
  // (straight alpha, pitch width * 4) into `bgra`, resized to fit exactly, and returns true.
  bool take_pointer_shape(std::vector<std::uint8_t>& bgra, PointerShape& shape);

  // The next acquire grabs even when nothing was damaged.
  void request_refresh() { refresh_ = true; }
  bool alive() const { return conn_->alive(); }
  // The screen changed size since creation: every acquire is AccessLost from then on.
  bool resized() const { return resized_; }

 private:
  struct Shm;
  Duplication();
  // Handles the events already read; with `read` also those waiting on the connection.
  void drain_events(bool read = true);
  bool grab(const Rect& r);

  std::unique_ptr<Connection> conn_;
  std::unique_ptr<Shm> shm_;
  const std::uint8_t* data_ = nullptr;
  int stride_ = 0;
  unsigned long damage_ = 0;
  unsigned long region_ = 0;         // XFixes region the damage is moved into; 0: whole-screen grabs only
  std::uint8_t* scratch_ = nullptr;  // shared memory behind the image, for grabs of parts
  std::vector<Rect> damage_rects_;
  std::vector<Move> moves_;
  bool full_next_ = true;
  int damage_event_ = 0;
  int fixes_event_ = 0;
  bool have_fixes_ = false;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  bool dirty_ = true;
  bool refresh_ = false;
  bool shape_dirty_ = true;
  bool resized_ = false;
};

}  // namespace platform::x11
