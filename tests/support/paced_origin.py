#!/usr/bin/env python3
"""An origin that paces its answers, for shoal's end-to-end tests and
benchmarks.

    python3 tests/support/paced_origin.py --body FILE --log FILE [--port PORT]
        [--type TYPE] [--per-connection RATE | --per-address RATE --cap K
        --beyond RATE | --total RATE] [--pause SECONDS] [--ticks SECONDS]
        [--busy PATH [--retry-after VALUE]]

Serves the bytes of FILE at every path on 127.0.0.1:PORT (0, the default:
a free port), GET and HEAD over HTTP/1.1 kept alive, with Content-Length,
Accept-Ranges bytes, a strong ETag and Content-Type TYPE
(application/octet-stream). A single range ("bytes=N-", "bytes=N-M",
"bytes=-N") is answered 206 with its Content-Range, one it cannot satisfy
416; an If-Range other than the ETag brings the whole body. Once it
listens it prints "paced_origin: listening on 127.0.0.1:PORT" on standard
output.

Pacing, from each answer's first body byte (RATE in bytes per second, with
a suffix k or m for KiB or MiB: "2m"):
  none              as fast as the connection takes it;
  --per-connection  RATE for every connection alike;
  --per-address     RATE for each connection while the client's address
                    holds at most K connections (--cap), and --beyond RATE
                    for each of them while it holds more: an origin that
                    punishes an address for opening many;
  --total           RATE shared by all connections together, slice by slice
                    in the order they ask.
With --busy, every request for PATH with a Range field is answered "503"
without a body (Retry-After VALUE with --retry-after), on a connection kept
alive: an origin too busy to serve that path's ranges; its whole body, and
every other path, are served as usual.
With --pause, every answer of the whole body (200) stops for SECONDS after
its first slice, then goes on at its pace, catching up as a connection that
fell behind does: an origin that stalls a moment at the start, as any does
on a busy machine. Slices last about 20 ms each, and each is sent at its time on this process's
clock, so the pace follows the connections' count as it changes. A
connection closed by its client is seen at once, also in the middle of an
answer; and before a new connection is counted, every one its client closed
first is counted out, so that the count never holds a connection closed
before the new one came, whichever thread notices the close first.

FILE of --log gets one line per event, in the order they happened, fields
separated by tabs:
  open CONN ADDRESS                  a connection accepted
  request CONN METHOD PATH RANGE STATUS LENGTH
                                     a request read (RANGE "-" without one;
                                     LENGTH the body bytes to send)
  sent CONN PATH BYTES END           an answer's body ended, complete or
                                     cut (END), after BYTES bytes
  close CONN                         the connection closed
  tick TIME PATH BYTES               with --ticks, every SECONDS for each path
                                     asked for so far: the body bytes sent
                                     for it in all, at TIME (seconds since
                                     the epoch)
so that its reader counts the connections open at any moment, their peak,
the requests and the bytes sent since any line, and with ticks how fast
each path's bytes went at any time.
"""

import argparse
import hashlib
import re
import select
import socket
import sys
import threading
import time

SLICE_SECONDS = 0.02
# A connection that fell behind its pace (its client read slowly) catches up
# by no more than this: the pace is a rate, not a schedule to make good.
MOST_BEHIND_SECONDS = 0.1


def rate(text):
    found = re.fullmatch(r"(\d+(?:\.\d+)?)([kKmM]?)", text)
    if not found:
        raise argparse.ArgumentTypeError("not a rate: %r" % text)
    scale = {"": 1, "k": 1024, "m": 1024 * 1024}[found.group(2).lower()]
    value = float(found.group(1)) * scale
    if value <= 0:
        raise argparse.ArgumentTypeError("not a rate: %r" % text)
    return value


def slice_bytes(bytes_per_second):
    return int(min(65536, max(1024, bytes_per_second * SLICE_SECONDS)))


class Log:
    """The event log: one line per event, written and flushed in order."""

    def __init__(self, path):
        self.file = open(path, "a", buffering=1)
        self.lock = threading.Lock()

    def write(self, *fields):
        with self.lock:
            self.file.write("\t".join(str(f) for f in fields) + "\n")


class Pacer:
    """When each slice of an answer may go: none of them waits."""

    def join(self, connection):
        pass

    def leave(self, connection):
        pass

    def next_slice(self, connection):
        """The size of the connection's next slice and the time it may go."""
        return 1 << 20, 0.0


class PerConnection(Pacer):
    def __init__(self, bytes_per_second):
        self.rate = bytes_per_second

    def rate_of(self, connection):
        return self.rate

    def next_slice(self, connection):
        # Each connection's own clock: the slice goes at its time, and the
        # next one a slice's worth of the rate that holds now after it.
        now = time.monotonic()
        rate_now = self.rate_of(connection)
        size = slice_bytes(rate_now)
        at = max(connection.due, now - MOST_BEHIND_SECONDS)
        connection.due = at + size / rate_now
        return size, at


class PerAddress(PerConnection):
    def __init__(self, bytes_per_second, cap, beyond):
        super().__init__(bytes_per_second)
        self.cap = cap
        self.beyond = beyond
        self.lock = threading.Lock()
        self.held = {}  # address -> connections open from it

    def join(self, connection):
        with self.lock:
            self.held[connection.address] = self.held.get(connection.address, 0) + 1

    def leave(self, connection):
        with self.lock:
            self.held[connection.address] -= 1

    def rate_of(self, connection):
        with self.lock:
            held = self.held.get(connection.address, 0)
        return self.rate if held <= self.cap else self.beyond


class Total(Pacer):
    def __init__(self, bytes_per_second):
        self.rate = bytes_per_second
        self.lock = threading.Lock()
        self.due = 0.0

    def next_slice(self, connection):
        # One clock for all: each slice takes the next free slot of the line.
        size = slice_bytes(self.rate)
        with self.lock:
            at = max(self.due, time.monotonic() - MOST_BEHIND_SECONDS)
            self.due = at + size / self.rate
        return size, at


class Connection:
    def __init__(self, number, sock, address):
        self.number = number
        self.sock = sock
        self.address = address
        self.due = 0.0  # PerConnection's clock
        self.pending = b""  # bytes read past the last head

    def is_closed_by_client(self):
        """True when the client has closed or reset its end: nothing waits
        to be read but the end. Safe from any thread."""
        try:
            return self.sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True


class Origin:
    def __init__(self, args):
        with open(args.body, "rb") as f:
            self.body = f.read()
        self.view = memoryview(self.body)
        # Strong, and cheap for a large body: its size and its first MiB.
        self.etag = '"%x-%s"' % (len(self.body),
                                 hashlib.sha256(self.view[:1 << 20]).hexdigest()[:16])
        self.type = args.type
        self.ticks = args.ticks
        self.pause = args.pause
        self.busy = args.busy
        self.retry_after = args.retry_after
        self.log = Log(args.log)
        if args.per_connection:
            self.pacer = PerConnection(args.per_connection)
        elif args.per_address:
            if args.cap is None or args.beyond is None:
                sys.exit("--per-address needs --cap and --beyond")
            self.pacer = PerAddress(args.per_address, args.cap, args.beyond)
        elif args.total:
            self.pacer = Total(args.total)
        else:
            self.pacer = Pacer()
        self.sent_lock = threading.Lock()
        self.sent = {}  # path -> body bytes sent for it, under sent_lock
        self.numbers = iter(range(1, 1 << 62))
        # Guards `open`, the connections counted, and orders their events.
        self.lock = threading.Lock()
        self.open = {}
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", args.port))
        self.listener.listen(512)

    def serve_forever(self):
        print("paced_origin: listening on 127.0.0.1:%d" % self.listener.getsockname()[1],
              flush=True)
        if self.ticks:
            threading.Thread(target=self.tick, daemon=True).start()
        while True:
            sock, peer = self.listener.accept()
            connection = Connection(next(self.numbers), sock, peer[0])
            with self.lock:
                # A client that closed one connection and then opened this
                # one never held both.
                for other in list(self.open.values()):
                    if other.is_closed_by_client():
                        self.count_out(other)
                self.open[connection.number] = connection
                self.pacer.join(connection)
                self.log.write("open", connection.number, peer[0])
            threading.Thread(target=self.run, args=(connection,), daemon=True).start()

    def tick(self):
        while True:
            time.sleep(self.ticks)
            now = time.time()
            with self.sent_lock:
                sent = sorted(self.sent.items())
            for path, count in sent:
                self.log.write("tick", "%.3f" % now, path, count)

    def count_out(self, connection):
        """The connection is no longer counted; once only. Under the lock."""
        if self.open.pop(connection.number, None) is not None:
            self.pacer.leave(connection)
            self.log.write("close", connection.number)

    def run(self, connection):
        try:
            sock = connection.sock
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            while self.exchange(connection):
                pass
        except OSError:
            pass
        finally:
            try:
                connection.sock.close()
            except OSError:
                pass
            with self.lock:
                self.count_out(connection)

    def read_head(self, connection):
        """The next request head, or None once the client has closed."""
        data = connection.pending
        while b"\r\n\r\n" not in data:
            more = connection.sock.recv(65536)
            if not more:
                return None
            data += more
            if len(data) > 65536:
                return None
        head, _, connection.pending = data.partition(b"\r\n\r\n")
        return head.decode("latin-1")

    def exchange(self, connection):
        """Answers one request; False when the connection is to close."""
        head = self.read_head(connection)
        if head is None:
            return False
        lines = head.split("\r\n")
        parts = lines[0].split(" ")
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        method, path = (parts[0], parts[1]) if len(parts) == 3 else ("", "")
        keep = fields.get("connection", "").lower() != "close"
        size = len(self.body)
        if method not in ("GET", "HEAD"):
            self.log.write("request", connection.number, method or "-", path or "-", "-", 405, 0)
            connection.sock.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n"
                                    b"Connection: close\r\n\r\n")
            return False
        asked = fields.get("range", "")
        if asked and path == self.busy:
            self.log.write("request", connection.number, method, path, asked, 503, 0)
            retry = ("Retry-After: %s\r\n" % self.retry_after) if self.retry_after else ""
            connection.sock.sendall(("HTTP/1.1 503 Service Unavailable\r\n%s"
                                     "Content-Length: 0\r\n\r\n" % retry).encode("latin-1"))
            return keep
        span = None
        if asked and fields.get("if-range", self.etag) == self.etag:
            span = self.parse_range(asked, size)
        common = ("Content-Type: %s\r\nAccept-Ranges: bytes\r\nETag: %s\r\n"
                  % (self.type, self.etag))
        if span == "unsatisfiable":
            self.log.write("request", connection.number, method, path, asked, 416, 0)
            connection.sock.sendall(("HTTP/1.1 416 Range Not Satisfiable\r\n%s"
                                     "Content-Range: bytes */%d\r\nContent-Length: 0\r\n\r\n"
                                     % (common, size)).encode("latin-1"))
            return keep
        if span:
            first, last = span
            status = "206 Partial Content"
            common += "Content-Range: bytes %d-%d/%d\r\n" % (first, last, size)
        else:
            first, last = 0, size - 1
            status = "200 OK"
        length = last - first + 1
        self.log.write("request", connection.number, method, path, asked or "-",
                       status.split(" ")[0], length if method == "GET" else 0)
        connection.sock.sendall(("HTTP/1.1 %s\r\n%sContent-Length: %d\r\n\r\n"
                                 % (status, common, length)).encode("latin-1"))
        if method == "HEAD":
            return keep
        pause = 0 if span else self.pause
        sent, whole = self.send_body(connection, path, first, last + 1, pause)
        self.log.write("sent", connection.number, path, sent, "complete" if whole else "cut")
        return whole and keep

    @staticmethod
    def parse_range(text, size):
        """(first, last) of a single byte range, "unsatisfiable", or None to
        ignore it (not one range of bytes)."""
        found = re.fullmatch(r"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", text)
        if not found or (found.group(1) == "" and found.group(2) == ""):
            return None
        if found.group(1) == "":
            suffix = int(found.group(2))
            if suffix == 0:
                return "unsatisfiable"
            return max(0, size - suffix), size - 1
        first = int(found.group(1))
        last = int(found.group(2)) if found.group(2) else size - 1
        if last < first:
            return None
        if first >= size:
            return "unsatisfiable"
        return first, min(last, size - 1)

    def send_body(self, connection, path, start, end, pause):
        """Sends body[start:end] at the pacer's pace, stopping for pause
        seconds after the first slice: the bytes sent, and whether all of
        them were (False: the client closed first)."""
        sock = connection.sock
        watch = select.poll()
        watch.register(sock, select.POLLIN | select.POLLRDHUP)
        watching = True
        # An answer starts on its pace: it has not fallen behind before its
        # first byte, and has nothing to catch up.
        connection.due = time.monotonic()
        at = start
        while at < end:
            size, due = self.pacer.next_slice(connection)
            wait = due - time.monotonic()
            # Waits for the slice's time, watching for the client's close.
            while wait > 0 and watching:
                if watch.poll(wait * 1000):
                    try:
                        peeked = sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
                    except BlockingIOError:
                        peeked = b"x"
                    except OSError:
                        return at - start, False
                    if not peeked:
                        return at - start, False
                    # A request sent ahead: read later, no longer watched.
                    watching = False
                wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            piece = self.view[at:min(end, at + size)]
            try:
                while len(piece):
                    n = sock.send(piece)
                    piece = piece[n:]
                    at += n
                    with self.sent_lock:
                        self.sent[path] = self.sent.get(path, 0) + n
            except OSError:
                return at - start, False
            if pause:
                time.sleep(pause)
                pause = 0
        return at - start, True


def main():
    parser = argparse.ArgumentParser(description="An origin that paces its answers.")
    parser.add_argument("--body", required=True, help="the file whose bytes are served")
    parser.add_argument("--log", required=True, help="the event log, appended to")
    parser.add_argument("--port", type=int, default=0, help="0: a free port")
    parser.add_argument("--type", default="application/octet-stream")
    pacing = parser.add_mutually_exclusive_group()
    pacing.add_argument("--per-connection", type=rate, metavar="RATE")
    pacing.add_argument("--per-address", type=rate, metavar="RATE")
    pacing.add_argument("--total", type=rate, metavar="RATE")
    parser.add_argument("--cap", type=int, metavar="K")
    parser.add_argument("--beyond", type=rate, metavar="RATE")
    parser.add_argument("--pause", type=float, default=0, metavar="SECONDS",
                        help="stop each whole-body answer this long after its first slice")
    parser.add_argument("--busy", metavar="PATH",
                        help="answer the range requests for PATH 503")
    parser.add_argument("--retry-after", metavar="VALUE",
                        help="the Retry-After of those answers")
    parser.add_argument("--ticks", type=float, metavar="SECONDS",
                        help="log the bytes sent for each path this often")
    args = parser.parse_args()
    try:
        Origin(args).serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
