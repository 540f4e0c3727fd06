#!/usr/bin/env python3
"""A TLS server standing in for the update site in the update check's tests.

usage: update_site.py CERT KEY TABLE

Listens on a loopback port the system chooses and prints it on one line. Each request is
answered by the entry of TABLE (JSON) named by the first label of its Host header:
{"status": int, "body": text, "location": text ("{port}" stands for the port), "delay":
seconds}; every field may be left out.
"""
import json
import socketserver
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    cert, key, table_path = sys.argv[1:4]
    with open(table_path, encoding="utf-8") as f:
        table = json.load(f)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            host = (self.headers.get("Host") or "").split(":")[0]
            case = table.get(host.split(".")[0], {"status": 404, "body": "no such case"})
            time.sleep(case.get("delay", 0))
            body = case.get("body", "").encode("utf-8")
            self.send_response(case.get("status", 200))
            if "location" in case:
                port = str(self.server.server_address[1])
                self.send_header("Location", case["location"].replace("{port}", port))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    class Server(ThreadingHTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
