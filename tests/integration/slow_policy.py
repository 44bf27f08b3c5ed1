#!/usr/bin/env python3
"""A Postfix policy service that answers every request after a delay, standing in for a slow
end-of-data check of the re-injection smtpd.

  slow_policy.py PORT SECONDS   listen on 127.0.0.1:PORT; answer each request "action=DUNNO"
                                after SECONDS; one thread per connection, until killed
"""
import socket
import sys
import threading
import time


def serve(conn, delay):
    # Requests are attribute lines ended by an empty line; several may come on one connection.
    with conn, conn.makefile("rb") as reader:
        while True:
            line = reader.readline()
            if not line:
                return
            if line.strip():
                continue
            time.sleep(delay)
            conn.sendall(b"action=DUNNO\n\n")


def main(argv):
    port, delay = int(argv[0]), float(argv[1])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, delay), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
