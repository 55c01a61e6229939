#!/usr/bin/env python3
"""An SMTP server for tests and the demo (aiosmtpd).

Listens on HOST:PORT, appends one JSON line per accepted mail to --log
(envelope, options of MAIL FROM, the raw data) and prints "ready".
--starttls CERT KEY offers STARTTLS, --tls CERT KEY speaks TLS from the
first byte, --auth USER PASS asks for a login; --silent never greets,
--stall greets and then never answers, --bare answers EHLO with no
extension at all, --refuse-hello greets and refuses both EHLO and HELO.
"""
import argparse, asyncio, json, socket, ssl, sys, threading, time

ap = argparse.ArgumentParser()
ap.add_argument("host")
ap.add_argument("port", type=int)
ap.add_argument("--log", required=True)
ap.add_argument("--starttls", nargs=2)
ap.add_argument("--tls", nargs=2)
ap.add_argument("--auth", nargs=2)
ap.add_argument("--stall", action="store_true")
ap.add_argument("--bare", action="store_true")
ap.add_argument("--silent", action="store_true")
ap.add_argument("--refuse-hello", action="store_true")
args = ap.parse_args()


def raw_server(script):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((args.host, args.port))
    s.listen(16)
    print("ready", flush=True)
    while True:
        c, _ = s.accept()
        threading.Thread(target=script, args=(c,), daemon=True).start()


def stall(c):
    c.sendall(b"220 stall.test ESMTP\r\n")
    time.sleep(3600)


def bare(c):
    f = c.makefile("rb")
    c.sendall(b"220 bare.test\r\n")
    for line in f:
        if line.upper().startswith(b"EHLO"):
            c.sendall(b"250 bare.test\r\n")
        elif line.upper().startswith(b"QUIT"):
            c.sendall(b"221 bye\r\n")
            return
        else:
            c.sendall(b"502 not here\r\n")


def silent(c):
    time.sleep(3600)


def refuse_hello(c):
    f = c.makefile("rb")
    c.sendall(b"220 picky.test\r\n")
    for line in f:
        if line.upper().startswith((b"EHLO", b"HELO")):
            c.sendall(b"554 5.7.1 no hello from you\r\n")
        else:
            c.sendall(b"503 5.5.1 hello first\r\n")


if args.stall:
    raw_server(stall)
if args.bare:
    raw_server(bare)
if args.silent:
    raw_server(silent)
if args.refuse_hello:
    raw_server(refuse_hello)

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


class Handler:
    async def handle_DATA(self, server, session, envelope):
        entry = {"from": envelope.mail_from, "to": envelope.rcpt_tos, "options": envelope.mail_options,
                 "data": envelope.original_content.decode("utf-8", "replace"),
                 "tls": session.ssl is not None or bool(args.tls), "authenticated": bool(session.authenticated)}
        with open(args.log, "a") as f:
            f.write(json.dumps(entry) + "\n")
        return "250 OK"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (auth_data.login.decode(), auth_data.password.decode()) == tuple(args.auth)
    return AuthResult(success=ok, handled=False)


def context(pair):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(*pair)
    return ctx


kw = dict(hostname=args.host, port=args.port, server_hostname="smtp.test")
if args.starttls:
    kw.update(tls_context=context(args.starttls), require_starttls=True)
if args.tls:
    kw.update(ssl_context=context(args.tls))
if args.auth:
    # With TLS from the first byte the server has no STARTTLS state to check.
    kw.update(authenticator=authenticator, auth_require_tls=not args.tls)
else:
    kw.update(auth_require_tls=False)
ctl = Controller(Handler(), **kw)
ctl.start()
print("ready", flush=True)
threading.Event().wait()
