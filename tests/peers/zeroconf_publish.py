#!/usr/bin/python3
"""Publishes mDNS services with python3-zeroconf until killed, for discovery and cast tests.

usage: zeroconf_publish.py ADDRESS SERVICE...

ADDRESS is the IPv4 address of the interface to answer on. Each SERVICE is a JSON object:
  name       full service name, e.g. "Kitchen._googlecast._tcp.local."
  type       service type, e.g. "_googlecast._tcp.local."
  port       service port
  server     the SRV target, e.g. "kitchen.local."
  addresses  the target's addresses (IPv4 and IPv6 text)
  txt        the TXT strings as hex of their raw bytes (so any bytes can be published)
  next_port  optional: the port the service moves to on SIGUSR1

Prints "ready" once every service is registered and "moved" after a SIGUSR1 was carried out.
"""

import asyncio
import json
import signal
import sys

from zeroconf import IPVersion, ServiceInfo
from zeroconf.asyncio import AsyncZeroconf


def txt_bytes(strings):
    raw = b"".join(bytes([len(s)]) + s for s in (bytes.fromhex(h) for h in strings))
    return raw or b"\x00"


def service_info(spec, port):
    return ServiceInfo(
        spec["type"],
        spec["name"],
        port=port,
        properties=txt_bytes(spec.get("txt", [])),
        server=spec["server"],
        parsed_addresses=spec["addresses"],
    )


async def main(address, specs):
    zeroconf = AsyncZeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    infos = [service_info(spec, spec["port"]) for spec in specs]
    tasks = await asyncio.gather(*(zeroconf.async_register_service(i) for i in infos))
    await asyncio.gather(*tasks)
    print("ready", flush=True)

    moves = asyncio.Queue()
    asyncio.get_running_loop().add_signal_handler(signal.SIGUSR1, moves.put_nowait, None)
    while True:
        await moves.get()
        for index, spec in enumerate(specs):
            if "next_port" in spec:
                infos[index] = service_info(spec, spec["next_port"])
                await (await zeroconf.async_update_service(infos[index]))
        print("moved", flush=True)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], [json.loads(a) for a in sys.argv[2:]]))
