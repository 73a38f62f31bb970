"""The line protocol the tests speak with a peer program: "<kind> <hex payload>" a line."""
import asyncio
import binascii
import sys


def out(kind, text=""):
    sys.stdout.write(kind + " " + binascii.hexlify(text.encode()).decode() + "\n")
    sys.stdout.flush()


async def messages():
    """Yields (kind, text) from stdin until it closes or says "quit"."""
    loop = asyncio.get_event_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return
        kind, _, payload = line.decode().strip().partition(" ")
        if kind == "quit":
            return
        yield kind, binascii.unhexlify(payload).decode() if payload else ""
