#!/usr/bin/python3
"""A TCP proxy on 127.0.0.1 that emulates a wide-area link in front of a local server (the rsync
daemon of bench/wan/run.sh): every byte, in each direction, is passed on half a round trip after
it arrived, in order, without a limit on the rate. A new connection reaches the server half a round
trip after the client made it.

The first line on stdout is the port number. The proxy runs until it is killed.
"""

import argparse
import asyncio
import collections
import sys
import time


def parse_args():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--port", type=int, default=0, help="port to listen on (0: a free one)")
    p.add_argument("--target-port", type=int, required=True, help="the server's port on 127.0.0.1")
    p.add_argument("--rtt-ms", type=float, required=True, help="the emulated round trip")
    return p.parse_args()


class Direction:
    """One direction of a connection: what was read, each piece with the time it may leave."""

    def __init__(self, delay):
        self.delay = delay
        self.pieces = collections.deque()  # (time, bytes or None for the end)
        self.arrived = asyncio.Event()

    def put(self, data):
        self.pieces.append((time.monotonic() + self.delay, data))
        self.arrived.set()

    async def pump_in(self, reader):
        try:
            while data := await reader.read(65536):
                self.put(data)
        except OSError:
            pass
        self.put(None)

    async def pump_out(self, writer):
        """Writes each piece when it is due; at the end, half-closes the writer."""
        try:
            while True:
                while not self.pieces:
                    self.arrived.clear()
                    await self.arrived.wait()
                due, data = self.pieces.popleft()
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                if data is None:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                writer.write(data)
                await writer.drain()
        except OSError:
            pass


async def serve(args):
    half = args.rtt_ms / 2000.0

    async def handle(client_reader, client_writer):
        upward = Direction(half)
        downward = Direction(half)
        reading_client = asyncio.create_task(upward.pump_in(client_reader))
        await asyncio.sleep(half)  # the connection's first packet travelling to the server
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1",
                                                                          args.target_port)
        except OSError:
            reading_client.cancel()
            client_writer.close()
            return
        await asyncio.gather(upward.pump_out(server_writer),
                             downward.pump_in(server_reader),
                             downward.pump_out(client_writer),
                             reading_client)
        for w in (server_writer, client_writer):
            w.close()

    server = await asyncio.start_server(handle, "127.0.0.1", args.port)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


def main():
    try:
        asyncio.run(serve(parse_args()))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
