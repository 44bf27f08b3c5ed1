#!/usr/bin/env python3
"""An SMTP server whose greeting never ends, standing in for a broken or hostile re-injection
smtpd: it sends "220 " and then bytes without a line feed until the client closes.

  endless_smtpd.py PORT   listen on 127.0.0.1:PORT; print "listening" once it does, and for
                          each connection "closed after N bytes" once the client has closed it
                          (or "gave up after N bytes" at 1 GiB); one thread per connection,
                          until killed
"""
import socket
import sys
import threading

BLOCK = b"x" * 65536
GIVE_UP = 1 << 30  # the most sent to one client, so that a client without a bound ends too


def serve(conn):
    sent = 0
    with conn:
        try:
            conn.sendall(b"220 ")
            sent = 4
            while sent < GIVE_UP:
                conn.sendall(BLOCK)
                sent += len(BLOCK)
        except OSError:
            print(f"closed after {sent} bytes", flush=True)
            return
    print(f"gave up after {sent} bytes", flush=True)


def main(argv):
    port = int(argv[0])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    print("listening", flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
