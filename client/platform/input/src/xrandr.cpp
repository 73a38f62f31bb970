// Display modes of the output that shows the captured screen, through XRandR.

#include <fmt/format.h>

#include <cmath>
#include <mutex>

#include "platform/input/display_settings.h"
#include "platform/x11/connection.h"

// X headers last: their macros (Status, Bool) would break ours.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace platform::input {

namespace {

struct Resources {
  explicit Resources(Display* d, Window root) : res(XRRGetScreenResourcesCurrent(d, root)) {}
  ~Resources() {
    if (res) XRRFreeScreenResources(res);
  }
  XRRScreenResources* res;
};

std::uint32_t refresh_of(const XRRModeInfo& m) {
  double total = static_cast<double>(m.hTotal) * m.vTotal;
  if (total <= 0) return 0;
  return static_cast<std::uint32_t>(std::lround(static_cast<double>(m.dotClock) / total));
}

class XrandrSettings final : public DisplaySettings {
 public:
  explicit XrandrSettings(std::unique_ptr<x11::Connection> c) : conn_(std::move(c)) {}

  std::optional<DisplayMode> mode(std::uint32_t index) override {
    std::lock_guard l(mu_);
    auto modes = list();
    if (index >= modes.size()) return std::nullopt;
    return modes[index].mode;
  }

  std::optional<DisplayMode> current() override {
    std::lock_guard l(mu_);
    Resources r(dpy(), conn_->root());
    if (!r.res) return std::nullopt;
    RRCrtc crtc = 0;
    find_output(r.res, &crtc);
    if (crtc == 0) return std::nullopt;
    XRRCrtcInfo* ci = XRRGetCrtcInfo(dpy(), r.res, crtc);
    if (!ci) return std::nullopt;
    std::optional<DisplayMode> out;
    for (int i = 0; i < r.res->nmode; ++i) {
      if (r.res->modes[i].id == ci->mode) out = DisplayMode{ci->width, ci->height, refresh_of(r.res->modes[i]), bpp()};
    }
    XRRFreeCrtcInfo(ci);
    return out;
  }

  std::int32_t change(std::uint32_t width, std::uint32_t height, std::uint32_t refresh) override {
    std::lock_guard l(mu_);
    if (!conn_->alive()) return kChangeFailed;
    Resources r(dpy(), conn_->root());
    if (!r.res) return kChangeFailed;
    RRCrtc crtc = 0;
    RROutput output = find_output(r.res, &crtc);
    if (output == 0 || crtc == 0) return kChangeFailed;
    // A given rate must be met: the change is not retried at another one.
    RRMode chosen = 0;
    std::uint32_t best = 0;
    for (const auto& m : list()) {
      if (m.mode.width != width || m.mode.height != height) continue;
      if (refresh != 0) {
        if (m.mode.refresh != refresh) continue;
        chosen = m.id;
        break;
      }
      if (chosen == 0 || m.mode.refresh > best) {
        chosen = m.id;
        best = m.mode.refresh;
      }
    }
    if (chosen == 0) return kChangeBadMode;
    XRRCrtcInfo* ci = XRRGetCrtcInfo(dpy(), r.res, crtc);
    if (!ci) return kChangeFailed;
    x11::ErrorTrap trap(dpy());
    XGrabServer(dpy());
    Status st = XRRSetCrtcConfig(dpy(), r.res, crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
    if (st == RRSetConfigSuccess) {
      int mm_w = static_cast<int>(width * 25.4 / 96.0), mm_h = static_cast<int>(height * 25.4 / 96.0);
      XRRSetScreenSize(dpy(), conn_->root(), static_cast<int>(width), static_cast<int>(height), mm_w, mm_h);
      st = XRRSetCrtcConfig(dpy(), r.res, crtc, CurrentTime, 0, 0, chosen, ci->rotation, &output, 1);
    }
    XUngrabServer(dpy());
    int err = trap.sync();
    XRRFreeCrtcInfo(ci);
    if (st != RRSetConfigSuccess) return kChangeFailed;
    return err == 0 ? 0 : kChangeFailed;
  }

 private:
  struct Listed {
    RRMode id;
    DisplayMode mode;
  };
  Display* dpy() const { return conn_->display(); }
  std::uint32_t bpp() const {
    int depth = DefaultDepth(dpy(), conn_->screen());
    return depth == 24 ? 32u : static_cast<std::uint32_t>(depth);
  }

  RROutput find_output(XRRScreenResources* res, RRCrtc* crtc) {
    RROutput primary = XRRGetOutputPrimary(dpy(), conn_->root());
    RROutput fallback = 0;
    RRCrtc fallback_crtc = 0;
    for (int i = 0; i < res->noutput; ++i) {
      XRROutputInfo* oi = XRRGetOutputInfo(dpy(), res, res->outputs[i]);
      if (!oi) continue;
      RRCrtc c = oi->crtc;
      bool usable = c != 0 && oi->connection == RR_Connected;
      XRRFreeOutputInfo(oi);
      if (!usable) continue;
      if (res->outputs[i] == primary) {
        *crtc = c;
        return primary;
      }
      if (fallback == 0) {
        fallback = res->outputs[i];
        fallback_crtc = c;
      }
    }
    *crtc = fallback_crtc;
    return fallback;
  }

  std::vector<Listed> list() {
    std::vector<Listed> out;
    if (!conn_->alive()) return out;
    Resources r(dpy(), conn_->root());
    if (!r.res) return out;
    RRCrtc crtc = 0;
    RROutput output = find_output(r.res, &crtc);
    if (output == 0) return out;
    XRROutputInfo* oi = XRRGetOutputInfo(dpy(), r.res, output);
    if (!oi) return out;
    for (int k = 0; k < oi->nmode; ++k)
      for (int i = 0; i < r.res->nmode; ++i)
        if (r.res->modes[i].id == oi->modes[k]) {
          const auto& m = r.res->modes[i];
          out.push_back({m.id, DisplayMode{m.width, m.height, refresh_of(m), bpp()}});
        }
    XRRFreeOutputInfo(oi);
    return out;
  }

  std::unique_ptr<x11::Connection> conn_;
  std::mutex mu_;
};

}  // namespace

base::Result<std::unique_ptr<DisplaySettings>> open_xrandr(std::string_view display_name) {
  auto conn = x11::Connection::open(display_name);
  if (!conn) return conn.err();
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XRRQueryExtension((*conn)->display(), &ev, &err) || !XRRQueryVersion((*conn)->display(), &major, &minor) ||
      (major == 1 && minor < 2))
    return base::Err(fmt::format("RandR 1.2 not available on display '{}'", (*conn)->name()));
  return std::unique_ptr<DisplaySettings>(std::make_unique<XrandrSettings>(std::move(*conn)));
}

}  // namespace platform::input
