#!/usr/bin/python3
# A stand-in for the frp client, packed into the test archive as "frpc".
#
#   frpc -c <config>
#
# Reads and parses the configuration with Python's TOML reader (a syntax
# error ends it with status 1, as the real client does), writes what it
# parsed to "fakefrpc.parsed.json" and its environment to "fakefrpc.env.json"
# in its working directory, appends its pid to "fakefrpc.starts", prints one
# line per proxy, and then obeys "fakefrpc.mode" in the working directory:
# "exit N" ends with status N, anything else (or no file) stays up until
# killed. With "forward" in the mode it also accepts TCP on each proxy's
# remotePort (on 127.0.0.1) and relays to localIP:localPort.
import json
import os
import socket
import sys
import threading
import time
import tomllib


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def forward(listener, target):
    while True:
        conn, _ = listener.accept()
        up = socket.create_connection(target)
        threading.Thread(target=pipe, args=(conn, up), daemon=True).start()
        threading.Thread(target=pipe, args=(up, conn), daemon=True).start()


def main():
    if len(sys.argv) != 3 or sys.argv[1] != "-c":
        print("usage: frpc -c <config>", file=sys.stderr)
        return 2
    try:
        with open(sys.argv[2], "rb") as f:
            cfg = tomllib.load(f)
    except (OSError, tomllib.TOMLDecodeError) as e:
        print(f"fakefrpc: load config: {e}", flush=True)
        return 1
    with open("fakefrpc.parsed.json", "w") as f:
        json.dump(cfg, f)
    with open("fakefrpc.env.json", "w") as f:
        json.dump(dict(os.environ), f)
    with open("fakefrpc.starts", "a") as f:
        f.write(f"{os.getpid()}\n")
    print(f"fakefrpc: login to {cfg['serverAddr']}:{cfg['serverPort']}\r")
    for p in cfg.get("proxies", []):
        print(f"fakefrpc: proxy {p['name']} {p['type']} "
              f"{p['localIP']}:{p['localPort']} -> {p['remotePort']}")
    print("", flush=True)
    try:
        with open("fakefrpc.mode") as f:
            mode = f.read().split()
    except OSError:
        mode = []
    if len(mode) == 2 and mode[0] == "exit":
        return int(mode[1])
    if "forward" in mode:
        for p in cfg.get("proxies", []):
            listener = socket.create_server(("127.0.0.1", p["remotePort"]))
            threading.Thread(target=forward, args=(listener, (p["localIP"], p["localPort"])),
                             daemon=True).start()
        print("fakefrpc: forwarding", flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    sys.exit(main())
