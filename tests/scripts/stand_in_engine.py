"""A stand-in for a local engine in the engine scripts' tests: answers like the real one, at once.

    stand_in_engine.py speech|llm|impostor --host 127.0.0.1 --port PORT

speech transcribes any upload as an empty text, llm lists one model, and both list a model at
/v1/models (what "scripts/engines" waits for); impostor answers every request with 501, as
"python3 -m http.server" answers a POST.
"""
import argparse
import json
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("kind", choices=("speech", "llm", "impostor"))
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()

    class Handler(BaseHTTPRequestHandler):
        def answer(self, status: int, body: dict) -> None:
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self) -> None:
            if args.kind != "impostor" and self.path == "/v1/models":
                self.answer(200, {"object": "list", "data": [{"id": f"stand-in-{args.kind}"}]})
            else:
                self.answer(404 if args.kind != "impostor" else 501, {"error": "no"})

        def do_POST(self) -> None:
            length = int(self.headers.get("Content-Length", "0"))
            self.rfile.read(length)
            if args.kind == "speech" and self.path == "/v1/audio/transcriptions":
                self.answer(200, {"text": ""})
            else:
                self.answer(404 if args.kind != "impostor" else 501, {"error": "no"})

        def log_message(self, *_: object) -> None:
            pass

    ThreadingHTTPServer((args.host, args.port), Handler).serve_forever()


if __name__ == "__main__":
    main()
