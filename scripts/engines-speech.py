"""Starts faster-whisper-server on one local model for quorumLedger and the tests.

The server package serves the OpenAI audio transcription API; this launcher fixes what its command
line leaves open: CPU int8 inference on the machine's cores, the model loaded before the port opens
(so "ready" means ready), and a /v1/models listing that names the model for the diagnostics.
"""
import argparse
import os
import tempfile

import uvicorn


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--model", required=True, help="folder of a CTranslate2 Whisper model")
    parser.add_argument("--model-id", required=True, help="the name /v1/models reports")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    if args.host not in ("127.0.0.1", "::1", "localhost"):
        parser.error("the engine listens on loopback only")

    threads = max(1, len(os.sched_getaffinity(0)))
    config = tempfile.NamedTemporaryFile("w", suffix=".yaml", delete=False)
    config.write(
        "models:\n"
        "  - name: whisper-1\n"
        f"    path: {args.model!r}\n"
        "    model_options: {device: cpu, compute_type: int8, cpu_threads: %d}\n"
        "    transcribe_options: {beam_size: 5, condition_on_previous_text: false}\n" % threads
    )
    config.close()

    from faster_whisper_server import models
    from faster_whisper_server.api import app

    models.configure_models_from_config(config.name)
    os.environ["FWS_CONFIG_PATH"] = config.name
    models.get_model_for_request("whisper-1", "transcribe")

    @app.get("/v1/models")
    def list_models() -> dict:
        return {"object": "list", "data": [{"id": args.model_id, "object": "model", "owned_by": "local"}]}

    uvicorn.run(app, host=args.host, port=args.port, log_level="warning")


if __name__ == "__main__":
    main()
