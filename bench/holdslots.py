#!/usr/bin/env python3
# Can one client hold the proxy? Starts the shoal given as $1 on a free
# loopback port with MaxClients = 20 and TunnelIdleSeconds = 3, opens 20
# CONNECT tunnels from 127.0.0.1 to a listener that never sends, then one
# from 127.0.0.2, and prints how many were answered, how many closed at once,
# and when each idle tunnel ended. Stops shoal by its process id.
#   python3 bench/holdslots.py build/src/shoal
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

shoal = sys.argv[1]
scratch = tempfile.mkdtemp()
conf = os.path.join(scratch, "shoal.conf")
errors = os.path.join(scratch, "shoal.err")
with open(conf, "w") as f:
    f.write("MaxClients = 20\nTunnelIdleSeconds = 3\n")
origin = socket.socket()
origin.bind(("127.0.0.1", 0))
origin.listen(100)
origin_port = origin.getsockname()[1]
proxy = subprocess.Popen([shoal, "-p", "0", "-l", "127.0.0.1", "-c", conf],
                         stdout=subprocess.DEVNULL, stderr=open(errors, "w"))
try:
    port = 0
    for _ in range(100):
        found = re.search(r"listening on 127.0.0.1:(\d+)", open(errors).read())
        if found:
            port = int(found.group(1))
            break
        time.sleep(0.05)

    def tunnel(source):
        s = socket.socket()
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % origin_port)
        s.settimeout(2)
        try:
            return s, s.recv(100)
        except OSError as e:
            return s, repr(e).encode()

    if proxy.poll() is not None:
        sys.exit("shoal did not start: " + open(errors).read())
    held = [tunnel("127.0.0.1") for _ in range(20)]
    answered = [s for s, r in held if r.startswith(b"HTTP/1.1 200")]
    print("one address, 20 CONNECTs:", len(answered), "answered 200,",
          len(held) - len(answered), "closed or reset at once")
    other, reply = tunnel("127.0.0.2")
    print("another address meanwhile:", reply[:24])
    start = time.time()
    for s in answered:
        s.settimeout(10)
        try:
            end = "closed" if s.recv(1) == b"" else "bytes"
        except OSError as e:
            end = repr(e)
        print("idle tunnel ended (%s) at %.1f s" % (end, time.time() - start))
finally:
    proxy.terminate()
    proxy.wait()
