// velmora_text_reader [display]: a focused X client that writes what it is typed, as a desktop
// program reads it: it handles MappingNotify and looks each key press up with Xutf8LookupString.
// Writes "ready" once its window is mapped and has the focus, then one line per key press:
// "key <keysym in hex> <the UTF-8 bytes in hex, or - for none>". Ends when its standard input ends.

#include <poll.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  XSetLocaleModifiers("@im=none");
  Display* dpy = XOpenDisplay(argc > 1 ? argv[1] : nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 300, 200, 0, 0, 0);
  XSelectInput(dpy, win, KeyPressMask | StructureNotifyMask | FocusChangeMask);
  XMapWindow(dpy, win);
  XIM im = XOpenIM(dpy, nullptr, nullptr, nullptr);
  XIC ic = im != nullptr ? XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, win,
                                     XNFocusWindow, win, nullptr)
                         : nullptr;
  if (ic == nullptr) {
    std::fprintf(stderr, "no input context\n");
    return 1;
  }
  bool ready = false;
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    if (XPending(dpy) == 0) {
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) {
        char buf[64];
        if (read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
      }
      continue;
    }
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (XFilterEvent(&ev, None)) continue;
    switch (ev.type) {
      case MapNotify: XSetInputFocus(dpy, win, RevertToParent, CurrentTime); break;
      case FocusIn:
        if (!ready) {
          ready = true;
          std::printf("ready\n");
          std::fflush(stdout);
        }
        break;
      case FocusOut: XSetInputFocus(dpy, win, RevertToParent, CurrentTime); break;
      case MappingNotify: XRefreshKeyboardMapping(&ev.xmapping); break;
      case KeyPress: {
        char text[64] = {};
        KeySym sym = NoSymbol;
        Status st = 0;
        int n = Xutf8LookupString(ic, &ev.xkey, text, sizeof text - 1, &sym, &st);
        if (st != XLookupChars && st != XLookupBoth) n = 0;
        std::printf("key %lx ", sym);
        if (n <= 0) std::printf("-");
        for (int i = 0; i < n; ++i) std::printf("%02x", static_cast<unsigned char>(text[i]));
        std::printf("\n");
        std::fflush(stdout);
        break;
      }
      default: break;
    }
  }
  XDestroyIC(ic);
  XCloseIM(im);
  XCloseDisplay(dpy);
  return 0;
}
