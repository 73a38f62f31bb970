// The parts of bench/capture/run.sh that a shell cannot do well:
//   frame_bench paint DISPLAY PATTERN FPS            moving pictures on the display until SIGTERM:
//                                                   full, desktop (pans), photo (the grain
//                                                   still), or a typical desktop:
//                                                   still, idle (a caret blinking every 530 ms),
//                                                   terminal (one line scrolled a frame), drag (an
//                                                   800x600 window dragged), video (640x360 at 30 fps)
//   frame_bench paint DISPLAY PATTERN FPS TRUTH STEPS
//                                                   the same for a quality run: each step is painted
//                                                   with the server grabbed and, when it changed the
//                                                   screen, stamped with a new number (16 blocks
//                                                   along the top), the luma of
//                                                   every 6th and of the last step is written to
//                                                   TRUTH/<step>.y as the capture path converts the
//                                                   screen, and after STEPS steps the screen stays
//                                                   as it is until SIGTERM
//   frame_bench ours DISPLAY FRAMES FPS OUT.h264    the capture path, paced like the capture loop
//                                                   (OUT "-": grab and convert only, no encoder)
//   frame_bench helper PROGRAM DISPLAY FRAMES FPS OUT.h264
//                                                   the same path through velmora-capture: starts
//                                                   it, reads FRAMES records off its frame socket
//                                                   (in VELMORA_RUNTIME_DIR), ends it with SIGTERM
//   frame_bench loop DISPLAY FRAMES FPS OUT.h264    the in-process capture loop itself (the
//                                                   capture thread with its pacing and channel),
//                                                   its units read off the channel as the host does
//   frame_bench measure XPID [FROM TO] -- CMD ARGS...
//                                                   wall time, CPU of CMD (all its threads) and
//                                                   of the X server while CMD runs; with FROM and
//                                                   TO (seconds after the start) also both CPUs
//                                                   over that window alone, start-up left out
// Every line of results starts with a word and a colon so the script can pick it out.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#undef Status  // Xlib's macro
#include <signal.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture_helper/frame_record.h"
#include "direct_capture/direct_capture.h"
#include "gpu_pipeline/codec_probe.h"
#include "gpu_pipeline/encoder_config.h"
#include "gpu_pipeline/frame_encoder.h"
#include "gpu_pipeline/gpu_pipeline.h"
#include "gpu_pipeline/nv12_converter.h"
#include "logging/setup.h"
#include "platform/local_socket.h"
#include "platform/paths.h"
#include "runtime/runtime.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop.store(true); }

void next_tick(timespec& t, long period_ns) {
  t.tv_nsec += period_ns;
  while (t.tv_nsec >= 1'000'000'000L) {
    t.tv_nsec -= 1'000'000'000L;
    ++t.tv_sec;
  }
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
}

// A picture with detail at several scales (soft shapes, edges, fine grain), so that the encoder
// has real work and a decoded frame is clearly not flat.
void fill_texture(std::uint8_t* p, int stride, int w, int h) {
  std::uint32_t seed = 12345;
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = p + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int grain = static_cast<int>(seed >> 28) - 8;
      const double fx = x / 97.0, fy = y / 71.0;
      const int r = static_cast<int>(128 + 90 * std::sin(fx + 0.7 * std::cos(fy))) + grain;
      const int g = static_cast<int>(128 + 90 * std::sin(fy * 1.3 + fx * 0.4)) + grain;
      const int b = ((x / 48 + y / 48) & 1) ? 200 + grain : 40 + grain;
      row[4 * x + 0] = static_cast<std::uint8_t>(std::clamp(b, 0, 255));
      row[4 * x + 1] = static_cast<std::uint8_t>(std::clamp(g, 0, 255));
      row[4 * x + 2] = static_cast<std::uint8_t>(std::clamp(r, 0, 255));
      row[4 * x + 3] = 0;
    }
  }
}

// A smooth wallpaper with a few flat windows holding lines of text: what a desktop mostly is.
void fill_desktop(Display* dpy, Drawable d, GC gc, int w, int h) {
  const int bands = 64;
  for (int i = 0; i < bands; ++i) {
    XSetForeground(dpy, gc, static_cast<unsigned long>((20 + i) << 16 | (60 + i) << 8 | (110 + i)));
    XFillRectangle(dpy, d, gc, 0, h * i / bands, static_cast<unsigned>(w), static_cast<unsigned>(h / bands + 1));
  }
  std::uint32_t seed = 99;
  for (int k = 0; k < 3; ++k) {
    const int x = w / 20 + k * w / 4, y = h / 12 + k * h / 5, ww = w / 3, wh = h / 3;
    XSetForeground(dpy, gc, 0xf0f0f0);
    XFillRectangle(dpy, d, gc, x, y, static_cast<unsigned>(ww), static_cast<unsigned>(wh));
    XSetForeground(dpy, gc, 0x3060a0);
    XFillRectangle(dpy, d, gc, x, y, static_cast<unsigned>(ww), 24);
    XSetForeground(dpy, gc, 0x202020);
    for (int line = 40; line + 16 < wh; line += 18) {
      std::string text;
      for (int c = 0; c < ww / 7 - 2; ++c) {
        seed = seed * 1664525u + 1013904223u;
        text.push_back((seed >> 27) < 5 ? ' ' : static_cast<char>('a' + (seed >> 16) % 26));
      }
      XDrawString(dpy, d, gc, x + 6, y + line, text.data(), static_cast<int>(text.size()));
    }
  }
}

// The quality run's reference: the screen's luma after a step, converted as the capture path
// converts it, so that a decoded picture differs from it by what the encoder lost alone.
class Truth {
 public:
  // Steps whose luma is kept: every 6th, and the last (the picture that stays).
  static constexpr std::uint64_t kEvery = 6;

  bool open(Display* dpy, int w, int h, std::string dir) {
    dpy_ = dpy;
    w_ = w;
    h_ = h;
    dir_ = std::move(dir);
    const int scr = DefaultScreen(dpy);
    img_ = XShmCreateImage(dpy, DefaultVisual(dpy, scr), static_cast<unsigned>(DefaultDepth(dpy, scr)), ZPixmap,
                           nullptr, &info_, static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (!img_ || img_->bits_per_pixel != 32) return false;
    info_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img_->bytes_per_line) * h, IPC_CREAT | 0600);
    if (info_.shmid < 0) return false;
    info_.shmaddr = img_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    info_.readOnly = False;
    XShmAttach(dpy, &info_);
    XSync(dpy, False);
    shmctl(info_.shmid, IPC_RMID, nullptr);
    auto c = gpu_pipeline::Nv12Converter::create(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                                                 static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    if (!c.ok()) return false;
    converter_.emplace(std::move(*c));
    frame_ = av_frame_alloc();
    frame_->format = AV_PIX_FMT_NV12;
    frame_->width = w;
    frame_->height = h;
    return av_frame_get_buffer(frame_, 0) >= 0;
  }
  ~Truth() { release(); }
  // Before the display closes.
  void release() {
    if (frame_) av_frame_free(&frame_);
    if (img_) {
      XShmDetach(dpy_, &info_);
      img_->data = nullptr;
      XDestroyImage(img_);
      shmdt(info_.shmaddr);
      img_ = nullptr;
    }
  }
  bool write(Window root, std::uint64_t step) {
    if (!XShmGetImage(dpy_, root, img_, 0, 0, AllPlanes)) return false;
    if (!converter_->convert(reinterpret_cast<const std::uint8_t*>(img_->data), img_->bytes_per_line, frame_).ok())
      return false;
    std::ofstream out(dir_ + "/" + std::to_string(step) + ".y", std::ios::binary | std::ios::trunc);
    for (int y = 0; y < h_; ++y)
      out.write(reinterpret_cast<const char*>(frame_->data[0] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[0]), w_);
    return out.good();
  }

 private:
  Display* dpy_ = nullptr;
  int w_ = 0, h_ = 0;
  std::string dir_;
  XShmSegmentInfo info_{};
  XImage* img_ = nullptr;
  std::optional<gpu_pipeline::Nv12Converter> converter_;
  AVFrame* frame_ = nullptr;
};

// The step's number in 16 blocks of 16x16 along the top left, white for a set bit: coarse enough
// to survive any encoder, and read back from each decoded picture.
void stamp(Display* dpy, Window root, GC gc, std::uint64_t step) {
  for (int bit = 0; bit < 16; ++bit) {
    XSetForeground(dpy, gc, (step >> bit) & 1 ? 0xffffff : 0x000000);
    XFillRectangle(dpy, root, gc, 16 * bit, 0, 16, 16);
  }
}

int paint(const char* display, const std::string& pattern, int fps, const char* truth_dir = nullptr,
          std::uint64_t steps = 0) {
  Display* dpy = XOpenDisplay(display);
  if (!dpy) {
    std::fprintf(stderr, "paint: cannot open %s\n", display);
    return 1;
  }
  if (!XShmQueryExtension(dpy)) {
    std::fprintf(stderr, "paint: no MIT-SHM\n");
    return 1;
  }
  const int scr = DefaultScreen(dpy);
  const int sw = DisplayWidth(dpy, scr), sh = DisplayHeight(dpy, scr);
  const Window root = RootWindow(dpy, scr);
  const bool full = pattern == "full", panned = full || pattern == "desktop" || pattern == "video";
  // `photo`: the grain of `desktop` over the whole screen, still: detail that a key frame codes
  // coarsely and only later pictures bring to full quality.
  const bool photo = pattern == "photo";
  if (!panned && !photo && pattern != "still" && pattern != "idle" && pattern != "terminal" && pattern != "drag") {
    std::fprintf(stderr, "paint: pattern is full, desktop, photo, still, idle, terminal, drag or video\n");
    return 2;
  }
  // The moving region of `desktop` and `video`: a 640x360 video at an odd place, or half the
  // screen on a smaller one.
  const int rw = full ? sw : std::min(640, sw / 2), rh = full ? sh : std::min(360, sh / 2);
  const int rx = full ? 0 : sw / 3 + 1, ry = full ? 0 : sh / 3 + 1;
  const int travel = 256;  // the texture is this much larger than the screen in both directions
  const int tw = sw + travel, th = sh + travel;

  GC gc = XCreateGC(dpy, root, 0, nullptr);
  XSetSubwindowMode(dpy, gc, IncludeInferiors);
  XShmSegmentInfo info{};
  XImage* img = nullptr;
  if (panned || photo) {
    img = XShmCreateImage(dpy, DefaultVisual(dpy, scr), static_cast<unsigned>(DefaultDepth(dpy, scr)), ZPixmap,
                          nullptr, &info, static_cast<unsigned>(tw), static_cast<unsigned>(th));
    if (!img || img->bits_per_pixel != 32) {
      std::fprintf(stderr, "paint: unsupported visual\n");
      return 1;
    }
    info.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * th, IPC_CREAT | 0600);
    if (info.shmid < 0) return 1;
    info.shmaddr = img->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    info.readOnly = True;
    XShmAttach(dpy, &info);
    XSync(dpy, False);
    shmctl(info.shmid, IPC_RMID, nullptr);
    fill_texture(reinterpret_cast<std::uint8_t*>(img->data), img->bytes_per_line, tw, th);
  }
  if (pattern == "full" || pattern == "desktop" || photo) {
    // The still desktop around the region: the same grain.
    XShmPutImage(dpy, root, gc, img, travel / 2, travel / 2, 0, 0, static_cast<unsigned>(sw),
                 static_cast<unsigned>(sh), False);
  } else {
    // The wallpaper is the root's background, so that the server repaints what a moved window
    // uncovers as it would under a window manager.
    Pixmap wall = XCreatePixmap(dpy, root, static_cast<unsigned>(sw), static_cast<unsigned>(sh),
                                static_cast<unsigned>(DefaultDepth(dpy, scr)));
    fill_desktop(dpy, wall, gc, sw, sh);
    XSetWindowBackgroundPixmap(dpy, root, wall);
    XClearWindow(dpy, root);
    XFreePixmap(dpy, wall);
  }
  // A text field with the caret, a terminal, a window to drag.
  const int caret_x = sw / 2 + 37, caret_y = sh * 2 / 3 + 11;
  const int term_x = sw / 8, term_y = sh / 8, term_w = sw / 2, term_h = (sh * 39 / 100) / 16 * 16;
  Window dragged = 0;
  const int dw = std::min(800, sw / 2), dh = std::min(600, sh / 2);
  if (pattern == "idle") {
    XSetForeground(dpy, gc, 0xffffff);
    XFillRectangle(dpy, root, gc, caret_x - 200, caret_y - 4, 400, 28);
  } else if (pattern == "terminal") {
    XSetForeground(dpy, gc, 0x101010);
    XFillRectangle(dpy, root, gc, term_x, term_y, static_cast<unsigned>(term_w), static_cast<unsigned>(term_h));
  } else if (pattern == "drag") {
    Pixmap page = XCreatePixmap(dpy, root, static_cast<unsigned>(dw), static_cast<unsigned>(dh),
                                static_cast<unsigned>(DefaultDepth(dpy, scr)));
    GC pgc = XCreateGC(dpy, page, 0, nullptr);
    fill_desktop(dpy, page, pgc, dw, dh);
    XFreeGC(dpy, pgc);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixmap = page;
    dragged = XCreateWindow(dpy, root, 0, 0, static_cast<unsigned>(dw), static_cast<unsigned>(dh), 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixmap, &a);
    XFreePixmap(dpy, page);
    XMapRaised(dpy, dragged);
  }
  Truth truth;
  if (truth_dir && !truth.open(dpy, sw, sh, truth_dir)) {
    std::fprintf(stderr, "paint: cannot keep the screen's luma in %s\n", truth_dir);
    return 1;
  }
  XSync(dpy, False);
  std::printf("ready: %dx%d pattern %s\n", sw, sh, pattern.c_str());
  std::fflush(stdout);

  timespec t{}, t0{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  t0 = t;
  const long period = 1'000'000'000L / std::max(fps, 1);
  std::uint32_t seed = 7;
  bool caret_on = false;
  // The number stamped on the screen: a step that changes nothing keeps the one before, so that
  // a still screen stays still for the capture path too (its pictures are the one before again).
  std::uint64_t shown = 0;
  for (std::uint64_t n = 0; !g_stop.load(); ++n) {
    if (truth_dir && n == steps) {
      // The last step stays on the screen.
      std::printf("frozen: step %llu\n", static_cast<unsigned long long>(shown));
      std::fflush(stdout);
      while (!g_stop.load()) pause();
      break;
    }
    // A quality run's step is whole before any other client sees the screen.
    if (truth_dir) XGrabServer(dpy);
    bool changed = n == 0;
    if (panned && (pattern != "video" || n % 2 == 0)) {
      changed = true;
      // Diagonal panning that turns back at the texture's edges; `video` moves every other frame.
      const std::uint64_t step = pattern == "video" ? n / 2 : n;
      const int span = 2 * travel;
      int ox = static_cast<int>((step * 3) % span), oy = static_cast<int>((step * 2) % span);
      if (ox >= travel) ox = span - ox - 1;
      if (oy >= travel) oy = span - oy - 1;
      XShmPutImage(dpy, root, gc, img, ox + rx, oy + ry, rx, ry, static_cast<unsigned>(rw),
                   static_cast<unsigned>(rh), False);
    } else if (pattern == "idle") {
      const double s = double(t.tv_sec - t0.tv_sec) + double(t.tv_nsec - t0.tv_nsec) / 1e9;
      const bool on = static_cast<long>(s / 0.53) % 2 == 0;
      if (on != caret_on) {
        changed = true;
        caret_on = on;
        XSetForeground(dpy, gc, on ? 0x000000 : 0xffffff);
        XFillRectangle(dpy, root, gc, caret_x, caret_y, 2, 20);
      }
    } else if (pattern == "terminal") {
      changed = true;
      XCopyArea(dpy, root, root, gc, term_x, term_y + 16, static_cast<unsigned>(term_w),
                static_cast<unsigned>(term_h - 16), term_x, term_y);
      XSetForeground(dpy, gc, 0x101010);
      XFillRectangle(dpy, root, gc, term_x, term_y + term_h - 16, static_cast<unsigned>(term_w), 16);
      std::string text;
      seed = seed * 1664525u + 1013904223u;
      const int len = static_cast<int>(20 + (seed >> 24) % (term_w / 7 - 20));
      for (int c = 0; c < len; ++c) {
        seed = seed * 1664525u + 1013904223u;
        text.push_back((seed >> 27) < 5 ? ' ' : static_cast<char>('!' + (seed >> 16) % 90));
      }
      XSetForeground(dpy, gc, 0xd0d0d0);
      XDrawString(dpy, root, gc, term_x + 4, term_y + term_h - 4, text.data(), static_cast<int>(text.size()));
    } else if (pattern == "drag") {
      changed = true;
      // Back and forth across the screen, 6 and 3 pixels a frame.
      const int sx = sw - dw, sy = sh - dh;
      int x = static_cast<int>((n * 6) % std::uint64_t(2 * sx)), y = static_cast<int>((n * 3) % std::uint64_t(2 * sy));
      if (x > sx) x = 2 * sx - x;
      if (y > sy) y = 2 * sy - y;
      XMoveWindow(dpy, dragged, x, y);
    }
    if (truth_dir) {
      if (changed && n > 0) ++shown;
      if (changed) stamp(dpy, root, gc, shown);
      if (((changed && shown % Truth::kEvery == 0) || n + 1 == steps) && !truth.write(root, shown)) {
        std::fprintf(stderr, "paint: cannot write the luma of step %llu\n", static_cast<unsigned long long>(shown));
        return 1;
      }
      XUngrabServer(dpy);
    }
    XSync(dpy, False);
    next_tick(t, period);
  }
  if (img) {
    XShmDetach(dpy, &info);
    XSync(dpy, False);
    img->data = nullptr;
    XDestroyImage(img);
    shmdt(info.shmaddr);
  }
  truth.release();
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
  return 0;
}

// Takes the pictures and encodes nothing: the cost of grabbing and converting alone.
class NoEncoder final : public gpu_pipeline::FrameEncoder {
 public:
  const std::string& name() const override { return name_; }
  gpu_pipeline::VideoCodec codec() const override { return gpu_pipeline::VideoCodec::H264; }
  bool hardware() const override { return false; }
  base::Result<std::optional<gpu_pipeline::EncodedOutput>> encode(const encoder::Nv12Frame&, std::uint64_t) override {
    return std::optional<gpu_pipeline::EncodedOutput>{};
  }
  base::Result<std::optional<gpu_pipeline::EncodedOutput>> drain_output() override {
    return std::optional<gpu_pipeline::EncodedOutput>{};
  }
  base::Status set_bitrate(std::uint32_t, bool) override { return base::ok(); }
  std::uint32_t update_frame_rate(std::uint32_t fps) override { return fps * 20; }
  base::Status request_key_frame() override { return base::ok(); }

 private:
  std::string name_ = "none";
};

// Calls the pipeline as the capture loop does on every tick (repeat the last picture when the
// screen did not change), at `fps`, and writes the encoded units to `out`.
int ours(const char* display, int frames, int fps, const char* out_path) {
  static logging::ScopedCapture quiet("error");
  gpu_pipeline::PipelineEnv env;
  env.display = display;
  const bool encode = std::string(out_path) != "-";
  env.encoder_factory = gpu_pipeline::system_encoder_factory();
  if (!encode)
    env.encoder_factory =
        [](const gpu_pipeline::EncoderParams&) -> base::Result<std::unique_ptr<gpu_pipeline::FrameEncoder>> {
      return std::unique_ptr<gpu_pipeline::FrameEncoder>(new NoEncoder());
    };
  env.refresh = std::make_shared<std::atomic<bool>>(false);
  gpu_pipeline::PipelineOptions o;
  o.fps = static_cast<std::uint32_t>(fps);
  o.bitrate_kbps = 20000;
  auto p = gpu_pipeline::create_pipeline(o, env);
  if (!p.ok()) {
    std::fprintf(stderr, "ours: %s\n", p.error().c_str());
    return 1;
  }
  if (auto a = (*p)->test_desktop_access(); !a.ok()) {
    std::fprintf(stderr, "ours: %s\n", a.error().c_str());
    return 1;
  }
  std::ofstream out(encode ? out_path : "/dev/null", std::ios::binary | std::ios::trunc);
  rusage r0{};
  getrusage(RUSAGE_SELF, &r0);
  const auto w0 = std::chrono::steady_clock::now();
  double busy_s = 0;
  std::uint64_t units = 0, bytes = 0, held_sum = 0, held_max = 0;
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  const long period = 1'000'000'000L / std::max(fps, 1);
  for (int i = 0; i < frames; ++i) {
    const auto b0 = std::chrono::steady_clock::now();
    auto u = (*p)->acquire_frame(true, 0);
    busy_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - b0).count();
    if (!u.ok()) {
      std::fprintf(stderr, "ours: %s\n", u.error().c_str());
      return 1;
    }
    if (*u) {
      ++units;
      bytes += (*u)->data.size();
      out.write(reinterpret_cast<const char*>((*u)->data.data()), static_cast<std::streamsize>((*u)->data.size()));
    }
    // Pictures given to the encoder that have not come out yet.
    const std::uint64_t held =
        encode && (*p)->frames_submitted() > units ? (*p)->frames_submitted() - units : 0;
    held_sum += held;
    held_max = std::max(held_max, held);
    next_tick(t, period);
  }
  rusage r1{};
  getrusage(RUSAGE_SELF, &r1);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  const double cpu = secs(r1.ru_utime) + secs(r1.ru_stime) - secs(r0.ru_utime) - secs(r0.ru_stime);
  std::printf("ours: frames=%d units=%llu bytes=%llu steady_cpu_ms=%.3f busy_ms=%.3f wall_ms=%.3f held_mean=%.2f "
              "held_max=%llu encoder=%s converted=%llu\n",
              frames, static_cast<unsigned long long>(units), static_cast<unsigned long long>(bytes),
              cpu * 1e3 / frames, busy_s * 1e3 / frames, wall * 1e3 / frames, double(held_sum) / frames,
              static_cast<unsigned long long>(held_max), (*p)->encoder().name.c_str(),
              static_cast<unsigned long long>((*p)->frames_converted()));
  return out.good() ? 0 : 1;
}

// The in-process capture loop as the host runs it: its own thread, pacing and frame channel, the
// channel read on this thread. Writes the units to `out` (Annex B, one after another).
int loop(const char* display, int frames, int fps, const char* out_path) {
  // Warnings too: a run whose frame channel was congested dropped units, and says so.
  static logging::ScopedCapture quiet("warn");
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  direct_capture::DirectCapture capture(gpu_pipeline::system_encoders());
  const std::string name = display;
  capture.backend_factory = [name] { return direct_capture::make_x11_backend(gpu_pipeline::system_encoders(), name); };
  capture.bitrate_kbps->store(20000);
  capture.fps->store(static_cast<std::uint32_t>(fps));
  auto rx = capture.start(static_cast<std::uint32_t>(fps));
  if (!rx.ok()) {
    std::fprintf(stderr, "loop: %s\n", rx.error().c_str());
    return 1;
  }
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  std::uint64_t bytes = 0;
  int units = 0, keyframes = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(1'000'000LL * frames / fps);
  // One task on a worker reads the channel, each receive under a deadline, as the host's frame
  // loop does: a unit wakes that worker alone, not this thread too.
  auto reading = [&]() -> runtime::Task<bool> {
    while (std::chrono::steady_clock::now() < end) {
      auto got = co_await runtime::timeout(std::chrono::milliseconds(500), rx->recv());
      if (!got.ok()) continue;
      if (!got->has_value()) co_return false;
      const auto& f = **got;
      ++units;
      keyframes += f.is_keyframe ? 1 : 0;
      bytes += f.data.size();
      out.write(reinterpret_cast<const char*>(f.data.data()), static_cast<std::streamsize>(f.data.size()));
    }
    co_return true;
  };
  if (!rt.block_on(reading())) {
    std::fprintf(stderr, "loop: the capture ended\n");
    return 1;
  }
  capture.stop();
  int congested = 0;
  for (const auto& line : quiet.lines()) {
    congested += line.find("congested") != std::string::npos;
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  std::printf("loop: frames=%d units=%d keyframes=%d bytes=%llu congested=%d\n", frames, units, keyframes,
              static_cast<unsigned long long>(bytes), congested);
  return out.good() ? 0 : 1;
}

// The capture helper with the settings `ours` uses, read as the host reads it. The helper is a
// child of this process, so `measure` counts both processes' CPU once it has been waited for.
int through_helper(const char* program, const char* display, int frames, int fps, const char* out_path) {
  namespace ls = platform::local_socket;
  const auto path = platform::runtime_path("VelmoraCaptureHelper");
  const std::string fps_text = std::to_string(fps);
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    setenv("DISPLAY", display, 1);
    execl(program, "velmora-capture", "--fps", fps_text.c_str(), "--bitrate", "20000", "--codec", "h264",
          static_cast<char*>(nullptr));
    std::perror("exec");
    _exit(127);
  }
  auto finish = [&](int rc) {
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (rc == 0 && code != 0) std::fprintf(stderr, "helper: exit %d\n", code);
    return rc != 0 ? rc : (code == 0 ? 0 : 1);
  };
  std::optional<ls::Connection> conn;
  for (int i = 0; i < 1000 && !conn; ++i) {
    if (auto c = ls::connect(path, ls::Kind::stream); c) conn = std::move(*c);
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!conn) {
    std::fprintf(stderr, "helper: no frame socket at %s\n", path.c_str());
    return finish(1);
  }
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint8_t> payload;
  std::uint64_t bytes = 0;
  int keyframes = 0;
  const auto limit = std::chrono::milliseconds(10000);
  for (int i = 0; i < frames; ++i) {
    std::array<std::uint8_t, capture_helper::kFrameHeaderSize> hb{};
    if (auto r = conn->read_exact(hb, {.timeout = limit}); !r) {
      std::fprintf(stderr, "helper: record %d: %s\n", i, r.error().c_str());
      return finish(1);
    }
    const auto h = capture_helper::decode_frame_header(hb);
    if (h.magic != capture_helper::kFrameMagic || h.payload_len > capture_helper::kMaxPayloadLen ||
        h.shape_len > capture_helper::kMaxShapeLen) {
      std::fprintf(stderr, "helper: bad record %d\n", i);
      return finish(1);
    }
    payload.resize(h.payload_len + (h.shape_follows() ? h.shape_len : 0));
    if (auto r = conn->read_exact(payload, {.timeout = limit}); !r) {
      std::fprintf(stderr, "helper: record %d: %s\n", i, r.error().c_str());
      return finish(1);
    }
    out.write(reinterpret_cast<const char*>(payload.data()), h.payload_len);
    bytes += h.payload_len;
    keyframes += h.is_keyframe() ? 1 : 0;
  }
  conn->close();
  std::printf("helper: frames=%d bytes=%llu keyframes=%d\n", frames, static_cast<unsigned long long>(bytes), keyframes);
  return finish(out.good() ? 0 : 1);
}

double proc_cpu_s(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = s.rfind(')');
  if (close == std::string::npos) return -1;
  // Fields after the name: state is the 3rd, utime the 14th and stime the 15th.
  std::vector<std::string> fields;
  std::size_t pos = close + 2;
  while (pos < s.size() && fields.size() < 13) {
    const auto sp = s.find(' ', pos);
    fields.push_back(s.substr(pos, sp - pos));
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  if (fields.size() < 13) return -1;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / tick;
}

int measure(int xpid, double from, double to, char** argv) {
  const double x0 = proc_cpu_s(xpid);
  const auto w0 = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    execvp(argv[0], argv);
    std::perror("exec");
    _exit(127);
  }
  // The window: the same seconds of both sides' runs, after their start-up and before their end.
  double wc0 = 0, wc1 = 0, wx0 = 0, wx1 = 0, ww = 0;
  if (to > from) {
    std::this_thread::sleep_until(w0 + std::chrono::duration<double>(from));
    wc0 = proc_cpu_s(child);
    wx0 = proc_cpu_s(xpid);
    const auto a = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(w0 + std::chrono::duration<double>(to));
    wc1 = proc_cpu_s(child);
    wx1 = proc_cpu_s(xpid);
    ww = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
  }
  int status = 0;
  rusage ru{};
  if (wait4(child, &status, 0, &ru) < 0) return 1;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  const double x1 = proc_cpu_s(xpid);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  std::printf("measure: wall_s=%.4f cpu_s=%.4f xcpu_s=%.4f window_s=%.4f window_cpu_s=%.4f window_xcpu_s=%.4f exit=%d\n",
              wall, secs(ru.ru_utime) + secs(ru.ru_stime), x1 - x0, ww, wc1 - wc0, wx1 - wx0,
              WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  if (to > from && (wc0 < 0 || wc1 < 0 || wall < to)) {
    std::fprintf(stderr, "measure: the command ended before the window did\n");
    return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: frame_bench paint DISPLAY full|desktop|photo|still|idle|terminal|drag|video FPS [TRUTH STEPS]\n"
               "       frame_bench ours DISPLAY FRAMES FPS OUT.h264\n"
               "       frame_bench helper PROGRAM DISPLAY FRAMES FPS OUT.h264\n"
               "       frame_bench loop DISPLAY FRAMES FPS OUT.h264\n"
               "       frame_bench measure XPID [FROM TO] -- CMD ARGS...\n"
               "       frame_bench threads W H FPS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  if (cmd == "paint" && argc == 5) return paint(argv[2], argv[3], std::atoi(argv[4]));
  if (cmd == "paint" && argc == 7)
    return paint(argv[2], argv[3], std::atoi(argv[4]), argv[5], std::strtoull(argv[6], nullptr, 10));
  if (cmd == "ours" && argc == 6) return ours(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
  if (cmd == "helper" && argc == 7)
    return through_helper(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), argv[6]);
  if (cmd == "threads" && argc == 5) {  // the encoder threads our capture path opens libx264 with
    std::printf("%d\n", gpu_pipeline::encoder_threads_for(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4])));
    return 0;
  }
  if (cmd == "loop" && argc == 6) return loop(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
  if (cmd == "measure" && argc >= 5 && std::string(argv[3]) == "--")
    return measure(std::atoi(argv[2]), 0, 0, argv + 4);
  if (cmd == "measure" && argc >= 7 && std::string(argv[5]) == "--")
    return measure(std::atoi(argv[2]), std::atof(argv[3]), std::atof(argv[4]), argv + 6);
  return usage();
}
