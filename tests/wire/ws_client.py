#!/usr/bin/python3
"""A consumer on Python's websockets: reads the hello frame, grants credit, receives N
msg+body pairs and acknowledges each, then prints one JSON line per frame it saw."""
import asyncio
import json
import sys

import websockets


async def main(url, n):
    async with websockets.connect(url, open_timeout=20, close_timeout=2) as ws:
        hello = json.loads(await asyncio.wait_for(ws.recv(), 20))
        print(json.dumps({"hello": hello}))
        await ws.send(json.dumps({"t": "credit", "n": n}))
        for _ in range(n):
            frame = await asyncio.wait_for(ws.recv(), 20)
            body = await asyncio.wait_for(ws.recv(), 20)
            msg = json.loads(frame)
            print(json.dumps({"msg": msg, "body": body.decode() if isinstance(body, bytes) else None,
                              "binary": isinstance(body, bytes)}))
            await ws.send(json.dumps({"t": "ack", "seq": msg["seq"], "attempt": msg["attempt"]}))


asyncio.run(main(sys.argv[1], int(sys.argv[2])))
