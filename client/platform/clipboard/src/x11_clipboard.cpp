#include "platform/clipboard/x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#undef Status  // Xlib's macro; base::Status below

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <future>
#include <mutex>
#include <map>
#include <thread>

#include "platform/x11/connection.h"

namespace platform::clipboard {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct Atoms {
  Atom clipboard, targets, timestamp, incr, utf8, text_plain_utf8, png, property, stamp;
  void load(Display* dpy) {
    clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    targets = XInternAtom(dpy, "TARGETS", False);
    timestamp = XInternAtom(dpy, "TIMESTAMP", False);
    incr = XInternAtom(dpy, "INCR", False);
    utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    text_plain_utf8 = XInternAtom(dpy, "text/plain;charset=utf-8", False);
    png = XInternAtom(dpy, "image/png", False);
    property = XInternAtom(dpy, "VELMORA_CLIPBOARD", False);
    stamp = XInternAtom(dpy, "VELMORA_TIMESTAMP", False);
  }
};

Window make_window(Display* dpy, Window root) {
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  return XCreateWindow(dpy, root, -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, CWEventMask, &attrs);
}

// Waits until the connection has an event or the deadline passes (also wakes on `extra_fd`).
bool wait_readable(Display* dpy, SteadyClock::time_point deadline, int extra_fd = -1) {
  if (XPending(dpy) > 0) return true;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return false;
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {extra_fd, POLLIN, 0}};
  int n = ::poll(fds, extra_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
  return n > 0;
}

// Waits for an event of `type` on `window` that `match` accepts; other events of that kind and
// window are dropped, every other event stays queued in order.
template <class Match>
bool wait_event(Display* dpy, Window window, int type, SteadyClock::time_point deadline, XEvent* out, Match match) {
  for (;;) {
    while (XCheckTypedWindowEvent(dpy, window, type, out)) {
      if (match(*out)) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return false;
    pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 10)));
    XEventsQueued(dpy, QueuedAfterReading);
  }
}

}  // namespace

// One content the host owns, by target.
using Content = std::map<Atom, std::shared_ptr<const Bytes>>;

struct IncrTransfer {
  Window requestor;
  Atom property;
  Atom type;
  std::shared_ptr<const Bytes> data;
  std::size_t offset = 0;
  bool done = false;
  SteadyClock::time_point last_progress;
};

struct PendingWrite {
  Content content;
  std::promise<bool> done;
};

struct X11Clipboard::Impl {
  X11ClipboardOptions options;
  std::unique_ptr<x11::Connection> owner;
  std::unique_ptr<x11::Connection> reader;
  Atoms owner_atoms{}, reader_atoms{};
  Window owner_window = 0, reader_window = 0;
  int xfixes_event_base = 0;
  int wake_fd = -1;
  std::size_t chunk = 0;
  std::atomic<std::uint32_t> seq{0};
  std::atomic<bool> stop{false};
  std::thread thread;

  std::mutex mu;  // pending writes
  std::vector<PendingWrite> pending;

  // Owner thread only.
  Content content;
  bool owned = false;
  Time owned_since = CurrentTime;
  std::vector<IncrTransfer> transfers;

  std::mutex read_mu;  // the reader connection, one read at a time

  ~Impl() {
    stop.store(true);
    wake();
    if (thread.joinable()) thread.join();
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() {
    if (wake_fd < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  // ---- Owner thread ----

  void run() {
    Display* dpy = owner->display();
    while (!stop.load() && owner->alive()) {
      try {
        wait_readable(dpy, SteadyClock::now() + std::chrono::milliseconds(200), wake_fd);
        std::uint64_t v;
        while (::read(wake_fd, &v, sizeof v) > 0) {
        }
        take_pending();
        while (XPending(dpy) > 0) {
          XEvent ev;
          XNextEvent(dpy, &ev);
          handle(ev);
        }
        expire_transfers();
        XFlush(dpy);
      } catch (...) {
        // Nothing here throws on purpose; a stray exception must not end the thread.
      }
    }
    // Writers still waiting learn that nothing was taken.
    std::lock_guard l(mu);
    for (auto& p : pending) p.done.set_value(false);
    pending.clear();
  }

  void take_pending() {
    std::vector<PendingWrite> work;
    {
      std::lock_guard l(mu);
      work.swap(pending);
    }
    for (auto& p : work) p.done.set_value(take_ownership(std::move(p.content)));
  }

  // A server time for the ownership: a zero-length append to our own window.
  Time server_time() {
    Display* dpy = owner->display();
    XChangeProperty(dpy, owner_window, owner_atoms.stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(dpy);
    XEvent ev;
    const Atom stamp = owner_atoms.stamp;
    if (wait_event(dpy, owner_window, PropertyNotify, SteadyClock::now() + options.reply_timeout, &ev,
                   [stamp](const XEvent& e) { return e.xproperty.atom == stamp; })) {
      return ev.xproperty.time;
    }
    return CurrentTime;
  }

  bool take_ownership(Content next) {
    Display* dpy = owner->display();
    Time t = server_time();
    x11::ErrorTrap trap(dpy);
    XSetSelectionOwner(dpy, owner_atoms.clipboard, owner_window, t);
    const bool ok = XGetSelectionOwner(dpy, owner_atoms.clipboard) == owner_window;
    if (ok) {
      content = std::move(next);
      owned = true;
      owned_since = t;
    }
    return ok;
  }

  void handle(XEvent& ev) {
    if (ev.type == xfixes_event_base + XFixesSelectionNotify) {
      auto* sn = reinterpret_cast<XFixesSelectionNotifyEvent*>(&ev);
      if (sn->selection == owner_atoms.clipboard) seq.fetch_add(1);
      return;
    }
    switch (ev.type) {
      case SelectionClear:
        if (ev.xselectionclear.selection == owner_atoms.clipboard && ev.xselectionclear.window == owner_window) {
          owned = false;
          content.clear();
        }
        break;
      case SelectionRequest: serve(ev.xselectionrequest); break;
      case PropertyNotify:
        if (ev.xproperty.state == PropertyDelete) continue_transfer(ev.xproperty.window, ev.xproperty.atom);
        break;
      default: break;
    }
  }

  void serve(const XSelectionRequestEvent& req) {
    Display* dpy = owner->display();
    x11::ErrorTrap trap(dpy);
    Atom property = req.property == None ? req.target : req.property;
    bool served = false;
    if (owned && req.selection == owner_atoms.clipboard && req.owner == owner_window) {
      if (req.target == owner_atoms.targets) {
        std::vector<Atom> list{owner_atoms.targets, owner_atoms.timestamp};
        for (const auto& [target, data] : content) list.push_back(target);
        XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        served = true;
      } else if (req.target == owner_atoms.timestamp) {
        long t = static_cast<long>(owned_since);
        XChangeProperty(dpy, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&t), 1);
        served = true;
      } else if (auto it = content.find(req.target); it != content.end()) {
        const auto& data = it->second;
        if (data->size() > chunk) {
          XSelectInput(dpy, req.requestor, PropertyChangeMask);
          long size = static_cast<long>(data->size());
          XChangeProperty(dpy, req.requestor, property, owner_atoms.incr, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          transfers.push_back(IncrTransfer{req.requestor, property, req.target, data, 0, false, SteadyClock::now()});
        } else {
          XChangeProperty(dpy, req.requestor, property, req.target, 8, PropModeReplace, data->data(),
                          static_cast<int>(data->size()));
        }
        served = true;
      }
    }
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = dpy;
    reply.xselection.requestor = req.requestor;
    reply.xselection.selection = req.selection;
    reply.xselection.target = req.target;
    reply.xselection.property = served ? property : None;
    reply.xselection.time = req.time;
    XSendEvent(dpy, req.requestor, False, NoEventMask, &reply);
    if (trap.sync() != 0) {
      // The requestor went away mid-way: forget its transfer.
      std::erase_if(transfers, [&](const IncrTransfer& t) { return t.requestor == req.requestor; });
    }
  }

  void continue_transfer(Window window, Atom property) {
    Display* dpy = owner->display();
    for (auto it = transfers.begin(); it != transfers.end(); ++it) {
      if (it->requestor != window || it->property != property) continue;
      x11::ErrorTrap trap(dpy);
      const std::size_t left = it->data->size() - it->offset;
      const std::size_t n = std::min(left, chunk);
      XChangeProperty(dpy, window, property, it->type, 8, PropModeReplace, it->data->data() + it->offset,
                      static_cast<int>(n));
      it->offset += n;
      it->last_progress = SteadyClock::now();
      const bool finished = n == 0;
      if (finished) XSelectInput(dpy, window, NoEventMask);
      if (trap.sync() != 0 || finished) transfers.erase(it);
      return;
    }
  }

  void expire_transfers() {
    const auto now = SteadyClock::now();
    std::erase_if(transfers, [&](const IncrTransfer& t) { return now - t.last_progress > 5 * options.reply_timeout; });
  }

  bool write(Content c) {
    std::future<bool> done;
    {
      std::lock_guard l(mu);
      if (stop.load() || !owner->alive()) return false;
      pending.push_back(PendingWrite{std::move(c), {}});
      done = pending.back().done.get_future();
    }
    wake();
    if (done.wait_for(options.reply_timeout * 2) != std::future_status::ready) return false;
    return done.get();
  }

  // ---- Reader, on the caller's thread ----

  // The owner's content for `target`, when its TARGETS list offers it (some owners answer any
  // target with whatever they hold).
  std::optional<Bytes> read(Atom target) {
    std::lock_guard l(read_mu);
    auto list = convert(reader_atoms.targets);
    if (!list) return std::nullopt;
    if (list_type != XA_ATOM) return std::nullopt;
    bool offered = false;
    for (std::size_t i = 0; i + sizeof(Atom) <= list->size(); i += sizeof(Atom)) {
      Atom a;
      std::memcpy(&a, list->data() + i, sizeof a);
      offered = offered || a == target;
    }
    if (!offered) return std::nullopt;
    return convert(target);
  }

  Atom list_type = None;

  std::optional<Bytes> convert(Atom target) {
    if (!reader->alive()) return std::nullopt;
    Display* dpy = reader->display();
    const Atom prop = reader_atoms.property;
    // Leftovers of an earlier read that timed out.
    XEvent ev;
    while (XCheckWindowEvent(dpy, reader_window, PropertyChangeMask, &ev)) {
    }
    while (XCheckTypedWindowEvent(dpy, reader_window, SelectionNotify, &ev)) {
    }
    XDeleteProperty(dpy, reader_window, prop);
    if (XGetSelectionOwner(dpy, reader_atoms.clipboard) == None) return std::nullopt;
    XConvertSelection(dpy, reader_atoms.clipboard, target, prop, reader_window, CurrentTime);
    XFlush(dpy);

    const Atom clipboard = reader_atoms.clipboard;
    if (!wait_event(
            dpy, reader_window, SelectionNotify, SteadyClock::now() + options.reply_timeout, &ev,
            [&](const XEvent& e) { return e.xselection.selection == clipboard && e.xselection.target == target; })) {
      return std::nullopt;
    }
    if (ev.xselection.property == None) return std::nullopt;

    Atom type = None;
    auto first = get_property(dpy, prop, &type);
    list_type = type;
    if (!first) return std::nullopt;
    if (type != reader_atoms.incr) return first;

    // INCR: every new value of the property is the next chunk; an empty one ends the data.
    // Events queued before our own deletion are stale (the INCR value itself, or the chunk just
    // read): a new value counts only after the delete we caused.
    Bytes out;
    for (;;) {
      bool deleted = false;
      if (!wait_event(dpy, reader_window, PropertyNotify, SteadyClock::now() + options.reply_timeout, &ev,
                      [prop, &deleted](const XEvent& e) {
                        if (e.xproperty.atom != prop) return false;
                        if (e.xproperty.state == PropertyDelete) {
                          deleted = true;
                          return false;
                        }
                        return deleted;
                      })) {
        return std::nullopt;
      }
      auto segment = get_property(dpy, prop, &type);
      if (!segment) return std::nullopt;
      if (segment->empty()) return out;
      if (out.size() + segment->size() > options.max_read_bytes) return std::nullopt;
      out.insert(out.end(), segment->begin(), segment->end());
    }
  }

  // Reads and deletes our property; only 8-bit data and the INCR size count.
  std::optional<Bytes> get_property(Display* dpy, Atom prop, Atom* type) {
    x11::ErrorTrap trap(dpy);
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const long max_longs = static_cast<long>(options.max_read_bytes / 4 + 1);
    int rc = XGetWindowProperty(dpy, reader_window, prop, 0, max_longs, True, AnyPropertyType, type, &format, &items,
                                &after, &data);
    std::optional<Bytes> out;
    if (rc == Success && trap.sync() == 0 && after == 0) {
      if (*type == reader_atoms.incr) {
        out.emplace();
      } else if (format == 8 || items == 0) {
        out.emplace(data, data + items);
      } else if (format == 32 && *type == XA_ATOM) {
        // Xlib hands 32-bit items as longs.
        out.emplace(data, data + items * sizeof(long));
      }
    }
    if (data) XFree(data);
    return out;
  }
};

base::Result<std::unique_ptr<X11Clipboard>> X11Clipboard::open(const std::string& display,
                                                               X11ClipboardOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  auto owner = x11::Connection::open(display);
  if (!owner) return owner.err();
  auto reader = x11::Connection::open(display);
  if (!reader) return reader.err();
  impl->owner = std::move(*owner);
  impl->reader = std::move(*reader);
  Display* dpy = impl->owner->display();
  int error_base = 0;
  if (!XFixesQueryExtension(dpy, &impl->xfixes_event_base, &error_base)) {
    return base::Err("the X server lacks the XFixes extension");
  }
  impl->owner_atoms.load(dpy);
  impl->reader_atoms.load(impl->reader->display());
  impl->owner_window = make_window(dpy, impl->owner->root());
  impl->reader_window = make_window(impl->reader->display(), impl->reader->root());
  XFixesSelectSelectionInput(dpy, impl->owner->root(), impl->owner_atoms.clipboard,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(dpy, False);
  XSync(impl->reader->display(), False);
  // One property write must fit one request (header and slack aside).
  const std::size_t request_bytes = static_cast<std::size_t>(XMaxRequestSize(dpy)) * 4;
  impl->chunk = options.incr_chunk ? options.incr_chunk : std::min<std::size_t>(request_bytes - 1024, 256u << 10);
  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) return base::Err(std::string("eventfd failed: ") + std::strerror(errno));
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Clipboard::~X11Clipboard() = default;

std::uint32_t X11Clipboard::sequence_number() { return impl_->seq.load(); }

std::optional<std::string> X11Clipboard::read_text() {
  auto bytes = impl_->read(impl_->reader_atoms.utf8);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::optional<Bytes> X11Clipboard::read_png() { return impl_->read(impl_->reader_atoms.png); }

bool X11Clipboard::write_text(std::string text) {
  auto data = std::make_shared<const Bytes>(text.begin(), text.end());
  Content c{{impl_->owner_atoms.utf8, data}, {impl_->owner_atoms.text_plain_utf8, data}};
  return impl_->write(std::move(c));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> X11Clipboard::screen_size() {
  std::lock_guard l(impl_->read_mu);
  if (!impl_->reader->alive()) return std::nullopt;
  Window root = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  if (!XGetGeometry(impl_->reader->display(), impl_->reader->root(), &root, &x, &y, &width, &height, &border, &depth) ||
      width == 0 || height == 0)
    return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

bool X11Clipboard::write_png(Bytes png) {
  Content c{{impl_->owner_atoms.png, std::make_shared<const Bytes>(std::move(png))}};
  return impl_->write(std::move(c));
}

}  // namespace platform::clipboard
