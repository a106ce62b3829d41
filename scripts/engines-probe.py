"""Tells scripts/engines whether an engine answers on loopback, the way quorumLedger decides it.

    engines-probe.py speech BASE_URL [TIMEOUT]  a speech engine: a short silent WAV posted to its
                                                transcription route comes back 200 with JSON "text"
    engines-probe.py llm BASE_URL [TIMEOUT]     a language model: /v1/models lists a model
    engines-probe.py endpoints TEXT             the loopback base URLs in an endpoint list such as
                                                QL_SPEECH_ENDPOINTS ("127.0.0.1:8000, [::1]:8080")
    engines-probe.py free-port                  a free TCP port on 127.0.0.1

A probe prints one line ("engine", "nothing listening" or why it is not an engine) and exits 0 only
for an engine. Only the standard library, and never a proxy: these are local addresses.
"""
import io
import ipaddress
import json
import re
import socket
import sys
import urllib.error
import urllib.request
import uuid
import wave

OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))
# whisper.cpp's server answers at /inference unless told otherwise.
SPEECH_ROUTES = ("/v1/audio/transcriptions", "/inference")


def silent_wav(seconds: float = 0.5, rate: int = 16000) -> bytes:
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"\0\0" * int(seconds * rate))
    return out.getvalue()


def multipart(fields: dict, wav: bytes) -> tuple[bytes, str]:
    boundary = "ql-" + uuid.uuid4().hex
    parts = []
    for name, value in fields.items():
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n'
                     f"{value}\r\n".encode())
    file_header = (f'--{boundary}\r\nContent-Disposition: form-data; name="file"; '
                   f'filename="probe.wav"\r\nContent-Type: audio/wav\r\n\r\n')
    parts.append(file_header.encode() + wav + b"\r\n")
    parts.append(f"--{boundary}--\r\n".encode())
    return b"".join(parts), f"multipart/form-data; boundary={boundary}"


def fetch(request: urllib.request.Request, timeout: float) -> tuple[int, bytes]:
    """(status, body); status 0 when nothing listens. Raises TimeoutError on silence."""
    try:
        with OPENER.open(request, timeout=timeout) as response:
            return response.status, response.read(1 << 20)
    except urllib.error.HTTPError as e:
        return e.code, b""
    except urllib.error.URLError as e:
        if isinstance(e.reason, (socket.timeout, TimeoutError)):
            raise TimeoutError from e
        if isinstance(e.reason, ConnectionRefusedError):
            return 0, b""
        raise ConnectionError(str(e.reason)) from e
    except (socket.timeout, TimeoutError) as e:
        raise TimeoutError from e


def json_object(body: bytes):
    try:
        value = json.loads(body)
    except ValueError:
        return None
    return value if isinstance(value, dict) else None


def probe_speech(base: str, timeout: float) -> str | None:
    body, content_type = multipart({"model": "whisper-1", "response_format": "json"}, silent_wav())
    seen = []
    for route in SPEECH_ROUTES:
        request = urllib.request.Request(base + route, data=body, method="POST",
                                         headers={"Content-Type": content_type})
        status, answer = fetch(request, timeout)
        if status == 0:
            return "nothing listening"
        answer_json = json_object(answer)
        if status == 200 and answer_json is not None and isinstance(answer_json.get("text"), str):
            return None
        seen.append(f"{route} HTTP {status}" + ("" if status != 200 else " without a transcript"))
    return "not a speech engine (" + ", ".join(seen) + ")"


def probe_llm(base: str, timeout: float) -> str | None:
    status, answer = fetch(urllib.request.Request(base + "/v1/models"), timeout)
    if status == 0:
        return "nothing listening"
    listing = json_object(answer) if status == 200 else None
    models = listing.get("data") if listing else None
    if isinstance(models, list) and models:
        return None
    return f"not a language-model engine (/v1/models HTTP {status}" + (
        ", no model listed)" if status == 200 else ")")


def loopback_urls(text: str) -> list[str]:
    urls = []
    for item in re.split(r"[,\s]+", text.strip()):
        match = re.fullmatch(r"(\[[^\]]+\]|[^:\[\]]+):(\d{1,5})", item)
        if not match or not 0 < int(match.group(2)) < 65536:
            continue
        host = match.group(1)
        try:
            loopback = host == "localhost" or ipaddress.ip_address(host.strip("[]")).is_loopback
        except ValueError:
            loopback = False
        if loopback:
            urls.append(f"http://{host}:{match.group(2)}")
    return urls


def main(argv: list[str]) -> int:
    if len(argv) >= 2 and argv[0] in ("speech", "llm"):
        timeout = float(argv[2]) if len(argv) > 2 else 10.0
        try:
            why_not = (probe_speech if argv[0] == "speech" else probe_llm)(argv[1].rstrip("/"),
                                                                            timeout)
        except TimeoutError:
            why_not = f"no answer within {timeout:g} s"
        except (ConnectionError, OSError) as e:
            why_not = f"unreachable ({e})"
        print(why_not or "engine")
        return 0 if why_not is None else 1
    if len(argv) == 2 and argv[0] == "endpoints":
        print("\n".join(loopback_urls(argv[1])))
        return 0
    if argv == ["free-port"]:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            print(s.getsockname()[1])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
