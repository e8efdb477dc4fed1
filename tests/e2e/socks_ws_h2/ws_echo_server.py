#!/usr/bin/python3
"""A WebSocket echo server on python3-websockets, for the client's interoperability test.

Prints "port N" once listening. For each connection: first a text message with the request
path and the Sec-WebSocket-Version field, then a ping, then a message sent in three fragments,
then every message received is sent back as it came (binary stays binary).
"""
import asyncio
import sys

import websockets


async def handler(ws, path=None):
    path = path if path is not None else ws.path
    await ws.send(f"path={path} version={ws.request_headers.get('Sec-WebSocket-Version')}")
    await ws.ping(b"are-you-there")
    await ws.send([b"frag", b"ment", b"ed"])
    async for msg in ws:
        await ws.send(msg)


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, compression=None,
                                max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"port {port}", flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
