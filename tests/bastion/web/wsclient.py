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


async def burst(sock, token, up, go, command, marker, end):
    """The operator's terminal of a burst of output: once the file `go` is
    there it runs `command` and reads all of it up to `marker`, then stays
    until the file `end` is there and exits."""
    async with connect(sock) as ws:
        await ws.send(json.dumps({"token": token, "cols": 80, "rows": 24}))
        seen = {"out": "", "text": []}
        await ws.send(b"echo READY-$((1+1))\n")
        await until(ws, seen, "READY-2\r\n")
        open(up, "w").close()
        while not os.path.exists(go):
            await asyncio.sleep(0.05)
        await ws.send(command.encode() + b"\n")
        # The marker may be split between two messages: only the tail of
        # what came is kept.
        tail = b""
        async def read():
            nonlocal tail
            while marker.encode() not in tail:
                m = await ws.recv()
                if isinstance(m, bytes):
                    tail = (tail + m)[-256:]
        await asyncio.wait_for(read(), 600)
        print("operator saw", marker)
        sys.stdout.flush()
        while not os.path.exists(end):
            await asyncio.sleep(0.05)
        await ws.send(b"exit\n")
        await to_the_close(ws, seen)


async def watch(sock, token, started):
    """An observer that reads as fast as it can, from the start message to
    its end. Prints the lines of the output that are numbers (the first,
    the last and whether each followed the one before) and how the view
    ended."""
    async with connect(sock) as ws:
        await ws.send(json.dumps({"token": token, "observe": True}))
        start = json.loads(await asyncio.wait_for(ws.recv(), 20))
        print("start", start.get("operator"), start.get("server"))
        sys.stdout.flush()
        open(started, "w").close()
        out, end = [], None
        try:
            while True:
                m = await ws.recv()
                if isinstance(m, bytes):
                    out.append(m)
                elif "exit" in json.loads(m):
                    end = "exit %d" % json.loads(m)["exit"]
        except websockets.ConnectionClosed as e:
            end = (end + " " if end else "") + ("close %d %s" % (e.code, e.reason)).strip()
        # A view dropped for falling behind ends where its last piece did,
        # maybe within a line: only whole lines count.
        lines = b"".join(out).replace(b"\r", b"").split(b"\n")[:-1]
        numbers = [int(l) for l in lines if l.isdigit()]
        ordered = all(b == a + 1 for a, b in zip(numbers, numbers[1:]))
        if numbers:
            print("numbers", numbers[0], numbers[-1], ordered)
        else:
            print("numbers none")
        print("end", end)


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
    elif what == "burst":
        await burst(sock, *sys.argv[3:9])
    elif what == "watch":
        await watch(sock, sys.argv[3], sys.argv[4])


asyncio.run(main())
