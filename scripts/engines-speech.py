"""Starts faster-whisper-server on one local model for quorumLedger and the tests.

The server package serves the OpenAI audio transcription API; this launcher fixes what its command
line leaves open: CPU int8 inference on the machine's cores, the model loaded before the port opens
(so "ready" means ready), a /v1/models listing that names the model for the diagnostics, and word
times when a request asks for them (timestamp_granularities[]=word, as in the OpenAI API), which
the package's own endpoint does not give.
"""
import argparse
import os
import tempfile
import threading
from typing import List, Optional

import uvicorn


def serve_word_times(app) -> None:
    """Replaces the package's /v1/audio/transcriptions with one that also times words."""
    from fastapi import File, Form, HTTPException, UploadFile
    from faster_whisper_server.api import _merge_options, _select_transcriber

    path = "/v1/audio/transcriptions"
    # One transcription at a time, as the package's endpoint on the event loop did; other requests
    # (the model listing a client probes with) are answered meanwhile.
    one_at_a_time = threading.Lock()
    app.router.routes = [r for r in app.router.routes if getattr(r, "path", None) != path]

    @app.post(path)
    def transcriptions(
        file: UploadFile = File(...),
        model_name: str = Form("whisper-1"),
        language: Optional[str] = Form(None),
        prompt: Optional[str] = Form(None),
        response_format: str = Form("json"),
        temperature: Optional[float] = Form(None),
        granularities: Optional[List[str]] = Form(None, alias="timestamp_granularities[]"),
    ) -> dict:
        if response_format not in ("json", "verbose_json"):
            raise HTTPException(status_code=400, detail=f"Unsupported response_format: {response_format}")
        transcriber, base_options, batch_size = _select_transcriber(model_name, "transcribe")
        words = response_format == "verbose_json" and "word" in (granularities or [])
        options = _merge_options(
            base_options,
            {"task": "transcribe", "language": language, "initial_prompt": prompt,
             "temperature": temperature, "word_timestamps": words or None},
        )
        if batch_size > 1:
            options["batch_size"] = batch_size
        with one_at_a_time:
            segments, info = transcriber.transcribe(file.file, **options)
            segments = list(segments)
        text = "".join(s.text for s in segments)
        if response_format == "json":
            return {"text": text}

        def timed(segment) -> list:
            return [{"word": w.word, "start": w.start, "end": w.end, "probability": w.probability}
                    for w in (segment.words or [])]

        answer = {
            "task": "transcribe", "language": info.language, "duration": info.duration, "text": text,
            "segments": [
                {"id": i, "start": s.start, "end": s.end, "text": s.text, "tokens": s.tokens,
                 "temperature": s.temperature, "avg_logprob": s.avg_logprob,
                 "compression_ratio": s.compression_ratio, "no_speech_prob": s.no_speech_prob,
                 **({"words": timed(s)} if words else {})}
                for i, s in enumerate(segments)
            ],
        }
        if words:
            answer["words"] = [w for s in segments for w in timed(s)]
        return answer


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

    serve_word_times(app)

    models.configure_models_from_config(config.name)
    os.environ["FWS_CONFIG_PATH"] = config.name
    models.get_model_for_request("whisper-1", "transcribe")

    @app.get("/v1/models")
    def list_models() -> dict:
        return {"object": "list", "data": [{"id": args.model_id, "object": "model", "owned_by": "local"}]}

    uvicorn.run(app, host=args.host, port=args.port, log_level="warning")


if __name__ == "__main__":
    main()
