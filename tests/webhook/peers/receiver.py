#!/usr/bin/env python3
"""A webhook receiver for tests and the demo.

Listens on HOST:PORT (plain HTTP, or HTTPS with --cert and --key), appends
one JSON line per request to --log, prints "ready" once listening. The path
picks the answer: /status/N answers N, /redirect answers 302 to /status/200,
/hang never answers, /stream sends headers then an endless body,
/sleep/MS answers 200 after MS milliseconds; anything else answers 200.
"""
import argparse, json, ssl, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ap = argparse.ArgumentParser()
ap.add_argument("host")
ap.add_argument("port", type=int)
ap.add_argument("--log", required=True)
ap.add_argument("--cert")
ap.add_argument("--key")
args = ap.parse_args()
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def record(self, body):
        entry = {"method": self.command, "path": self.path, "version": self.request_version,
                 "headers": [[k, v] for k, v in self.headers.items()], "body": body.decode("utf-8", "replace")}
        with lock, open(args.log, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        self.record(body)
        path = self.path.split("?")[0]
        if path == "/hang":
            time.sleep(3600)
        if path == "/stream":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.end_headers()
            try:
                for _ in range(100000):
                    self.wfile.write(b"x" * 65536)
                    time.sleep(0.01)
            except OSError:
                pass
            return
        if path.startswith("/sleep/"):
            time.sleep(int(path.split("/")[2]) / 1000)
        code = 200
        if path.startswith("/status/"):
            code = int(path.split("/")[2])
        if path == "/redirect":
            code = 302
        self.send_response(code)
        if code == 302:
            self.send_header("Location", "/status/200")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    do_GET = answer
    do_POST = answer


ThreadingHTTPServer.daemon_threads = True
# A sender that stops reading once the headers are in resets the connection.
ThreadingHTTPServer.handle_error = lambda *a: None
srv = ThreadingHTTPServer((args.host, args.port), Handler)
if args.cert:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print("ready", flush=True)
srv.serve_forever()
