#include "platform/x11/duplication.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#undef Status  // Xlib's macro
#include <fmt/format.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::x11 {

struct Duplication::Shm {
  XShmSegmentInfo info{};
  bool attached = false;
  XImage* image = nullptr;
};

namespace {

// Every set-up failure means the desktop cannot be duplicated now; callers fall back on that kind.
constexpr std::size_t kMaxDamageRects = 16;

base::Err unavailable(std::string_view what) {
  return base::Err(base::ErrorKind::access_lost, fmt::format("DuplicateOutput: {}", what));
}

}  // namespace

Duplication::Duplication() : shm_(std::make_unique<Shm>()) {}

base::Result<std::unique_ptr<Duplication>> Duplication::create(std::string_view display_name) {
  auto conn = Connection::open(display_name);
  if (!conn) return unavailable(conn.error());
  std::unique_ptr<Duplication> d(new Duplication());
  d->conn_ = std::move(*conn);
  Display* dpy = d->conn_->display();
  Window root = d->conn_->root();

  if (!XShmQueryExtension(dpy)) return unavailable("MIT-SHM extension unavailable");
  int damage_error = 0;
  if (!XDamageQueryExtension(dpy, &d->damage_event_, &damage_error)) return unavailable("DAMAGE extension unavailable");
  int fixes_error = 0;
  d->have_fixes_ = XFixesQueryExtension(dpy, &d->fixes_event_, &fixes_error);

  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(dpy, root, &attrs)) return unavailable("cannot read the root window");
  d->width_ = static_cast<std::uint32_t>(attrs.width);
  d->height_ = static_cast<std::uint32_t>(attrs.height);

  d->shm_->image = XShmCreateImage(dpy, attrs.visual, static_cast<unsigned>(attrs.depth), ZPixmap, nullptr,
                                   &d->shm_->info, d->width_, d->height_);
  if (!d->shm_->image) return unavailable("XShmCreateImage failed");
  if (d->shm_->image->bits_per_pixel != 32 || d->shm_->image->red_mask != 0xff0000 ||
      d->shm_->image->blue_mask != 0xff || d->shm_->image->byte_order != LSBFirst)
    return unavailable(fmt::format("unsupported screen format ({} bits per pixel, depth {})",
                                   d->shm_->image->bits_per_pixel, attrs.depth));
  // The screen image, then as much again for parts of the screen, which the server writes with
  // rows of their own width.
  std::size_t bytes = static_cast<std::size_t>(d->shm_->image->bytes_per_line) * d->height_;
  d->shm_->info.shmid = shmget(IPC_PRIVATE, 2 * bytes, IPC_CREAT | 0600);
  if (d->shm_->info.shmid < 0) return unavailable(fmt::format("shmget: {}", std::strerror(errno)));
  void* mem = shmat(d->shm_->info.shmid, nullptr, 0);
  if (mem == reinterpret_cast<void*>(-1)) {
    int e = errno;
    shmctl(d->shm_->info.shmid, IPC_RMID, nullptr);
    d->shm_->info.shmid = -1;
    return unavailable(fmt::format("shmat: {}", std::strerror(e)));
  }
  d->shm_->info.shmaddr = d->shm_->image->data = static_cast<char*>(mem);
  d->shm_->info.readOnly = False;
  {
    ErrorTrap trap(dpy);
    XShmAttach(dpy, &d->shm_->info);
    int code = trap.sync();
    // Marked for removal now: the segment goes away with the last detach, also on a crash.
    shmctl(d->shm_->info.shmid, IPC_RMID, nullptr);
    if (code != 0) return unavailable(fmt::format("XShmAttach: {}", error_text(dpy, code)));
  }
  d->shm_->attached = true;
  d->data_ = reinterpret_cast<const std::uint8_t*>(d->shm_->image->data);
  d->stride_ = d->shm_->image->bytes_per_line;
  d->scratch_ = static_cast<std::uint8_t*>(mem) + bytes;

  XSelectInput(dpy, root, StructureNotifyMask);
  d->damage_ = XDamageCreate(dpy, root, XDamageReportNonEmpty);
  if (d->have_fixes_) {
    XFixesSelectCursorInput(dpy, root, XFixesDisplayCursorNotifyMask);
    d->region_ = XFixesCreateRegion(dpy, nullptr, 0);
  }
  XSync(dpy, False);
  if (!d->conn_->alive()) return unavailable("display connection lost");
  return d;
}

Duplication::~Duplication() {
  if (!conn_) return;
  Display* dpy = conn_->display();
  if (conn_->alive()) {
    ErrorTrap trap(dpy);
    if (damage_) XDamageDestroy(dpy, damage_);
    if (region_) XFixesDestroyRegion(dpy, region_);
    if (shm_->attached) XShmDetach(dpy, &shm_->info);
    trap.sync();
  }
  if (shm_->image) {
    shm_->image->data = nullptr;  // the shm segment is not Xlib's to free
    XDestroyImage(shm_->image);
  }
  if (shm_->info.shmaddr) shmdt(shm_->info.shmaddr);
}

void Duplication::drain_events(bool read) {
  Display* dpy = conn_->display();
  while (conn_->alive() && (read ? XPending(dpy) : XEventsQueued(dpy, QueuedAlready)) > 0) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == damage_event_ + XDamageNotify) {
      dirty_ = true;
    } else if (have_fixes_ && ev.type == fixes_event_ + XFixesCursorNotify) {
      shape_dirty_ = true;
    } else if (ev.type == ConfigureNotify && ev.xconfigure.window == conn_->root()) {
      if (static_cast<std::uint32_t>(ev.xconfigure.width) != width_ ||
          static_cast<std::uint32_t>(ev.xconfigure.height) != height_)
        resized_ = true;
    }
  }
}

Duplication::Acquired Duplication::acquire(std::uint32_t timeout_ms) {
  Display* dpy = conn_->display();
  drain_events();
  if (!conn_->alive() || resized_) return {Outcome::AccessLost, {}};
  if (!dirty_ && !refresh_ && timeout_ms > 0) {
    XFlush(dpy);
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(timeout_ms));
    if (r > 0) drain_events();
    if (!conn_->alive() || resized_) return {Outcome::AccessLost, {}};
  }
  if (!dirty_ && !refresh_) return {Outcome::Timeout, {}};

  ErrorTrap trap(dpy);
  const Rect screen{0, 0, static_cast<std::int32_t>(width_), static_cast<std::int32_t>(height_)};
  damage_rects_.clear();
  moves_.clear();
  // Subtract before the grab so that changes made during it raise a new notification.
  if (full_next_ || refresh_ || !region_) {
    XDamageSubtract(dpy, damage_, None, None);
    damage_rects_.push_back(screen);
  } else {
    XDamageSubtract(dpy, damage_, None, region_);
    int n = 0;
    XRectangle* rects = XFixesFetchRegion(dpy, region_, &n);
    std::int64_t area = 0;
    Rect bounds{};
    for (int i = 0; i < n; ++i) {
      const std::int32_t x0 = std::max<std::int32_t>(rects[i].x, 0), y0 = std::max<std::int32_t>(rects[i].y, 0);
      const std::int32_t x1 = std::min<std::int32_t>(rects[i].x + rects[i].width, screen.width);
      const std::int32_t y1 = std::min<std::int32_t>(rects[i].y + rects[i].height, screen.height);
      if (x1 <= x0 || y1 <= y0) continue;
      const Rect r{x0, y0, x1 - x0, y1 - y0};
      if (damage_rects_.empty()) {
        bounds = r;
      } else {
        const std::int32_t bx1 = std::max(bounds.x + bounds.width, x1), by1 = std::max(bounds.y + bounds.height, y1);
        bounds.x = std::min(bounds.x, x0);
        bounds.y = std::min(bounds.y, y0);
        bounds.width = bx1 - bounds.x;
        bounds.height = by1 - bounds.y;
      }
      area += std::int64_t(r.width) * r.height;
      damage_rects_.push_back(r);
    }
    if (rects) XFree(rects);
    // Each rectangle costs a round trip: many small ones become their bounds, most of the screen
    // becomes one grab of all of it.
    if (damage_rects_.size() > kMaxDamageRects) {
      damage_rects_.assign(1, bounds);
      area = std::int64_t(bounds.width) * bounds.height;
    }
    if (area * 2 > std::int64_t(screen.width) * screen.height) damage_rects_.assign(1, screen);
  }
  Bool ok = True;
  for (const Rect& r : damage_rects_) ok = ok && grab(r);
  int code = trap.sync();
  if (!conn_->alive()) return {Outcome::AccessLost, {}};
  if (!ok || code != 0) {
    drain_events();
    damage_rects_.clear();
    moves_.clear();
    full_next_ = true;  // what the failed grab left is unknown
    if (resized_) return {Outcome::AccessLost, {}};
    return {Outcome::Failed, fmt::format("XShmGetImage: {}", code ? error_text(dpy, code) : "request failed")};
  }
  dirty_ = false;
  refresh_ = false;
  full_next_ = false;
  // Notifications for changes the previous grab already fetched.
  if (damage_rects_.empty()) return {Outcome::Timeout, {}};
  return {Outcome::Frame, {}};
}

namespace {

// A part smaller than this either way is not searched for a move.
constexpr std::int32_t kMinMovedSize = 64;
// The farthest move searched for, in rows: a few lines of text or a wheel notch's scroll.
constexpr std::int32_t kMaxMove = 256;
// Moved rows shorter than this are made anew.
constexpr std::int32_t kMinMovedRows = 16;

// Finds the rows of a grabbed part r (`fresh`, rows `row` bytes apart) that are rows of the old
// picture there (`old`, rows `stride` apart) moved up or down within the part. The candidate is
// the smallest even shift that carries a few sample rows with detail onto old ones; every row it
// then carries unchanged, in whole chroma pairs, is a move.
void find_moves(const Rect& r, const std::uint8_t* fresh, std::size_t row, const std::uint8_t* old, std::size_t stride,
                std::vector<Move>& out) {
  if (r.width < kMinMovedSize || r.height < kMinMovedSize) return;
  const std::size_t bytes = static_cast<std::size_t>(r.width) * 4;
  auto fresh_row = [&](std::int32_t y) { return fresh + static_cast<std::size_t>(y) * row; };
  auto old_row = [&](std::int32_t y) { return old + static_cast<std::size_t>(y) * stride; };
  // Rows of one colour match any other such row: they say nothing of a move.
  std::int32_t samples[3];
  int n = 0;
  for (std::int32_t k = 1; k < 8 && n < 3; ++k) {
    const std::int32_t y = r.height * k / 8;
    if (std::memcmp(fresh_row(y), fresh_row(y) + 4, bytes - 4) != 0) samples[n++] = y;
  }
  if (n < 2) return;
  const std::int32_t most = std::min(kMaxMove, r.height - kMinMovedRows);
  std::int32_t dy = 0;
  for (std::int32_t d = 2; d <= most && dy == 0; d += 2) {
    for (const std::int32_t c : {d, -d}) {
      bool all = true;
      for (int i = 0; i < n && all; ++i) {
        const std::int32_t from = samples[i] + c;
        all = from >= 0 && from < r.height && std::memcmp(fresh_row(samples[i]), old_row(from), bytes) == 0;
      }
      if (all) {
        dy = c;
        break;
      }
    }
  }
  if (dy == 0) return;
  // Whole chroma pairs of the screen's rows, within even columns.
  const std::int32_t x0 = (r.x + 1) & ~1, x1 = (r.x + r.width) & ~1;
  auto carried = [&](std::int32_t y) {  // y within the part
    const std::int32_t from = y + dy;
    return from >= 0 && from < r.height && std::memcmp(fresh_row(y), old_row(from), bytes) == 0;
  };
  std::int32_t run = -1;  // the first row of the current run, on the screen
  auto close = [&](std::int32_t end) {
    if (run >= 0 && end - run >= kMinMovedRows) out.push_back({{x0, run, x1 - x0, end - run}, dy});
    run = -1;
  };
  for (std::int32_t y = (r.y + 1) & ~1; y + 1 < r.y + r.height; y += 2) {
    if (carried(y - r.y) && carried(y + 1 - r.y)) {
      if (run < 0) run = y;
    } else {
      close(y);
    }
  }
  close(((r.y + r.height) & ~1));
}

}  // namespace

bool Duplication::grab(const Rect& r) {
  Display* dpy = conn_->display();
  XImage* full = shm_->image;
  if (r.x == 0 && r.width == static_cast<std::int32_t>(width_)) {
    if (r.height == static_cast<std::int32_t>(height_))
      return XShmGetImage(dpy, conn_->root(), full, 0, 0, AllPlanes) != False;
    // Whole rows land in place: the server's rows are as long as the image's.
    XImage band = *full;
    band.height = r.height;
    band.data = full->data + static_cast<std::ptrdiff_t>(r.y) * stride_;
    return XShmGetImage(dpy, conn_->root(), &band, 0, r.y, AllPlanes) != False;
  }
  XImage part = *full;
  part.width = r.width;
  part.height = r.height;
  part.bytes_per_line = r.width * 4;
  part.data = reinterpret_cast<char*>(scratch_);
  if (!XShmGetImage(dpy, conn_->root(), &part, r.x, r.y, AllPlanes)) return false;
  const std::size_t row = static_cast<std::size_t>(r.width) * 4;
  std::uint8_t* dst =
      reinterpret_cast<std::uint8_t*>(full->data) + static_cast<std::ptrdiff_t>(r.y) * stride_ + r.x * 4;
  // The old rows are still there: a scroll shows as rows of them moved.
  find_moves(r, scratch_, row, dst, static_cast<std::size_t>(stride_), moves_);
  for (std::int32_t y = 0; y < r.height; ++y) std::memcpy(dst + y * stride_, scratch_ + y * row, row);
  return true;
}

bool Duplication::query_pointer(std::int32_t& x, std::int32_t& y, bool& visible) {
  if (!conn_->alive()) return false;
  Window root_ret = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  Bool same = XQueryPointer(conn_->display(), conn_->root(), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
  if (!conn_->alive()) return false;
  x = rx;
  y = ry;
  visible = same == True;
  return true;
}

bool Duplication::take_pointer_shape(std::vector<std::uint8_t>& bgra, PointerShape& shape) {
  if (!have_fixes_ || !conn_->alive()) return false;
  // The events the last acquisition and the pointer's round trip read: no read of its own.
  drain_events(false);
  if (!shape_dirty_) return false;
  XFixesCursorImage* img = XFixesGetCursorImage(conn_->display());
  if (!img) return false;
  shape_dirty_ = false;
  shape.width = img->width;
  shape.height = img->height;
  shape.hotspot_x = img->xhot;
  shape.hotspot_y = img->yhot;
  std::size_t n = static_cast<std::size_t>(img->width) * img->height;
  bgra.resize(n * 4);
  for (std::size_t i = 0; i < n; ++i) {
    // XFixes gives premultiplied ARGB in the low 32 bits of each long.
    auto v = static_cast<std::uint32_t>(img->pixels[i]);
    std::uint32_t a = v >> 24;
    std::uint32_t r = (v >> 16) & 0xff, g = (v >> 8) & 0xff, b = v & 0xff;
    if (a != 0 && a != 255) {
      r = std::min<std::uint32_t>(255, (r * 255 + a / 2) / a);
      g = std::min<std::uint32_t>(255, (g * 255 + a / 2) / a);
      b = std::min<std::uint32_t>(255, (b * 255 + a / 2) / a);
    }
    std::uint8_t* p = bgra.data() + i * 4;
    p[0] = static_cast<std::uint8_t>(b);
    p[1] = static_cast<std::uint8_t>(g);
    p[2] = static_cast<std::uint8_t>(r);
    p[3] = static_cast<std::uint8_t>(a);
  }
  XFree(img);
  return true;
}

}  // namespace platform::x11
