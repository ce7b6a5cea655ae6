#!/usr/bin/python3
"""A loopback HTTPS release server for the update tests.

Serves the files of --root. --routes names a JSON file, read again on every request, that can
change how a path is answered:
  {"/path": {"status": 404}}                              a bare status
  {"/path": {"redirect": "http://...", "status": 302}}    a redirect
  {"/path": {"file": "name", "length": "none"}}           the body without Content-Length
  {"/path": {"file": "name", "length": "truncate"}}       announces the size, sends half, closes
  {"/path": {"file": "name", "announce": 12345}}          announces this size, sends nothing
  {"/path": {"encoding": "gzip"}}                         adds this Content-Encoding header
  {"/path": {"stall": 5}}                                 sends the head, then waits 5 s
  {"/path": {"drip": [1, 0.5]}}                           sends the body 1 byte every 0.5 s
  {"/path": {"drip": [1024, 0.1], "stalls": [8, 1.5]}}    ... and waits 1.5 s after every 8 pieces
  {"handshake_delay": 2}                                  waits 2 s before each TLS handshake
Every request's path is appended to --log, so the tests can count them. The chosen port is
written to --port-file once the server listens.
"""
import argparse
import http.server
import json
import os
import ssl
import sys
import time

PIECE = 16 * 1024


def read_routes(config):
    try:
        with open(config.routes, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Server(http.server.ThreadingHTTPServer):
    """Each connection's TLS handshake runs on its own thread, after the configured delay."""
    daemon_threads = True

    def finish_request(self, request, client_address):
        time.sleep(read_routes(self.config).get("handshake_delay", 0))
        try:
            secured = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return  # the client refused the certificate or went away
        with secured:
            self.RequestHandlerClass(secured, client_address, self)


class Handler(http.server.BaseHTTPRequestHandler):
    # HTTP/1.0: every answer ends with the connection, so a body without a length is well formed.
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        config = self.server.config
        with open(config.log, "a", encoding="utf-8") as log:
            log.write(self.path + "\n")
        route = read_routes(config).get(self.path, {})
        if "redirect" in route:
            self.send_response(route.get("status", 302))
            self.send_header("Location", route["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "status" in route:
            self.send_response(route["status"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        name = route.get("file", self.path.lstrip("/"))
        path = os.path.join(config.root, name)
        if not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if "encoding" in route:
            self.send_header("Content-Encoding", route["encoding"])
        length = route.get("length", "exact")
        if "announce" in route:
            self.send_header("Content-Length", str(route["announce"]))
            self.end_headers()
            return
        if length != "none":
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if "stall" in route:
            self.wfile.flush()
            time.sleep(route["stall"])
            return
        if length == "truncate":
            body = body[: len(body) // 2]
        piece, pause = route.get("drip", [PIECE, 0])
        every, stall = route.get("stalls", [0, 0])
        try:
            for count, start in enumerate(range(0, len(body), piece), 1):
                self.wfile.write(body[start:start + piece])
                self.wfile.flush()
                time.sleep(pause)
                if every and count % every == 0:
                    time.sleep(stall)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass  # the client gave up


def main():
    parser = argparse.ArgumentParser()
    for option in ("--cert", "--key", "--root", "--routes", "--log", "--port-file"):
        parser.add_argument(option, required=True)
    config = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.config = config
    server.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.context.load_cert_chain(config.cert, config.key)
    with open(config.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(config.port_file + ".tmp", config.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)


if __name__ == "__main__":
    main()
