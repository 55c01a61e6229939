#!/usr/bin/env python3
"""Carries connections across network namespaces through a Unix socket.

  dbrelay.py unix SOCKET HOST PORT   listen on SOCKET, connect to HOST:PORT
  dbrelay.py tcp HOST PORT SOCKET    listen on HOST:PORT, connect to SOCKET

Started once on each side, the pair lets a program inside a private network
reach the database server of the host's own. Prints "ready" once listening.
"""
import asyncio, sys


async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def main():
    mode = sys.argv[1]
    if mode == "unix":
        sock, host, port = sys.argv[2], sys.argv[3], int(sys.argv[4])
        connect = lambda: asyncio.open_connection(host, port)
    else:
        host, port, sock = sys.argv[2], int(sys.argv[3]), sys.argv[4]
        connect = lambda: asyncio.open_unix_connection(sock)

    async def serve(r, w):
        try:
            r2, w2 = await connect()
        except OSError:
            w.close()
            return
        await asyncio.gather(pipe(r, w2), pipe(r2, w))

    if mode == "unix":
        server = await asyncio.start_unix_server(serve, sock)
    else:
        server = await asyncio.start_server(serve, host, port)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
