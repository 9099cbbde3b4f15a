#!/usr/bin/python3
"""A consumer on Python's websockets that closes normally while deliveries flow: it grants
credit, reads N msg+body pairs without settling them, then closes and waits for the server's
close frame. Prints one JSON line: the seqs it read, whether the server's close frame came
back (within the close timeout) and the close code."""
import asyncio
import json
import sys

import websockets


async def main(url, credit, n, close_timeout):
    async with websockets.connect(url, open_timeout=20, close_timeout=close_timeout,
                                  max_size=2**20) as ws:
        hello = json.loads(await asyncio.wait_for(ws.recv(), 20))
        assert hello["t"] == "hello", hello
        await ws.send(json.dumps({"t": "credit", "n": credit}))
        seqs = []
        for _ in range(n):
            frame = json.loads(await asyncio.wait_for(ws.recv(), 20))
            await asyncio.wait_for(ws.recv(), 20)
            seqs.append(frame["seq"])
        await ws.close()
        print(json.dumps({"seqs": seqs, "close_rcvd": ws.close_rcvd is not None,
                          "close_code": ws.close_code}))


asyncio.run(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])))
