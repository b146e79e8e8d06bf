#!/usr/bin/env python3
"""Modbus devices behind a transparent serial server, made with pymodbus: RTU frames over a
TCP connection. Used by the integration tests as a peer the gateway's own code never shaped.

usage: pymodbus_rtu_device.py PORT UNIT...

Listens on 127.0.0.1:PORT and answers for each UNIT: holding register i holds 1000*UNIT+i,
input register i 1000*UNIT+500+i, coil i is on when i%3==0; 300 of each. Prints
"listening on 127.0.0.1:PORT" once connections are taken.
"""
import asyncio
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext

try:  # 3.10 and later
    from pymodbus.datastore import ModbusDeviceContext as UnitContext
except ImportError:
    from pymodbus.datastore import ModbusSlaveContext as UnitContext
try:  # 3.7 and later
    from pymodbus import FramerType

    RTU_FRAMER = FramerType.RTU
except ImportError:
    from pymodbus.transaction import ModbusRtuFramer as RTU_FRAMER
try:
    from pymodbus.server import ModbusTcpServer
except ImportError:  # 3.0
    from pymodbus.server.async_io import ModbusTcpServer

REGISTERS = 300


def unit_context(unit):
    def block(values):
        return ModbusSequentialDataBlock(0, values)

    tables = {
        "di": block([i % 2 == 0 for i in range(REGISTERS)]),
        "co": block([i % 3 == 0 for i in range(REGISTERS)]),
        "hr": block([(1000 * unit + i) & 0xFFFF for i in range(REGISTERS)]),
        "ir": block([(1000 * unit + 500 + i) & 0xFFFF for i in range(REGISTERS)]),
    }
    try:
        # addresses as on the wire: register 0 is the block's first
        return UnitContext(zero_mode=True, **tables)
    except TypeError:  # releases where addresses are always as on the wire
        return UnitContext(**tables)


def server_context(units):
    contexts = {unit: unit_context(unit) for unit in units}
    try:
        return ModbusServerContext(slaves=contexts, single=False)
    except TypeError:
        return ModbusServerContext(devices=contexts, single=False)


async def main(port, units):
    server = ModbusTcpServer(server_context(units), framer=RTU_FRAMER, address=("127.0.0.1", port))
    serving = asyncio.ensure_future(server.serve_forever())
    # ready once a connection is taken; the releases differ in how they say so themselves
    for _ in range(100):
        try:
            _, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.close()
            break
        except OSError:
            await asyncio.sleep(0.05)
    else:
        sys.exit("the server did not start")
    print(f"listening on 127.0.0.1:{port}", flush=True)
    await serving


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    asyncio.run(main(int(sys.argv[1]), [int(u) for u in sys.argv[2:]]))
