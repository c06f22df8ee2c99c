#!/usr/bin/env python3
"""A small stand-in model server for demos and screenshots.

Speaks just enough of the Ollama HTTP API for Tavrin: GET /api/tags lists a few
models, POST /api/chat streams a canned reply as newline-delimited JSON, piece by
piece, ending with a "done" line. Standard library only.

    tools/demo_ollama.py [--host 127.0.0.1] [--port 11434] [--delay 0.04]
    tools/demo_ollama.py --seed-sessions DIR   # write sample session files and exit
"""

import argparse
import json
import os
import re
import sys
import threading
import time
import uuid
from datetime import datetime, timedelta, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MODELS = [
    ("llama3.2:latest", "llama", "3.2B", "Q4_K_M", 2019393189),
    ("mistral:7b", "llama", "7.2B", "Q4_0", 4113301824),
    ("qwen2.5:3b", "qwen2", "3.1B", "Q4_K_M", 1929912432),
]

DEMO_TOPIC = "Should a small team write its own JSON parser or use a well-known library?"

# Replies per model, used in turn; they read as one discussion of DEMO_TOPIC.
REPLIES = {
    "llama3.2:latest": [
        "Use a library. Parsing JSON looks simple, but the edge cases are where the time goes: "
        "escapes, surrogate pairs, huge numbers, deep nesting. A mature library has already paid "
        "for those bugs, and a small team should spend its hours on the product instead.",
        "Agreed on the split. I would add one rule: whichever path we take, we keep a fuzz target "
        "on the boundary where untrusted text comes in. That protects us either way.",
    ],
    "mistral:7b": [
        "I mostly agree, with one exception. If the output format is fixed to the byte, a small "
        "hand-written writer can be simpler than bending a library's formatter. Reading is the hard "
        "part; writing a known shape is not.",
        "Then we have consensus: read with a proven library, write our fixed shapes with a small, "
        "well-tested writer, and fuzz the reader's entry point.",
    ],
    "qwen2.5:3b": [
        "Both points are fair. The deciding factor is risk: a parser faces untrusted input, so it "
        "needs fuzzing and a security track record. A writer only sees our own data. So: library "
        "for reading, our own code for writing if the format demands it.",
        "Yes. I agree with both of you, and I think the plan is complete.",
    ],
}

FALLBACK = [
    "That is a good question. Let me take the other side for a moment and test the argument.",
    "I see merit in both positions, and I think we are closer to agreement than it looks.",
]

_counters = {}
_counters_lock = threading.Lock()


def next_reply(model):
    replies = REPLIES.get(model, FALLBACK)
    with _counters_lock:
        n = _counters.get(model, 0)
        _counters[model] = n + 1
    return replies[n % len(replies)]


def now_text():
    return datetime.now(timezone.utc).isoformat().replace("+00:00", "Z")


def tags_body():
    modified = "2025-01-14T09:30:00.000000Z"
    models = []
    for name, family, size, quant, nbytes in MODELS:
        models.append({
            "name": name,
            "model": name,
            "modified_at": modified,
            "size": nbytes,
            "digest": uuid.uuid5(uuid.NAMESPACE_URL, name).hex * 2,
            "details": {
                "parent_model": "",
                "format": "gguf",
                "family": family,
                "families": [family],
                "parameter_size": size,
                "quantization_level": quant,
            },
        })
    return {"models": models}


def pieces(text):
    """Word-sized pieces that keep their spacing, as a model streams them."""
    return re.findall(r"\S+\s*|\s+", text)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "demo-ollama/1"
    delay = 0.04
    quiet = False

    def log_message(self, fmt, *args):
        if not self.quiet:
            sys.stderr.write("demo_ollama: " + (fmt % args) + "\n")

    def _send_json(self, status, obj):
        body = json.dumps(obj).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/api/tags":
            self._send_json(200, tags_body())
        elif self.path in ("/", ""):
            body = b"Ollama is running"
            self.send_response(200)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        else:
            self._send_json(404, {"error": "not found"})

    def do_POST(self):
        if self.path != "/api/chat":
            self._send_json(404, {"error": "not found"})
            return
        length = int(self.headers.get("Content-Length") or 0)
        try:
            request = json.loads(self.rfile.read(length).decode("utf-8") or "{}")
        except (UnicodeDecodeError, json.JSONDecodeError):
            self._send_json(400, {"error": "invalid JSON"})
            return
        model = str(request.get("model") or "")
        if model not in {m[0] for m in MODELS}:
            self._send_json(404, {"error": f"model '{model}' not found"})
            return

        self.send_response(200)
        self.send_header("Content-Type", "application/x-ndjson")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            for piece in pieces(next_reply(model)):
                self._chunk({"model": model, "created_at": now_text(),
                             "message": {"role": "assistant", "content": piece}, "done": False})
                time.sleep(self.delay)
            self._chunk({"model": model, "created_at": now_text(),
                         "message": {"role": "assistant", "content": ""}, "done": True,
                         "done_reason": "stop", "total_duration": 1200000000, "eval_count": 64})
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            # The client stopped reading (a stop request): nothing more to send.
            self.close_connection = True

    def _chunk(self, obj):
        line = (json.dumps(obj) + "\n").encode("utf-8")
        self.wfile.write(b"%x\r\n%s\r\n" % (len(line), line))
        self.wfile.flush()


def seed_sessions(folder):
    """Writes a few finished sessions in the session file form, so the sidebar has content."""
    os.makedirs(folder, exist_ok=True)
    base = datetime(2025, 1, 14, 9, 0, tzinfo=timezone.utc)

    def stamp(minutes):
        return (base + timedelta(minutes=minutes)).isoformat()

    order = ["llama3.2:latest", "mistral:7b", "qwen2.5:3b"]
    messages = [{"role": "user", "model": None, "content": DEMO_TOPIC, "timestamp": stamp(0)}]
    turn = 1
    for rnd in range(2):
        for name in order:
            messages.append({"role": "assistant", "model": name,
                             "content": REPLIES[name][rnd], "timestamp": stamp(turn)})
            turn += 1
    messages.append({
        "role": "report", "model": "Tavrin", "timestamp": stamp(turn),
        "content": "Consensus reached (confidence 0.81).\n"
                   "Summary: read JSON with a proven library, write the fixed output shapes with a "
                   "small tested writer, and fuzz the reading entry point.\n"
                   "Remaining disagreement: none of substance.",
    })
    sessions = [
        # Newest first in the sidebar: the finished discussion is on top.
        ("JSON parser: build or buy?", DEMO_TOPIC, messages, "consensus", 30),
        ("Tabs or spaces, finally", "Tabs or spaces?", messages[:1], "", 120),
        ("Naming the release", "Suggest a name for the next release.", messages[:1], "", 300),
    ]
    for title, topic, msgs, reason, age in sessions:
        sid = str(uuid.uuid5(uuid.NAMESPACE_URL, "tavrin-demo/" + title))
        msgs = [dict(m) for m in msgs]
        msgs[0]["content"] = topic
        doc = {
            "format": "tavrin-session",
            "format_version": 1,
            "application_version": "0.1.9",
            "session": {
                "id": sid,
                "title": title,
                "created": stamp(-age),
                "modified": stamp(-age + len(msgs)),
                "topic": topic,
                "models": order,
                "conversation_mode": "Discussion",
                "max_turns": 20,
                "unlimited": False,
                "end_on_consensus": True,
                "completion_reason": reason,
                "next_model_index": (len(msgs) - 1) % len(order),
                "messages": msgs,
            },
        }
        with open(os.path.join(folder, sid + ".json"), "w", encoding="utf-8", newline="\n") as f:
            json.dump(doc, f, indent=2, ensure_ascii=False)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=11434)
    parser.add_argument("--delay", type=float, default=0.04, help="seconds between streamed pieces")
    parser.add_argument("--quiet", action="store_true", help="no request log")
    parser.add_argument("--seed-sessions", metavar="DIR", help="write sample session files into DIR and exit")
    args = parser.parse_args()

    if args.seed_sessions:
        seed_sessions(args.seed_sessions)
        return 0

    Handler.delay = max(0.0, args.delay)
    Handler.quiet = args.quiet
    ThreadingHTTPServer.daemon_threads = True
    ThreadingHTTPServer.allow_reuse_address = True
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    if not args.quiet:
        print(f"demo_ollama: listening on http://{args.host}:{args.port}", file=sys.stderr, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
