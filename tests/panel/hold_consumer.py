#!/usr/bin/python3
"""A consumer that attaches to a subscription, grants credit, prints "ready" once the hello
frame arrived, acknowledges whatever it receives, and stays until it is killed."""
import asyncio
import json
import sys

import websockets


async def main(url):
    async with websockets.connect(url, open_timeout=20, close_timeout=2) as ws:
        json.loads(await asyncio.wait_for(ws.recv(), 20))
        await ws.send(json.dumps({"t": "credit", "n": 100}))
        print("ready", flush=True)
        while True:
            frame = await ws.recv()
            if isinstance(frame, bytes):
                continue
            msg = json.loads(frame)
            if msg.get("t") == "msg":
                await ws.send(json.dumps({"t": "ack", "seq": msg["seq"], "attempt": msg["attempt"]}))


asyncio.run(main(sys.argv[1]))
