"""A scripted FTP server for the cases a real server does not show: it
answers the client's commands from a small table, with one behaviour changed
per mode. Listens on 127.0.0.1 on a port the system picks, prints
"PORT <n>", serves connections one after another until standard input ends.

  ftp_script_server.py MODE

Modes:
  plain             an ordinary server (for comparison)
  pasv-no-paren     227 without parentheses around the numbers
  pasv-bad-numbers  227 with a number above 255
  pasv-other-host   227 names 10.9.8.7 (not the address the client reached)
  multiline-230     PASS is answered by a multi-line 230 whose inner lines
                    look like ends ("230x", " 230 ", "231 ")
  cut-greeting      the greeting's first line of a multi-line reply, then the
                    connection is closed
  cut-pass-reply    "230-" and half a line after PASS, then closed
  silent            accepts and says nothing
  size-mismatch     150 announces 100 bytes, 50 are sent, then 226
  data-silent       150, and the data connection stays open without data
  retr-550-late     RETR answered 550 only after the data connection came
  upload            STOR stores into memory; RETR of that name gives it back

RETR of "missing" is answered 550; any other name gets CONTENT.
"""
import socket
import sys
import threading
import os

CONTENT = b"scripted content\r\nwith a second line\n" * 3


def serve(conn, mode, stored):
    reader = conn.makefile("rb")

    def send(text):
        conn.sendall(text.encode() + b"\r\n")

    if mode == "silent":
        reader.read()  # until the client goes
        return
    if mode == "cut-greeting":
        conn.sendall(b"220-Welcome\r\n220-more to come\r\n")
        return
    send("220 scripted server")
    data_listener = None
    while True:
        line = reader.readline()
        if not line:
            return
        command = line.decode("latin-1").rstrip("\r\n")
        verb, _, arg = command.partition(" ")
        verb = verb.upper()
        if verb == "USER":
            send("331 password please")
        elif verb == "PASS":
            if mode == "cut-pass-reply":
                conn.sendall(b"230-Welcome\r\n230-half a li")
                return
            if mode == "multiline-230":
                conn.sendall(b"230-Welcome\r\n230x not the end\r\n 230 not the end\r\n"
                             b"231 not the end\r\n230-still not\r\n230 Logged in.\r\n")
            else:
                send("230 logged in")
        elif verb == "TYPE":
            send("200 type set to " + arg)
        elif verb == "PASV":
            data_listener = socket.socket()
            data_listener.bind(("127.0.0.1", 0))
            data_listener.listen(1)
            port = data_listener.getsockname()[1]
            host = "10,9,8,7" if mode == "pasv-other-host" else "127,0,0,1"
            numbers = "%s,%d,%d" % (host, port // 256, port % 256)
            if mode == "pasv-no-paren":
                send("227 Entering Passive Mode " + numbers)
            elif mode == "pasv-bad-numbers":
                send("227 Entering Passive Mode (127,0,0,256,%d,%d)" % (port // 256, port % 256))
            else:
                send("227 Entering Passive Mode (%s)." % numbers)
        elif verb in ("RETR", "STOR"):
            if arg == "missing" and mode != "retr-550-late":
                send("550 No such file.")
                continue
            data, _ = data_listener.accept()
            data_listener.close()
            if mode == "retr-550-late":
                data.close()
                send("550 No such file.")
                continue
            if verb == "STOR":
                send("150 ok, send it")
                received = b""
                while True:
                    chunk = data.recv(65536)
                    if not chunk:
                        break
                    received += chunk
                data.close()
                stored[arg] = received
                send("226 stored %d bytes" % len(received))
                continue
            body = stored.get(arg, CONTENT)
            if mode == "size-mismatch":
                send("150 Opening BINARY mode data connection for %s (100 bytes)." % arg)
                data.sendall(b"x" * 50)
            elif mode == "data-silent":
                send("150 Opening BINARY mode data connection for %s (%d bytes)." % (arg, len(body)))
                reader.readline()  # the client gives up and closes the connection
                data.close()
                return
            else:
                send("150 Opening BINARY mode data connection for %s (%d bytes)." % (arg, len(body)))
                data.sendall(body)
            data.close()
            send("226 Transfer complete.")
        elif verb == "QUIT":
            send("221 bye")
            return
        else:
            send("502 not implemented")


def main():
    mode = sys.argv[1]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("PORT %d" % listener.getsockname()[1], flush=True)

    def watch_stdin():
        while sys.stdin.buffer.read(4096):
            pass
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    stored = {}
    while True:
        conn, _ = listener.accept()
        try:
            serve(conn, mode, stored)
        except OSError:
            pass
        finally:
            conn.close()


if __name__ == "__main__":
    main()
