"""HTTPS listeners, routing, the request log and scripted faults shared by every listener."""
import json
import socket
import ssl
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Request bodies above this are refused: the service's callers never send more.
MAX_BODY = 16 << 20


class Faults:
    """Scripted answers: the next `times` requests to a path get them instead."""

    def __init__(self):
        self.lock = threading.Lock()
        self.by_path = {}

    def set(self, spec):
        path = spec.get("path")
        if not isinstance(path, str) or not path.startswith("/"):
            raise ValueError("fault needs a path beginning with /")
        with self.lock:
            if spec.get("clear"):
                self.by_path.pop(path, None)
                return
            times = spec.get("times", 1)
            if not isinstance(times, int) or times == 0:
                raise ValueError("times must be a non-zero integer (negative: every request)")
            self.by_path[path] = dict(spec, times=times)

    def take(self, path):
        with self.lock:
            f = self.by_path.get(path)
            if not f:
                return None
            if f["times"] > 0:
                f["times"] -= 1
                if f["times"] == 0:
                    del self.by_path[path]
            return f

    def clear(self):
        with self.lock:
            self.by_path.clear()


class RequestLog:
    def __init__(self):
        self.lock = threading.Lock()
        self.entries = []

    def add(self, entry):
        with self.lock:
            self.entries.append(entry)

    def all(self):
        with self.lock:
            return list(self.entries)

    def clear(self):
        with self.lock:
            self.entries.clear()


class Request:
    """One parsed request as the route handlers see it."""

    def __init__(self, handler, body):
        self.h = handler
        self.method = handler.command
        self.target = handler.path
        parsed = urllib.parse.urlsplit(handler.path)
        self.path = parsed.path
        self.query_text = parsed.query
        self.query = {k: v[0] for k, v in urllib.parse.parse_qs(parsed.query,
                                                                 keep_blank_values=True).items()}
        self.headers = handler.headers
        self.body = body
        self.local_port = handler.server.server_address[1]

    def json(self):
        """The body as a JSON object, or None."""
        try:
            v = json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return None
        return v if isinstance(v, dict) else None

    def form(self):
        try:
            text = self.body.decode("utf-8")
        except UnicodeDecodeError:
            return None
        return {k: v[0] for k, v in urllib.parse.parse_qs(text, keep_blank_values=True).items()}


class Response:
    def __init__(self, status=200, body=b"", content_type="application/json", headers=None):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode("utf-8")
        self.content_type = content_type
        self.headers = dict(headers or {})


def js(obj, status=200, headers=None):
    return Response(status, json.dumps(obj, separators=(",", ":")), "application/json", headers)


def err(status, text, headers=None):
    return js({"error": text}, status, headers)


def redirect(location):
    return Response(302, b"", "text/plain", {"Location": location})


class Service:
    """State shared by every listener: the routes of each, the log and the faults."""

    def __init__(self):
        self.faults = Faults()
        self.log = RequestLog()
        self.stopping = threading.Event()

    def serve(self, name, address, routes, tls_paths):
        host, port = address
        family = socket.AF_INET6 if ":" in host else socket.AF_INET

        class Server(ThreadingHTTPServer):
            address_family = family
            daemon_threads = True

        srv = Server((host, port), _handler_class(self, name, routes))
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(tls_paths["server.pem"], tls_paths["server.key"])
        ctx.set_alpn_protocols(["http/1.1"])
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        return srv


def _handler_class(service, listener, routes):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "nv-fakeservice"
        timeout = 60

        def log_message(self, *args):
            pass

        def setup(self):
            super().setup()
            try:
                self.connection.do_handshake()
            except (ssl.SSLError, OSError):
                self.close_connection = True
                self.rfile = self.wfile = None

        def handle(self):
            if self.rfile is None:
                return
            try:
                super().handle()
            except (ssl.SSLError, ConnectionError, TimeoutError):
                pass

        def _dispatch(self):
            length = self.headers.get("Content-Length")
            try:
                n = int(length) if length else 0
            except ValueError:
                n = -1
            if n < 0 or n > MAX_BODY:
                self._send(err(413 if n > 0 else 400, "bad Content-Length"))
                self.close_connection = True
                return
            body = self.rfile.read(n) if n else b""
            req = Request(self, body)
            self.entry = None
            if not req.path.startswith("/_control/"):
                self.entry = {"listener": listener, "method": req.method, "path": req.path,
                              "query": req.query_text, "headers": dict(req.headers.items()),
                              "body": body.decode("utf-8", "replace"), "time": time.time(),
                              "status": None}
                service.log.add(self.entry)
                fault = service.faults.take(req.path)
                if fault and self._fault(fault):
                    return
            route = routes.get((req.method, req.path)) or routes.get(("*", req.path))
            if route is None:
                known = any(p == req.path for _, p in routes)
                resp = err(405, "method not allowed") if known else err(404, "not found")
            else:
                try:
                    resp = route(req)
                except Exception as e:  # a handler bug must show in the test, not hang it
                    resp = err(500, f"internal error: {type(e).__name__}: {e}")
            self._send(resp)

        def _fault(self, f):
            """Plays a scripted fault; False when only a delay was asked for."""
            if f.get("delay_ms"):
                service.stopping.wait(f["delay_ms"] / 1000.0)
            if f.get("drop"):
                self.close_connection = True
                self.connection.close()
                return True
            if "status" not in f:
                return False
            body = f.get("body", "")
            body = (body if isinstance(body, str) else json.dumps(body)) * int(f.get("repeat", 1))
            self._send(Response(int(f["status"]), body, f.get("content_type", "application/json"),
                                f.get("headers")))
            return True

        def _send(self, resp):
            if self.entry is not None:
                self.entry["status"] = resp.status
            self.send_response(resp.status)
            self.send_header("Content-Type", resp.content_type)
            self.send_header("Content-Length", str(len(resp.body)))
            for k, v in resp.headers.items():
                self.send_header(k, v)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(resp.body)

        do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _dispatch

    return Handler
