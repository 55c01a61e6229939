#!/usr/bin/python3
# A browser's side of the web terminal for the tests: Python's websockets
# over the bastion's Unix socket. Each scenario prints what it saw; the
# C++ test decides.
import asyncio
import json
import os
import select
import socket
import subprocess
import sys

import websockets

ORIGIN = "http://web.test"
URI = "ws://web.test/term"


def connect(sock, ip=None, **kw):
    headers = {"X-Real-IP": ip} if ip else {}
    return websockets.unix_connect(sock, URI, origin=ORIGIN, extra_headers=headers, max_size=None, **kw)


async def until(ws, seen, needle, limit=20, pace=0):
    """Reads output until `needle` is in it; answers what came. `pace`
    seconds per message hold the session's output back (its writes wait
    for this client)."""
    async def read():
        while needle not in seen["out"]:
            if pace:
                await asyncio.sleep(pace)
            m = await ws.recv()
            if isinstance(m, bytes):
                seen["out"] += m.decode(errors="replace")
            else:
                seen["text"].append(m)
    await asyncio.wait_for(read(), limit)


async def to_the_close(ws, seen):
    """Reads to the session's end; prints its text messages and the close."""
    try:
        while True:
            m = await asyncio.wait_for(ws.recv(), 20)
            if isinstance(m, str):
                seen["text"].append(m)
    except websockets.ConnectionClosed as e:
        print("texts", " ".join(seen["text"]))
        print("close", e.code)


async def first_message(sock, hello):
    async with connect(sock) as ws:
        await ws.send(hello)
        print(await asyncio.wait_for(ws.recv(), 20))
        try:
            await asyncio.wait_for(ws.recv(), 20)
        except websockets.ConnectionClosed as e:
            print("close", e.code)


async def silent(sock):
    async with connect(sock) as ws:
        print(await asyncio.wait_for(ws.recv(), 20))
        try:
            await asyncio.wait_for(ws.recv(), 20)
        except websockets.ConnectionClosed as e:
            print("close", e.code)


def masked(op, payload):
    """One frame as a browser sends it (payloads under 126 bytes)."""
    mask = os.urandom(4)
    return bytes([0x80 | op, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def raw_hello(sock, token):
    """A raw socket upgraded and past its hello: no WebSocket library, which
    would answer pings and read by itself."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sock)
    s.sendall(b"GET /term HTTP/1.1\r\nHost: web.test\r\nOrigin: http://web.test\r\nUpgrade: websocket\r\n"
              b"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    s.sendall(masked(1, json.dumps({"token": token}).encode()))
    return s


def stalled(sock, token):
    """A tab that stops reading while its shell floods it with output: it
    sends the command, reads nothing more and waits for the bastion to hang
    up."""
    s = raw_hello(sock, token)
    s.sendall(masked(2, b"yes flood-of-output\n"))
    p = select.poll()
    p.register(s, select.POLLHUP)
    print("closed" if p.poll(60000) else "still open")


def deaf(sock, token):
    """A client that says hello, then takes what comes and answers no ping.
    Prints the opcodes of the first frames the bastion sent."""
    s = raw_hello(sock, token)
    s.settimeout(20)
    ops, data = [], b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    while len(data) >= 2:
        n = data[1] & 0x7F
        at = 2
        if n == 126:
            n, at = int.from_bytes(data[2:4], "big"), 4
        elif n == 127:
            n, at = int.from_bytes(data[2:10], "big"), 10
        ops.append(data[0] & 0x0F)
        data = data[at + n:]
    print("ping" if 9 in ops else "no ping")


async def shell(sock, token):
    async with connect(sock) as ws:
        await ws.send(json.dumps({"token": token, "cols": 0, "rows": 0}))
        seen = {"out": "", "text": []}
        await ws.send(b"stty size; echo T=$TERM\n")
        await until(ws, seen, "T=xterm")
        print("size", "24 24" in seen["out"])
        await ws.send(json.dumps({"resize": {"cols": 1000, "rows": 0}}))
        await ws.send("not json")
        # The new size travels apart from the input: ask until it is there.
        for i in range(50):
            await ws.send(b"stty size; echo R=%d\n" % i)
            await until(ws, seen, "R=%d\r\n" % i)
            if "24 500" in seen["out"]:
                break
        print("resized", "24 500" in seen["out"])
        await ws.send(b"exit 3\n")
        await to_the_close(ws, seen)


async def full(sock, token):
    """A shell whose output goes past the recording's limit: the session
    ends before the last of it. The markers are split in the command so
    that its echo does not show them; the pause sends the first one in a
    piece of its own, before the flood."""
    async with connect(sock) as ws:
        await ws.send(json.dumps({"token": token, "cols": 80, "rows": 24}))
        seen = {"out": "", "text": []}
        await ws.send(b"echo BE''FORE; sleep 0.3; i=0; while [ $i -lt 3000 ]; do echo line $i past the limit; "
                      b"i=$((i+1)); done; echo AF''TER\n")
        try:
            while True:
                m = await asyncio.wait_for(ws.recv(), 20)
                if isinstance(m, bytes):
                    seen["out"] += m.decode(errors="replace")
                else:
                    seen["text"].append(m)
        except websockets.ConnectionClosed as e:
            print("before", "BEFORE" in seen["out"])
            print("full", "Session ended: the recording is full." in seen["out"])
            print("after", "AFTER" in seen["out"] or "line 2999" in seen["out"])
            print("texts", " ".join(seen["text"]))
            print("close", e.code)


async def hold(sock, n, ip, others):
    conns = [await connect(sock, ip).__aenter__() for _ in range(n)]
    for extra in [ip] + others.split(","):
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2",
                            "--unix-socket", sock, "-H", "Origin: http://web.test", "-H", "X-Real-IP: " + extra,
                            "-H", "Connection: Upgrade", "-H", "Upgrade: websocket",
                            "-H", "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                            "http://web.test/term"], capture_output=True, text=True)
        print(extra, r.stdout)
    for c in conns:
        await c.close()


async def steady(sock, token, up, go):
    """A terminal session that goes on while the daemon is flooded: typed
    input and its output before, then (once the file `go` is there) again,
    and the exit status."""
    async with connect(sock) as ws:
        await ws.send(json.dumps({"token": token, "cols": 80, "rows": 24}))
        seen = {"out": "", "text": []}
        await ws.send(b"echo A-$((1+1))\n")
        await until(ws, seen, "A-2\r\n")
        open(up, "w").close()
        while not os.path.exists(go):
            await asyncio.sleep(0.05)
        await ws.send(b"echo B-$((2+2)); exit 7\n")
        await until(ws, seen, "B-4\r\n", 60)
        await to_the_close(ws, seen)


async def observers(sock, token, fast, slow):
    """A terminal session with a fast and a slow observer: the slow one is
    dropped, the fast one sees the whole stream to its end."""
    async with connect(sock) as term:
        await term.send(json.dumps({"token": token, "cols": 80, "rows": 24}))
        seen = {"out": "", "text": []}
        await term.send(b"echo READY\n")
        await until(term, seen, "READY\r\n")
        fo = await connect(sock).__aenter__()
        await fo.send(json.dumps({"token": fast, "observe": True}))
        start = json.loads(await fo.recv())
        print("start", start["operator"], start["server"], start["size"]["cols"], start["size"]["rows"])
        # The slow observer's socket takes nothing once its small buffers
        # are full.
        so = await connect(sock, max_queue=1, read_limit=1024).__aenter__()
        await so.send(json.dumps({"token": slow, "observe": True}))
        got = {"fast": []}

        async def follow():
            while True:
                m = await fo.recv()
                if isinstance(m, bytes):
                    got["fast"].append(m)
                elif json.loads(m).get("exit") == 0:
                    return
        task = asyncio.ensure_future(follow())
        # Output in two thousand pieces of 400 bytes, paced so that an
        # observer that reads keeps up on a loaded machine too (256 pieces
        # of slack are half a second), while one that reads nothing fills
        # its socket's buffers and then its queue.
        await term.send(b"perl -e '$|=1; for (1..2000) { print \"line $_ \", \"x\" x 390, \"\\n\"; "
                        b"select(undef, undef, undef, 0.002) }'; echo DONE-$((40+2))\n")
        await until(term, seen, "DONE-42", 90)
        await term.send(b"exit\n")
        await asyncio.wait_for(task, 60)
        fast_out = b"".join(got["fast"]).decode(errors="replace")
        print("fast complete", "line 2000 " in fast_out and "DONE-42" in fast_out)
        # The slow one now reads what it was left: its stream stopped short
        # with an end of its own, long before the session's last output.
        slow_out, ended = "", None
        try:
            while True:
                m = await asyncio.wait_for(so.recv(), 60)
                if isinstance(m, bytes):
                    slow_out += m.decode(errors="replace")
                elif "exit" in json.loads(m):
                    ended = "exit"
        except websockets.ConnectionClosed:
            pass
        # Its end is an exit message after what was queued, or nothing when
        # its connection failed first.
        print("slow dropped", "DONE-42" not in slow_out, ended in ("exit", None))
        await fo.close()


async def main():
    what, sock = sys.argv[1], sys.argv[2]
    if what == "first":
        await first_message(sock, sys.argv[3])
    elif what == "deaf":
        deaf(sock, sys.argv[3])
    elif what == "stalled":
        stalled(sock, sys.argv[3])
    elif what == "steady":
        await steady(sock, sys.argv[3], sys.argv[4], sys.argv[5])
    elif what == "silent":
        await silent(sock)
    elif what == "shell":
        await shell(sock, sys.argv[3])
    elif what == "full":
        await full(sock, sys.argv[3])
    elif what == "hold":
        await hold(sock, int(sys.argv[3]), sys.argv[4], sys.argv[5])
    elif what == "observers":
        await observers(sock, sys.argv[3], sys.argv[4], sys.argv[5])


asyncio.run(main())
