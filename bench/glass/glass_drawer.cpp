// The change drawer of the glass-to-glass benchmark: paints a full-colour block on the X screen,
// changing its colour at known instants, and prints each instant.
//
//   velmora_glass_drawer DISPLAY CHANGES INTERVAL_MS [X Y SIZE]
//
// Prints "ready X Y SIZE" once the still screen and the first colour are up, waits for a line on
// stdin (the viewer is watching), then after half a second prints one line per change: "change N COLOUR T_US", T_US
// being CLOCK_REALTIME in microseconds taken once the X server has drawn it (XSync returned). Colours cycle red, green,
// blue so that each change differs from the last one and from the one before. The gaps are INTERVAL_MS plus up to a
// sixth more, spread evenly, so that changes do not lock to the senders' frame clocks.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

struct Colour {
  const char* name;
  unsigned long rgb;
};
constexpr Colour kColours[] = {{"red", 0xff0000}, {"green", 0x00ff00}, {"blue", 0x0000ff}};

std::int64_t realtime_us() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return std::int64_t(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

void sleep_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1'000'000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

// The colour the X server stores for 0xRRGGBB on a TrueColor visual.
unsigned long pixel_of(const Visual* v, unsigned long rgb) {
  auto place = [](unsigned long value8, unsigned long mask) {
    if (mask == 0) return 0ul;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    int bits = 0;
    while ((mask >> (shift + bits)) & 1) ++bits;
    return ((value8 >> (8 - bits)) << shift) & mask;
  };
  return place((rgb >> 16) & 0xff, v->red_mask) | place((rgb >> 8) & 0xff, v->green_mask) |
         place(rgb & 0xff, v->blue_mask);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 7) {
    std::fprintf(stderr, "usage: velmora_glass_drawer DISPLAY CHANGES INTERVAL_MS [X Y SIZE]\n");
    return 2;
  }
  const int changes = std::atoi(argv[2]);
  const long interval = std::atol(argv[3]);
  const int bx = argc == 7 ? std::atoi(argv[4]) : 64;
  const int by = argc == 7 ? std::atoi(argv[5]) : 64;
  const int size = argc == 7 ? std::atoi(argv[6]) : 256;
  if (changes < 1 || interval < 20 || size < 16) {
    std::fprintf(stderr, "glass_drawer: needs CHANGES >= 1, INTERVAL_MS >= 20, SIZE >= 16\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(argv[1]);
  if (!dpy) {
    std::fprintf(stderr, "glass_drawer: cannot open %s\n", argv[1]);
    return 1;
  }
  const int scr = DefaultScreen(dpy);
  Visual* visual = DefaultVisual(dpy, scr);
  if (visual->c_class != TrueColor) {
    std::fprintf(stderr, "glass_drawer: needs a TrueColor visual\n");
    return 1;
  }
  const Window root = RootWindow(dpy, scr);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  XSetSubwindowMode(dpy, gc, IncludeInferiors);
  // A still, mid-grey desktop with a few stripes, so the encoders see a picture that is not flat.
  const int sw = DisplayWidth(dpy, scr), sh = DisplayHeight(dpy, scr);
  XSetForeground(dpy, gc, pixel_of(visual, 0x404850));
  XFillRectangle(dpy, root, gc, 0, 0, unsigned(sw), unsigned(sh));
  XSetForeground(dpy, gc, pixel_of(visual, 0x8090a0));
  for (int y = 0; y < sh; y += 48) XFillRectangle(dpy, root, gc, 0, y, unsigned(sw), 6);
  auto paint = [&](int k) {
    XSetForeground(dpy, gc, pixel_of(visual, kColours[k % 3].rgb));
    XFillRectangle(dpy, root, gc, bx, by, unsigned(size), unsigned(size));
    XSync(dpy, False);
  };
  paint(0);
  std::printf("ready %d %d %d\n", bx, by, size);
  std::fflush(stdout);
  char go[16];
  if (!std::fgets(go, sizeof go, stdin)) return 0;  // the bench went away before it started
  sleep_ms(500);

  std::uint32_t spread = 0x2545f491u;
  for (int k = 1; k <= changes; ++k) {
    paint(k);
    const std::int64_t t = realtime_us();
    std::printf("change %d %s %lld\n", k, kColours[k % 3].name, static_cast<long long>(t));
    std::fflush(stdout);
    spread = spread * 1664525u + 1013904223u;
    sleep_ms(interval + long((spread >> 8) % std::uint32_t(interval / 6 + 1)));
  }
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
  return 0;
}
