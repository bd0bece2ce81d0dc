#!/usr/bin/python3
"""Byte forwarder for benchmarks over the namespace link of bench/link50ms.sh.

    link_forward.py LISTEN=CONNECT [LISTEN=CONNECT...]

Each side is tcp:HOST:PORT or unix:PATH. Every connection accepted on LISTEN is carried to a new
connection to CONNECT, both ways, until either side ends. Unix sockets live in the file system,
so they join processes in different network namespaces: the benchmark's loopback reaches the
client namespace through one, the server namespace reaches the lab's loopback through another.
Ends when its standard input closes.
"""

import asyncio
import os
import sys

CHUNK = 1 << 20


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(CHUNK)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    try:
        writer.close()
    except Exception:
        pass


async def open_side(spec):
    kind, _, rest = spec.partition(":")
    if kind == "unix":
        return await asyncio.open_unix_connection(rest, limit=CHUNK)
    host, _, port = rest.rpartition(":")
    return await asyncio.open_connection(host, int(port), limit=CHUNK)


async def serve(listen, connect):
    async def handle(r, w):
        try:
            r2, w2 = await open_side(connect)
        except OSError:
            w.close()
            return
        await asyncio.gather(pipe(r, w2), pipe(r2, w))

    kind, _, rest = listen.partition(":")
    if kind == "unix":
        if os.path.exists(rest):
            os.unlink(rest)
        return await asyncio.start_unix_server(handle, rest, limit=CHUNK)
    host, _, port = rest.rpartition(":")
    return await asyncio.start_server(handle, host, int(port), limit=CHUNK)


async def main(pairs):
    loop = asyncio.get_running_loop()
    for p in pairs:
        listen, _, connect = p.partition("=")
        await serve(listen, connect)
    print("ready", flush=True)
    await loop.run_in_executor(None, sys.stdin.read)
    os._exit(0)  # connections still open end with the process, without teardown noise


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1:]))
