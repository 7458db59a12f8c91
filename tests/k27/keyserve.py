"""The handler of a local HTTP server for the tests that have ovx fetch
keys over HTTP: it serves key documents and says nothing on the console."""

import http.server


class KeyDocuments(http.server.BaseHTTPRequestHandler):
    """Answers a GET with the key document that document() gives for the
    path, or with 404 when it gives None."""

    def document(self, path):
        raise NotImplementedError

    def do_GET(self):
        body = self.document(self.path)
        if body is None:
            self.send_response(404)
            self.end_headers()
            self.wfile.write(b"<html>not here</html>")
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/pgp-keys")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass
