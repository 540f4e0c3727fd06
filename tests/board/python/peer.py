"""A board-sync peer written against an independent WebSocket implementation: joins a room,
checks the host's opening, sends an update and presence, and prints what it received as
lines "<kind> <hex>" for the test that started it."""
import asyncio
import sys

import websockets


async def main(url, update_hex):
    async with websockets.connect(url, compression=None, ping_interval=None, open_timeout=60) as ws:
        first = await asyncio.wait_for(ws.recv(), 60)
        print("opening", first.hex(), flush=True)
        await ws.send(bytes([0, 0, 1, 0]))  # sync step 1 from an empty document
        step2 = await asyncio.wait_for(ws.recv(), 60)
        print("step2", step2.hex(), flush=True)
        update = bytes.fromhex(update_hex)
        await ws.send(bytes([0, 2, len(update)]) + update)
        echo = await asyncio.wait_for(ws.recv(), 60)
        print("echo", echo.hex(), flush=True)
        pong_waiter = await ws.ping()
        await asyncio.wait_for(pong_waiter, 60)
        print("pong", flush=True)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2]))
