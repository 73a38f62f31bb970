"""Who holds a loopback TCP socket, read from the kernel's tables of this network namespace
(/proc/net/tcp and tcp6). A local port is open to every user of the machine: our clients ask who
listens before they send anything there, and our local servers ask who connected.

  listener_owner(port, address="127.0.0.1") -> uid of the listener that takes connections to
      address:port (bound to it or to the wildcard), or None when nobody listens
  peer_owner(sock, timeout=5) -> uid of the process at the other end of the connected loopback
      socket sock, or None when that cannot be told (no such row, or a connection not yet
      taken by a root listener)
  holder(uid) -> "user NAME (uid N)"
  expect_owner(sock, allowed, what) raises ForeignListener (a RuntimeError) saying which user
      holds what, unless the other end of sock belongs to one of the uids allowed
"""
import pwd
import socket
import struct
import time

LISTEN, ESTABLISHED, CLOSE_WAIT = 0x0A, 0x01, 0x08
WILDCARDS = ("0.0.0.0", "::")


class ForeignListener(RuntimeError):
    """A local port held by a user we do not talk to."""


def _address(text):
    """ "0100007F:6A63" -> ("127.0.0.1", 27235): each 32-bit word as the kernel prints it, in this
    machine's byte order; an IPv4-mapped IPv6 address as its IPv4 one."""
    host, port = text.split(":")
    words = struct.pack("=%dI" % (len(host) // 8), *(int(host[i:i + 8], 16) for i in range(0, len(host), 8)))
    ip = socket.inet_ntop(socket.AF_INET if len(words) == 4 else socket.AF_INET6, words)
    if ip.startswith("::ffff:") and "." in ip:
        ip = ip[7:]
    return ip, int(port, 16)


def _rows():
    """(local, remote, state, uid, inode) of every TCP socket of this network namespace."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                lines = f.read().splitlines()[1:]
        except FileNotFoundError:
            continue  # no IPv6 here
        for line in lines:
            f = line.split()
            if len(f) >= 10:
                yield _address(f[1]), _address(f[2]), int(f[3], 16), int(f[7]), int(f[9])


def listener_owner(port, address="127.0.0.1"):
    found = None
    for local, _, state, uid, _ in _rows():
        if state == LISTEN and local[1] == port and local[0] in (address,) + WILDCARDS:
            if local[0] == address:
                return uid
            found = uid
    return found


def peer_owner(sock, timeout=5.0):
    # The row of the other end: its address is our peer's and its peer is us. A connection its
    # listener has not accepted yet has no inode, but already carries the listener's uid; a root
    # listener's is told from "nobody holds it" only once accepted, so that is waited for.
    me, peer = sock.getsockname()[:2], sock.getpeername()[:2]
    deadline = time.monotonic() + timeout
    while True:
        row = next(((uid, inode) for local, remote, state, uid, inode in _rows()
                    if local == peer and remote == me and state in (ESTABLISHED, CLOSE_WAIT)), None)
        if row is not None and (row[1] != 0 or row[0] != 0):
            return row[0]
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.02)


def holder(uid):
    try:
        return "user %s (uid %d)" % (pwd.getpwuid(uid).pw_name, uid)
    except KeyError:
        return "uid %d" % uid


def expect_owner(sock, allowed, what):
    uid = peer_owner(sock)
    if uid is None:
        raise ForeignListener("%s: who holds it cannot be told; nothing sent there" % what)
    if uid not in allowed:
        raise ForeignListener("%s is held by %s, another user's program; nothing sent there" % (what, holder(uid)))
