#!/usr/bin/python3
# Runs an interactive client in a terminal of its own, as a person at a
# keyboard does, and follows a script of steps given as JSON on standard
# input, a list of:
#   ["expect", text]            wait until the output shows the text, after
#                               what the expects before it took
#   ["send", text]              type it
#   ["ask", text, wanted]       type the text again and again until the
#                               output shows `wanted` (for what the client
#                               sends beside the typed keys: a new size)
#   ["resize", rows, cols]      resize the terminal (the client is told by
#                               SIGWINCH, as from a terminal window)
#   ["grown", path, bytes]      wait until the file is larger (a transfer
#                               under way)
#   ["kill"]                    kill the client (SIGKILL)
# then waits for the client's end and prints "exit <status>" (or "signal
# <n>"). A step that times out prints what the client showed and ends with
# status 1. usage: terminal.py [--rows R] [--cols C] [--timeout S] -- program args
import argparse
import json
import os
import pty
import select
import signal
import struct
import sys
import termios
import time
import fcntl


def size(fd, rows, cols):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rows", type=int, default=24)
    p.add_argument("--cols", type=int, default=80)
    p.add_argument("--timeout", type=float, default=30)
    p.add_argument("argv", nargs=argparse.REMAINDER)
    a = p.parse_args()
    argv = a.argv[1:] if a.argv[:1] == ["--"] else a.argv
    steps = json.load(sys.stdin)
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(argv[0], argv)
    size(fd, a.rows, a.cols)
    seen = [b""]

    def read(wait):
        r, _, _ = select.select([fd], [], [], wait)
        if not r:
            return True
        try:
            data = os.read(fd, 65536)
        except OSError:
            return False
        if not data:
            return False
        seen[0] += data
        return True

    taken = [0]  # how far earlier expects read

    def until(text, limit):
        want = text.encode()
        end = time.time() + limit
        while seen[0].find(want, taken[0]) < 0:
            if time.time() > end or not read(0.1):
                break
        at = seen[0].find(want, taken[0])
        if at < 0:
            return False
        taken[0] = at + len(want)
        return True

    def failed(what):
        sys.stdout.write("FAIL %s\n--- the client showed:\n%s\n" % (what, seen[0].decode("utf-8", "replace")[-3000:]))
        sys.stdout.flush()
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
        os.waitpid(pid, 0)
        sys.exit(1)

    for step in steps:
        kind = step[0]
        if kind == "expect":
            if not until(step[1], a.timeout):
                failed("no %r" % step[1])
        elif kind == "send":
            os.write(fd, step[1].encode())
        elif kind == "ask":
            end = time.time() + a.timeout
            while True:
                os.write(fd, step[1].encode())
                if until(step[2], 0.5):
                    break
                if time.time() > end:
                    failed("no %r" % step[2])
        elif kind == "resize":
            size(fd, step[1], step[2])
        elif kind == "grown":
            end = time.time() + a.timeout
            while not (os.path.exists(step[1]) and os.path.getsize(step[1]) > step[2]):
                if time.time() > end:
                    failed("%s never grew past %d bytes" % (step[1], step[2]))
                read(0.02)
        elif kind == "kill":
            os.kill(pid, signal.SIGKILL)
    # The rest of the output, then the status.
    end = time.time() + a.timeout
    status = None
    while status is None:
        more = read(0.1)
        done, st = os.waitpid(pid, os.WNOHANG)
        if done:
            status = st
        elif time.time() > end:
            failed("the client did not end")
        elif not more:
            time.sleep(0.05)
    while read(0) and select.select([fd], [], [], 0)[0]:
        pass
    sys.stdout.write(seen[0].decode("utf-8", "replace"))
    if os.WIFEXITED(status):
        print("\nexit %d" % os.WEXITSTATUS(status))
    else:
        print("\nsignal %d" % os.WTERMSIG(status))


if __name__ == "__main__":
    main()
