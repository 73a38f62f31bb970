// The viewer side's eye in the glass-to-glass benchmark: finds the drawer's block on the viewer's
// X screen, then watches its middle and prints when its colour changes.
//
//   velmora_glass_watcher DISPLAY [TIMEOUT_S]
//
// Grabs the whole screen (XShm) until a solid red rectangle of at least 32x32 is on it (the
// block in its first colour, as a viewer window shows it) and prints "found X Y W H". Then reads
// an 8x8 square in its middle every half millisecond and prints "seen COLOUR T_US" each time the
// square turns red, green or blue from another colour; T_US is CLOCK_REALTIME in microseconds,
// taken just before the read that first showed it. Runs until stdin closes or it is killed.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

std::int64_t realtime_us() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return std::int64_t(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

// A shared-memory image of a screen area, read again and again without allocating.
struct Shot {
  Display* dpy = nullptr;
  XImage* img = nullptr;
  XShmSegmentInfo shm{};

  bool make(Display* d, int w, int h) {
    dpy = d;
    const int scr = DefaultScreen(d);
    img = XShmCreateImage(d, DefaultVisual(d, scr), unsigned(DefaultDepth(d, scr)), ZPixmap, nullptr, &shm, unsigned(w),
                          unsigned(h));
    if (img == nullptr || img->bits_per_pixel != 32) return false;
    shm.shmid = shmget(IPC_PRIVATE, std::size_t(img->bytes_per_line) * h, IPC_CREAT | 0600);
    if (shm.shmid < 0) return false;
    shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    if (!XShmAttach(d, &shm)) return false;
    XSync(d, False);
    shmctl(shm.shmid, IPC_RMID, nullptr);  // gone once both sides detach
    return true;
  }
  bool read(int x, int y) { return XShmGetImage(dpy, DefaultRootWindow(dpy), img, x, y, AllPlanes) != 0; }
  void rgb(int x, int y, int& r, int& g, int& b) const {
    const std::uint32_t p = *reinterpret_cast<const std::uint32_t*>(img->data + y * img->bytes_per_line + x * 4);
    r = int((p & img->red_mask) >> __builtin_ctzl(img->red_mask)) & 0xff;
    g = int((p & img->green_mask) >> __builtin_ctzl(img->green_mask)) & 0xff;
    b = int((p & img->blue_mask) >> __builtin_ctzl(img->blue_mask)) & 0xff;
  }
};

// The bounds the page's probe uses: a decoded, scaled colour stays inside them, a blend is "other".
const char* classify(int r, int g, int b) {
  if (r > 170 && g < 90 && b < 90) return "red";
  if (g > 170 && r < 90 && b < 90) return "green";
  if (b > 170 && r < 90 && g < 90) return "blue";
  return nullptr;
}

bool stdin_closed() {
  pollfd p{0, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char buf[64];
  return ::read(0, buf, sizeof buf) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: velmora_glass_watcher DISPLAY [TIMEOUT_S]\n");
    return 2;
  }
  const int timeout_s = argc > 2 ? std::atoi(argv[2]) : 30;
  Display* dpy = XOpenDisplay(argv[1]);
  if (dpy == nullptr || !XShmQueryExtension(dpy)) {
    std::fprintf(stderr, "glass_watcher: no display %s with XShm\n", argv[1]);
    return 1;
  }
  const int sw = DisplayWidth(dpy, DefaultScreen(dpy)), sh = DisplayHeight(dpy, DefaultScreen(dpy));
  Shot screen;
  if (!screen.make(dpy, sw, sh)) {
    std::fprintf(stderr, "glass_watcher: no shared image\n");
    return 1;
  }
  // The block: the bounding box of red pixels, solid (nearly every pixel in it red).
  int bx0 = 0, by0 = 0, bx1 = -1, by1 = -1;
  for (std::int64_t end = realtime_us() + std::int64_t(timeout_s) * 1'000'000;;) {
    if (realtime_us() > end) {
      std::fprintf(stderr, "glass_watcher: no red block on the screen\n");
      return 1;
    }
    if (screen.read(0, 0)) {
      int x0 = sw, y0 = sh, x1 = -1, y1 = -1;
      long count = 0;
      for (int y = 0; y < sh; ++y)
        for (int x = 0; x < sw; ++x) {
          int r, g, b;
          screen.rgb(x, y, r, g, b);
          const char* c = classify(r, g, b);
          if (c != nullptr && c[0] == 'r') {
            ++count;
            if (x < x0) x0 = x;
            if (x > x1) x1 = x;
            if (y < y0) y0 = y;
            if (y > y1) y1 = y;
          }
        }
      const long area = long(x1 - x0 + 1) * (y1 - y0 + 1);
      if (x1 - x0 >= 31 && y1 - y0 >= 31 && count * 10 >= area * 9) {
        bx0 = x0, by0 = y0, bx1 = x1, by1 = y1;
        break;
      }
    }
    timespec t{0, 100'000'000};
    nanosleep(&t, nullptr);
  }
  std::printf("found %d %d %d %d\n", bx0, by0, bx1 - bx0 + 1, by1 - by0 + 1);
  std::fflush(stdout);

  Shot square;
  if (!square.make(dpy, 8, 8)) return 1;
  const int sx = (bx0 + bx1) / 2 - 4, sy = (by0 + by1) / 2 - 4;
  const char* last = "red";
  for (int n = 0;; ++n) {
    if ((n & 1023) == 0 && stdin_closed()) break;
    const std::int64_t t = realtime_us();
    if (!square.read(sx, sy)) break;
    long r = 0, g = 0, b = 0;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        int pr, pg, pb;
        square.rgb(x, y, pr, pg, pb);
        r += pr, g += pg, b += pb;
      }
    const char* now = classify(int(r / 64), int(g / 64), int(b / 64));
    if (now != nullptr && std::strcmp(now, last) != 0) {
      std::printf("seen %s %lld\n", now, static_cast<long long>(t));
      std::fflush(stdout);
      last = now;
    }
    timespec pause{0, 500'000};
    nanosleep(&pause, nullptr);
  }
  XCloseDisplay(dpy);
  return 0;
}
