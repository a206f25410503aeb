"""Keeps a Python process on this machine: it refuses every name look-up and connection whose
host is not this machine's, and records each one it refuses.

The test suite puts this folder on PYTHONPATH, so that every Python process it starts, and every
process those start in turn (Ray's head, its dashboard and its workers included), imports this
module at start-up. A refused look-up fails at once as a name that does not resolve, a refused
connection as an unreachable network: a caller that tolerates no network goes on at once, and
nothing waits for an answer that cannot come.

Each refusal is appended as one JSON line to the file named by QUORLIN_OUTSIDE_ATTEMPTS (when
set): the event, the host, the process and the value of QUORLIN_OUTSIDE_TAG, which a test sets
to tell its own processes' attempts from others'.

Limit: a host name handed straight to connect() or sendto() is resolved by the interpreter
before the event is raised; the connection is refused all the same.
"""
import errno
import ipaddress
import json
import os
import socket
import sys

LOG_VARIABLE = "QUORLIN_OUTSIDE_ATTEMPTS"
TAG_VARIABLE = "QUORLIN_OUTSIDE_TAG"
# In the message of every refusal, which tells it from a real failure.
REFUSED = "refused off this machine"

_LOOKUPS = {"socket.getaddrinfo", "socket.gethostbyname", "socket.gethostbyaddr",
            "socket.getnameinfo"}
_SENDS = {"socket.connect", "socket.sendto", "socket.sendmsg"}
_own = None  # (names, addresses) of this machine, read at the first event that needs them


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def _address(text):
    """The address that `text` spells (with an IPv6 zone or an IPv4 address mapped into IPv6
    taken off), or None for a name."""
    try:
        address = ipaddress.ip_address(text.split("%")[0])
    except ValueError:
        return None
    return getattr(address, "ipv4_mapped", None) or address


def _own_names_and_addresses():
    """The addresses of this machine's interfaces, from the kernel's tables rather than from a
    look-up, and its names: its host name, localhost and whatever /etc/hosts names any of its
    addresses or a loopback one."""
    global _own
    if _own is None:
        addresses = set()
        lines = _read("/proc/net/fib_trie").splitlines()
        for before, line in zip(lines, lines[1:]):
            if "/32 host LOCAL" in line:
                addresses.add(_address(before.split()[-1]))
        for line in _read("/proc/net/if_inet6").splitlines():
            digits = line.split()[0]
            addresses.add(_address(":".join(digits[i:i + 4] for i in range(0, 32, 4))))
        names = {"localhost", socket.gethostname().lower()}
        for line in _read("/etc/hosts").splitlines():
            fields = line.split("#")[0].split()
            address = _address(fields[0]) if len(fields) > 1 else None
            if address and (address.is_loopback or address in addresses):
                names.update(name.lower() for name in fields[1:])
        _own = names, addresses
    return _own


def is_on_this_machine(host):
    """Whether `host` (a name or an address, as a look-up or a connection names it) is this
    machine. None and the empty string stand for this machine's own addresses."""
    if isinstance(host, bytes):
        host = host.decode("ascii", "replace")
    if not host:
        return True
    host = str(host).rstrip(".").lower()
    address = _address(host)
    if address is None:
        return host in _own_names_and_addresses()[0]
    # Loopback and the unspecified address need nothing read.
    return (address.is_loopback or address.is_unspecified
            or address in _own_names_and_addresses()[1])


def _record(event, host, port):
    path = os.environ.get(LOG_VARIABLE)
    if not path:
        return
    line = json.dumps({"event": event, "host": str(host), "port": port, "pid": os.getpid(),
                       "argv": [str(a) for a in getattr(sys, "argv", [])[:2]],
                       "tag": os.environ.get(TAG_VARIABLE, "")}) + "\n"
    # One write of one short line to a file opened for appending: the lines of processes that
    # write at once do not interleave.
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    try:
        os.write(fd, line.encode())
    finally:
        os.close(fd)


def _host_and_port(event, args):
    """The host and port an audited socket event is about, or None for one that stays here."""
    if event in _LOOKUPS:
        if event == "socket.getaddrinfo":
            return args[0], args[1]
        if event == "socket.getnameinfo":
            return args[0][0], args[0][1]
        return args[0], None
    sock, address = args[0], args[-1]
    if sock.family not in (socket.AF_INET, socket.AF_INET6) or not isinstance(address, tuple):
        return None  # unix sockets, netlink and the like never leave the machine
    return address[0], address[1]


def _refuse_outside(event, args):
    if event not in _LOOKUPS and event not in _SENDS:
        return
    found = _host_and_port(event, args)
    if found is None or is_on_this_machine(found[0]):
        return
    host, port = found
    _record(event, host, port)
    if event in _LOOKUPS:
        raise socket.gaierror(socket.EAI_NONAME, f"{REFUSED}: look-up of {host}")
    raise OSError(errno.ENETUNREACH, f"{REFUSED}: {event[7:]} to {host}")


# For as long as the process lives: an audit hook cannot be taken back.
sys.addaudithook(_refuse_outside)
