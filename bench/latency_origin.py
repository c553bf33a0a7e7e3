#!/usr/bin/env python3
"""An origin with latency and a paced line, for bench/compare.sh.

    python3 bench/latency_origin.py --root DIR --port PORT --log FILE
        [--rate BYTES_PER_S] [--slice BYTES] [--first-wait S] [--next-wait S]

Serves the files of DIR over HTTP/1.1 on 127.0.0.1:PORT, GET and HEAD, with
Content-Length, a strong ETag, Last-Modified, Content-Type
application/octet-stream and Accept-Ranges bytes. A single range
("Range: bytes=N-", "bytes=N-M" or "bytes=-N") is answered with a 206 and
its Content-Range, one it cannot satisfy with a 416; an If-Range that does
not match the file's ETag or date brings the whole file. Connections are kept
alive until the client closes them.

What stands for distance: every response waits before its first byte,
--first-wait (0.1 s) on a new connection and --next-wait (0.05 s) on a
kept-alive one, and every response is paced from its first byte at --rate
(2 MiB/s): slices of --slice bytes (16 KiB), slice k written at k slice
times after the start, measured against that start so the pace does not
drift. One thread per connection.

Every request is logged when its head has been read, before the wait, as one
line of FILE: "conn<TAB>nth request on it<TAB>method<TAB>path<TAB>range
field<TAB>status<TAB>body bytes to send", so the lines of FILE count the
requests served.
"""

import argparse
import email.utils
import hashlib
import http.server
import itertools
import os
import re
import socketserver
import sys
import threading
import time
import urllib.parse


class Origin(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256  # many range connections may arrive at once

    def __init__(self, args):
        self.args = args
        self.root = os.path.realpath(args.root)
        self.log = open(args.log, "a", buffering=1)
        self.log_lock = threading.Lock()
        self.connections = itertools.count(1)
        super().__init__(("127.0.0.1", args.port), Handler)

    def note(self, fields):
        with self.log_lock:
            self.log.write("\t".join(str(f) for f in fields) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def version_string(self):
        return "latency-origin"

    def setup(self):
        super().setup()
        self.connection_number = next(self.server.connections)
        self.served = 0

    def log_message(self, format, *args):  # the request log is the server's own
        pass

    def do_HEAD(self):
        self.answer(head_only=True)

    def do_GET(self):
        self.answer(head_only=False)

    def answer(self, head_only):
        self.served += 1
        args = self.server.args
        wait = args.first_wait if self.served == 1 else args.next_wait
        path = self.file_path()
        range_field = self.headers.get("Range", "")
        if path is None:
            self.server.note([self.connection_number, self.served, self.command, self.path,
                              range_field, 404, 0])
            time.sleep(wait)
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        size = os.path.getsize(path)
        mtime = os.path.getmtime(path)
        etag = '"%x-%x-%s"' % (size, int(mtime * 1e6),
                               hashlib.sha1(path.encode()).hexdigest()[:8])
        modified = email.utils.formatdate(mtime, usegmt=True)
        status, first, last = 200, 0, size - 1
        wanted = self.wanted_range(size)
        if_range = self.headers.get("If-Range")
        if wanted is not None and if_range is not None and if_range not in (etag, modified):
            wanted = None
        if wanted == "unsatisfiable":
            status = 416
        elif wanted is not None:
            status, (first, last) = 206, wanted
        length = last - first + 1 if status != 416 else 0
        self.server.note([self.connection_number, self.served, self.command, self.path,
                          range_field, status, 0 if head_only else length])
        time.sleep(wait)

        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(length))
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", modified)
        self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
        elif status == 416:
            self.send_header("Content-Range", "bytes */%d" % size)
        self.end_headers()
        if head_only or length == 0:
            return
        self.send_paced(path, first, length)

    def file_path(self):
        """The served file the request's path names, or None."""
        target = urllib.parse.urlsplit(self.path).path
        path = os.path.realpath(os.path.join(self.server.root,
                                             urllib.parse.unquote(target).lstrip("/")))
        inside = path.startswith(self.server.root + os.sep)
        return path if inside and os.path.isfile(path) else None

    def wanted_range(self, size):
        """(first, last) of a single satisfiable range, "unsatisfiable", or
        None for no range field or one this origin ignores (several ranges,
        another unit, bad syntax)."""
        field = self.headers.get("Range")
        if field is None:
            return None
        m = re.fullmatch(r"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", field)
        if not m or (m.group(1) == "" and m.group(2) == ""):
            return None
        if m.group(1) == "":  # the last N bytes
            suffix = int(m.group(2))
            if suffix == 0 or size == 0:
                return "unsatisfiable"
            return (max(0, size - suffix), size - 1)
        first = int(m.group(1))
        last = int(m.group(2)) if m.group(2) else size - 1
        if m.group(2) and last < first:
            return None
        if first >= size:
            return "unsatisfiable"
        return (first, min(last, size - 1))

    def send_paced(self, path, first, length):
        """Writes length bytes of path from first on, one slice per slice time
        from now on; stops quietly when the client goes away."""
        args = self.server.args
        interval = args.slice / args.rate
        start = time.monotonic()
        sent = 0
        with open(path, "rb") as f:
            f.seek(first)
            for k in itertools.count():
                if sent >= length:
                    break
                delay = start + k * interval - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                piece = f.read(min(args.slice, length - sent))
                if not piece:  # the file shrank under us: end the connection
                    self.close_connection = True
                    return
                try:
                    self.wfile.write(piece)
                except (BrokenPipeError, ConnectionResetError):
                    self.close_connection = True
                    return
                sent += len(piece)


def main():
    parser = argparse.ArgumentParser(description="An origin with latency and a paced line.")
    parser.add_argument("--root", required=True, help="the directory whose files are served")
    parser.add_argument("--port", type=int, required=True, help="port on 127.0.0.1")
    parser.add_argument("--log", required=True, help="one line per request is appended here")
    parser.add_argument("--rate", type=float, default=2 * 1024 * 1024,
                        help="bytes per second per connection (2 MiB/s)")
    parser.add_argument("--slice", type=int, default=16 * 1024,
                        help="bytes written per slice time (16 KiB)")
    parser.add_argument("--first-wait", type=float, default=0.1,
                        help="seconds before a new connection's first response (0.1)")
    parser.add_argument("--next-wait", type=float, default=0.05,
                        help="seconds before any later response on a connection (0.05)")
    args = parser.parse_args()
    server = Origin(args)
    print("listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
