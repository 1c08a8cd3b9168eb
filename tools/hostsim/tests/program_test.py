"""The hostsim program over TCP on 127.0.0.1, driven as a person would:
options from the command line, a client that sends packets, the echo with a
fault and in pieces, the printed lines, and the stop after --count packets.

usage: program_test.py HOSTSIM
"""
import socket
import struct
import subprocess
import sys

MAGIC = b"\xEF\x55\x42\xFE"
HEADER = struct.Struct("<4sIIIIIHHIIII12sII")


def header(command, value, total, piece, json_len, sub=0, mark=0, local=0, check=0):
    return HEADER.pack(MAGIC, 1, 0, local, mark, total, sub, command, value, json_len, 0, piece, bytes(12), 0, check)


def json_packet(command, value, text, local=0, check=0):
    data = text.encode()
    return header(command, value, len(data), len(data), len(data), local=local, check=check) + data


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def fail(why, output=""):
    print("program_test: " + why)
    print(output)
    sys.exit(1)


def main():
    hostsim = sys.argv[1]
    proc = subprocess.Popen(
        [hostsim, "--echo", "--split", "4", "--fault", "garbage", "--count", "2"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        first = proc.stdout.readline()
        if "listening on 127.0.0.1:" not in first:
            fail("no listening line", first)
        port = int(first.strip().rsplit(":", 1)[1])
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            sock.sendall(json_packet(0x21, 7, "0123456789", local=0x01020003))
            # The echo: the garbage, then the 10 bytes in pieces of 4, 4 and 2.
            garbage = read_exactly(sock, 11)
            if not garbage.endswith(b"\xEF\x55"):
                fail("garbage does not end in a broken magic: " + garbage.hex())
            marks = set()
            payload = b""
            for number, size in enumerate((4, 4, 2)):
                fields = HEADER.unpack(read_exactly(sock, HEADER.size))
                if fields[0] != MAGIC or fields[6] != number or fields[11] != size or fields[5] != 10:
                    fail("piece %d: %r" % (number, fields))
                if fields[3] != 0x01020003 or fields[7] != 0x21 or fields[8] != 7:
                    fail("echo changed the fields: %r" % (fields,))
                marks.add(fields[4])
                payload += read_exactly(sock, size)
            if payload != b"0123456789" or len(marks) != 1 or 0 in marks:
                fail("echo payload %r, group marks %r" % (payload, marks))
            # A refused header, then the second packet, which ends the program.
            sock.sendall(json_packet(1, 1, "lost", check=1) + json_packet(0x22, 8, '{"a":1}'))
            out, _ = proc.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        fail("hostsim did not stop after --count 2")
    if proc.returncode != 0:
        fail("exit status %d" % proc.returncode, out)
    expected = [
        "recv client 1: command 0x0021 value 7 id 0 local 0x01020003 json 10 binary 0 (1 piece): 0123456789",
        "refused from client 1: command 0x0001: header check 0x00000001 is not 0",
        'recv client 1: command 0x0022 value 8 id 0 local 0x00000000 json 7 binary 0 (1 piece): {"a":1}',
        "hostsim: stopped",
    ]
    for line in expected:
        if line not in out.splitlines():
            fail("missing line: " + line, out)
    print("program_test: passed")


if __name__ == "__main__":
    main()
