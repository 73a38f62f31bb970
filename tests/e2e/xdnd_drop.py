#!/usr/bin/python3
"""A drag-and-drop source speaking XDND (version 5) to a window, as a file manager does.

  xdnd_drop.py WINDOW X Y FILE...

On $DISPLAY: enters WINDOW with text/uri-list, moves to the root position (X, Y), drops there
once the target accepts, serves the file URLs when the target asks for them and waits for its
XdndFinished. Exits 0 when the target took the drop, 1 when it refused or did not answer.
"""
import os
import select
import sys
import time
import urllib.parse

from Xlib import X, Xatom, display as xdisplay, protocol


def main():
    target = int(sys.argv[1], 0)
    x, y = int(sys.argv[2]), int(sys.argv[3])
    files = sys.argv[4:]
    payload = "".join("file://" + urllib.parse.quote(os.path.abspath(f)) + "\r\n" for f in files).encode()

    d = xdisplay.Display()
    atom = lambda name: d.intern_atom(name)
    XdndAware, XdndSelection = atom("XdndAware"), atom("XdndSelection")
    XdndEnter, XdndPosition, XdndStatus = atom("XdndEnter"), atom("XdndPosition"), atom("XdndStatus")
    XdndDrop, XdndFinished, XdndLeave = atom("XdndDrop"), atom("XdndFinished"), atom("XdndLeave")
    XdndActionCopy, URI_LIST, TARGETS = atom("XdndActionCopy"), atom("text/uri-list"), atom("TARGETS")

    screen = d.screen()
    source = screen.root.create_window(0, 0, 1, 1, 0, screen.root_depth, event_mask=X.PropertyChangeMask)
    source.set_selection_owner(XdndSelection, X.CurrentTime)
    target_window = d.create_resource_object("window", target)
    aware = target_window.get_full_property(XdndAware, Xatom.ATOM)
    if aware is None:
        print("the target window is not XdndAware", flush=True)
        return 1

    def send(kind, data):
        ev = protocol.event.ClientMessage(window=target_window, client_type=kind, data=(32, data + [0] * (5 - len(data))))
        target_window.send_event(ev, event_mask=0)
        d.flush()

    def events(deadline):
        while time.monotonic() < deadline:
            while d.pending_events():
                yield d.next_event()
            select.select([d.fileno()], [], [], 0.1)

    def position():
        send(XdndPosition, [source.id, 0, (x << 16) | y, X.CurrentTime, XdndActionCopy])

    send(XdndEnter, [source.id, 5 << 24, URI_LIST])
    position()
    # As a hand keeps moving over the window: positions until one is accepted, then the drop. A
    # starved runner can take seconds to show the screen that takes drops, so refusals count by time.
    accepted = dropped = finished = False
    start = time.monotonic()
    refuse_until, deadline = start + 20, start + 30
    for ev in events(deadline):
        if ev.type == X.ClientMessage and ev.client_type == XdndStatus and not dropped:
            accepted = bool(ev.data[1][1] & 1)
            if not accepted:
                if time.monotonic() > refuse_until:
                    send(XdndLeave, [source.id])
                    print("the target refused the drop", flush=True)
                    return 1
                time.sleep(0.1)
                position()
                continue
            send(XdndDrop, [source.id, 0, X.CurrentTime])
            dropped = True
        elif ev.type == X.SelectionRequest:
            prop = ev.property if ev.property != X.NONE else ev.target
            if ev.target == URI_LIST:
                ev.requestor.change_property(prop, URI_LIST, 8, payload)
            elif ev.target == TARGETS:
                ev.requestor.change_property(prop, Xatom.ATOM, 32, [URI_LIST, TARGETS])
            else:
                prop = X.NONE
            notify = protocol.event.SelectionNotify(time=ev.time, requestor=ev.requestor, selection=ev.selection,
                                                    target=ev.target, property=prop)
            ev.requestor.send_event(notify)
            d.flush()
        elif ev.type == X.ClientMessage and ev.client_type == XdndFinished:
            finished = True
            break
    print("accepted" if accepted else "no status", "finished" if finished else "not finished", flush=True)
    return 0 if accepted and finished else 1


if __name__ == "__main__":
    sys.exit(main())
