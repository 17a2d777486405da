"""Small local HTTP servers that the tests point the program at."""
import http.server
import threading


class Recorder:
    """Counts and answers every request with a tiny page; never used by a passing bridge."""

    def __init__(self):
        self.paths = []
        recorder = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                recorder.paths.append(self.path)
                body = (b"<!doctype html><title>remote</title><script>"
                        b"try{window.webkit.messageHandlers.bridge.postMessage({cmd:'greet_you',"
                        b"args:{name:'remote-page'}})}catch(e){}</script>")
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
