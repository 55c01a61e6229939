# What the scripted clients share: their command line (where to log in, as
# whom, with which key and code) and how they fail.
import argparse
import os


def fail(msg):
    print("FAIL " + msg, flush=True)
    os._exit(1)


def arguments(steps):
    p = argparse.ArgumentParser()
    p.add_argument("what", choices=steps)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--login", required=True)
    p.add_argument("--key", required=True)
    # One code, or one for each connection, separated by commas.
    p.add_argument("--code", required=True)
    p.add_argument("--dir", default=".")  # where its local files go
    p.add_argument("--connections", type=int, default=1)
    p.add_argument("--channels", type=int, default=1)
    p.add_argument("--runs", type=int, default=1)
    a = p.parse_args()
    a.codes = a.code.split(",")
    a.code = a.codes[0]
    return a


def code_of(a, connection):
    return a.codes[connection % len(a.codes)]
