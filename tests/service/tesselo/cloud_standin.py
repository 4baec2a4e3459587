#!/usr/bin/env python3
"""An HTTPS stand-in of the Tesselo cloud API for the hub's tests.

Started once per test program. It makes a throw-away CA and a server certificate for
api-kestrino.localhost (and kestrino.localhost, localhost, 127.0.0.1) with `openssl` in the folder
given, serves the cloud API over TLS on 127.0.0.1 and a control API over plain HTTP on 127.0.0.1,
then prints one line "READY <api port> <control port>" and serves until killed or until its standard
input closes (the test program ended).

Control API (JSON bodies):
  POST /reset              forget state, faults and the request log
  POST /state              merge into the state: email, password, prefix, devices (list of key
                           objects), datasets (id -> name), models ("latest"/"primary" -> dataset
                           id -> {id, name}), model_data (model id -> base64), upload (connection
                           string), raw (path -> raw reply body text for GET)
  POST /faults             append scripted faults, used in order by the first matching request:
                           {method, path, status, body, headers, delay_ms, close, body_delay_ms,
                           truncate}; a Content-Length among the headers replaces the real one
  POST /expire-sessions    every session cookie handed out so far stops being accepted
  GET  /requests           the requests received: method, path, query, headers, body
Cloud API: login (isKestrino=true, JSON credentials, sets a session cookie with Max-Age and a
refresh cookie with Expires), refresh, logout, devices GET/POST/DELETE, devices/bulk,
accounts/image-upload-details, models/latest|primary?datasetId=, datasets/{id}, models/{id}/data.
"""

import base64
import email.utils
import json
import os
import secrets
import socket
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

LOCK = threading.Lock()
STATE = {}
FAULTS = []
REQUESTS = []
SESSIONS = set()
REFRESH = set()


def reset():
    STATE.clear()
    STATE.update({"email": "user@example.com", "password": "secret-pass", "prefix": "", "devices": [],
                  "datasets": {}, "models": {"latest": {}, "primary": {}}, "model_data": {}, "upload": "",
                  "raw": {}})
    FAULTS.clear()
    REQUESTS.clear()
    SESSIONS.clear()
    REFRESH.clear()


def make_certs(folder):
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Kestrino Test CA")
    run("req", "-new", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=api-kestrino.localhost",
        "-addext", "subjectAltName=DNS:api-kestrino.localhost,DNS:kestrino.localhost,DNS:localhost,IP:127.0.0.1")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-copy_extensions", "copy")


def cookie_expires(seconds):
    return email.utils.formatdate(time.time() + seconds, usegmt=True)


class Api(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        # The TLS handshake runs on the connection's own thread, so that a burst of new connections
        # is not served one handshake after another.
        self.request.do_handshake()
        super().setup()

    def reply(self, status, body=b"", headers=()):
        if isinstance(body, str):
            body = body.encode()
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        # A scripted Content-Length announces a body other than the one sent.
        if not any(name.lower() == "content-length" for name, _ in headers):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        url = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with LOCK:
            REQUESTS.append({"method": self.command, "path": url.path, "query": url.query,
                             "headers": {k.lower(): v for k, v in self.headers.items()},
                             "body": body.decode(errors="replace")})
            fault = None
            for i, f in enumerate(FAULTS):
                if f.get("method", self.command) == self.command and f["path"] == url.path:
                    fault = FAULTS.pop(i)
                    break
            prefix = STATE["prefix"]
        if fault:
            if fault.get("delay_ms"):
                time.sleep(fault["delay_ms"] / 1000)
            if fault.get("close"):
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if "status" in fault:
                self.reply(fault["status"], fault.get("body", ""), [tuple(h) for h in fault.get("headers", [])])
                return
            # Otherwise the fault only shapes how the real answer is sent.
        if not url.path.startswith(prefix + "/"):
            self.reply(404)
            return
        status, payload, headers = self.route(url.path[len(prefix):], parse_qs(url.query), body)
        if fault and (fault.get("body_delay_ms") or fault.get("truncate")):
            data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
            self.send_response(status)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            half = len(data) // 2
            self.wfile.write(data[:half])
            self.wfile.flush()
            if fault.get("truncate"):
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            time.sleep(fault["body_delay_ms"] / 1000)
            try:
                self.wfile.write(data[half:])
            except OSError:
                pass
            return
        self.reply(status, payload, headers)

    def cookies(self):
        jar = {}
        for part in (self.headers.get("Cookie") or "").split(";"):
            if "=" in part:
                k, v = part.strip().split("=", 1)
                jar[k] = v
        return jar

    def route(self, path, query, body):
        method = self.command
        if path == "/auth/login" and method == "POST":
            try:
                creds = json.loads(body)
            except ValueError:
                return 400, b"", []
            if query.get("isKestrino") != ["true"]:
                return 400, b"", []
            with LOCK:
                ok = creds.get("email") == STATE["email"] and creds.get("password") == STATE["password"]
                if not ok:
                    return 400, b"", []
                session, refresh = secrets.token_hex(8), secrets.token_hex(8)
                SESSIONS.add(session)
                REFRESH.add(refresh)
            return 200, b"", [("Set-Cookie", f"session={session}; Max-Age=3600; Path=/; Secure; HttpOnly"),
                              ("Set-Cookie", f"refresh={refresh}; Expires={cookie_expires(7200)}; Path=/; Secure")]
        if path == "/auth/refresh" and method == "POST":
            with LOCK:
                if self.cookies().get("refresh") not in REFRESH:
                    return 401, b"", []
                session = secrets.token_hex(8)
                SESSIONS.add(session)
            return 200, b"", [("Set-Cookie", f"session={session}; Max-Age=3600; Path=/; Secure; HttpOnly")]
        with LOCK:
            if self.cookies().get("session") not in SESSIONS:
                return 401, b"", []
            if path == "/auth/logout" and method == "DELETE":
                SESSIONS.discard(self.cookies().get("session"))
                REFRESH.discard(self.cookies().get("refresh"))
                return 200, b"", [("Set-Cookie", "session=; Max-Age=0; Path=/"),
                                  ("Set-Cookie", "refresh=; Max-Age=0; Path=/")]
            if method == "GET" and path in STATE["raw"]:
                return 200, STATE["raw"][path].encode(), []
            if path == "/accounts/image-upload-details" and method == "GET":
                return 200, {"kestrinoConnectionString": STATE["upload"]}, []
            if path == "/devices" and method == "GET":
                return 200, {"items": STATE["devices"], "total": len(STATE["devices"])}, []
            if path == "/devices" and method == "POST":
                STATE["devices"].append(json.loads(body))
                return 201, b"", []
            if path == "/devices/bulk" and method == "POST":
                STATE["devices"].extend(json.loads(body))
                return 201, b"", []
            if path == "/devices" and method == "DELETE":
                key = {"articleNumber": query.get("articleNumber", [""])[0],
                       "serialNumber": query.get("serialNumber", [""])[0]}
                if key not in STATE["devices"]:
                    return 404, b"", []
                STATE["devices"].remove(key)
                return 204, b"", []
            if path in ("/models/latest", "/models/primary") and method == "GET":
                variant = path.rsplit("/", 1)[1]
                model = STATE["models"][variant].get(query.get("datasetId", [""])[0])
                return (200, model, []) if model else (404, b"", [])
            if path.startswith("/datasets/") and method == "GET":
                name = STATE["datasets"].get(path[len("/datasets/"):])
                return (200, {"name": name}, []) if name is not None else (404, b"", [])
            if path.startswith("/models/") and path.endswith("/data") and method == "GET":
                data = STATE["model_data"].get(path[len("/models/"):-len("/data")])
                return (200, base64.b64decode(data), []) if data is not None else (404, b"", [])
        return 404, b"", []

    do_GET = do_POST = do_DELETE = do_PUT = handle_any


class Control(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, value):
        data = json.dumps(value).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with LOCK:
            self.answer(list(REQUESTS))

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        value = json.loads(self.rfile.read(length) or b"null")
        with LOCK:
            if self.path == "/reset":
                reset()
            elif self.path == "/state":
                for key, item in value.items():
                    if isinstance(item, dict) and isinstance(STATE.get(key), dict):
                        for k, v in item.items():
                            if isinstance(v, dict) and isinstance(STATE[key].get(k), dict):
                                STATE[key][k].update(v)
                            else:
                                STATE[key][k] = v
                    else:
                        STATE[key] = item
            elif self.path == "/faults":
                FAULTS.extend(value)
            elif self.path == "/expire-sessions":
                SESSIONS.clear()
        self.answer(True)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128  # a burst of requests from many threads at once

    def handle_error(self, request, client_address):
        pass  # a client that gave up (a cancelled or timed-out request) is no error of ours


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    make_certs(folder)
    reset()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    api = Server(("127.0.0.1", 0), Api)
    api.socket = context.wrap_socket(api.socket, server_side=True, do_handshake_on_connect=False)
    control = ThreadingHTTPServer(("127.0.0.1", 0), Control)
    control.daemon_threads = True
    threading.Thread(target=control.serve_forever, daemon=True).start()
    # The test program holds our standard input open; when it ends, even by a crash, so do we.
    threading.Thread(target=lambda: (sys.stdin.buffer.read(), os._exit(0)), daemon=True).start()
    print(f"READY {api.server_address[1]} {control.server_address[1]}", flush=True)
    api.serve_forever()


if __name__ == "__main__":
    main()
