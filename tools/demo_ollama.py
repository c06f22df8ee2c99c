#!/usr/bin/env python3
"""A small stand-in model server for demos and screenshots.

Speaks just enough of the Ollama HTTP API for Tavrin: GET /api/tags lists a few
models, POST /api/show tells a model's context length and capabilities, POST
/api/chat streams a canned reply as newline-delimited JSON, piece by piece, ending
with a "done" line that carries the turn's figures. Standard library only.

With --real the server behaves as models really run on a small machine: a
thinking model (qwen3:4b) thinks for a while before it replies, a model with a
small context (phi:2.7b, 2048 tokens) cannot hold a long conversation, and the
first request for each model waits --load-seconds before its first line, as
loading a model does.

A request with "format" is a judge's: it gets a verdict object (continue, continue,
then consensus), or prose without one with --judge-garbage; the judge's request for
the conclusion gets a short conclusion.

With --servers N it runs N servers on the ports from --port on, each with models of its
own (some shared), each keeping a model loaded as the real server does (keep_alive,
GET /api/ps, GET /api/version, a chat request without messages only loads).

    tools/demo_ollama.py [--host 127.0.0.1] [--port 11434] [--delay 0.04] [--real] [--load-seconds 6]
                         [--servers 1] [--models a,b] [--keep-alive 300]
    tools/demo_ollama.py --seed-sessions DIR [--long] [--many N]   # write sample session files and exit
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

# Only with --real: a thinking model and one with a small context.
REAL_MODELS = [
    ("qwen3:4b", "qwen3", "4.0B", "Q4_K_M", 2497293918),
    ("phi:2.7b", "phi2", "2.8B", "Q4_0", 1602463378),
]

# name -> (architecture, trained context length, capabilities)
DETAILS = {
    "llama3.2:latest": ("llama", 131072, ["completion", "tools"]),
    "mistral:7b": ("llama", 32768, ["completion", "tools"]),
    "qwen2.5:3b": ("qwen2", 32768, ["completion", "tools"]),
    "qwen3:4b": ("qwen3", 40960, ["completion", "tools", "thinking"]),
    "phi:2.7b": ("phi2", 2048, ["completion"]),
}

THOUGHTS = (
    "Let me restate the question first. The team is small, so every hour matters. "
    "What does a JSON parser have to get right? Escapes, surrogate pairs, numbers, depth. "
    "The others argued for a library; is there a case they missed? Output with a fixed shape, maybe. "
    "So the answer should separate reading from writing. "
)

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


REPLIES["qwen3:4b"] = [
    "Having weighed it: read with a library, because the reader meets untrusted input, and write "
    "the fixed shapes ourselves if no library writes them byte for byte.",
    "I agree with the plan as it stands.",
]
REPLIES["phi:2.7b"] = [
    "A library. Small teams should not maintain parsers.",
    "Agreed.",
]


def next_reply(model):
    replies = REPLIES.get(model, FALLBACK)
    with _counters_lock:
        n = _counters.get(model, 0)
        _counters[model] = n + 1
    return replies[n % len(replies)]


# A judge's answers: a request with "format" asks for a verdict, one from the judge's own
# instructions for the conclusion. The verdicts go from "continue" to "consensus" on the third
# judged round; with --judge-garbage the judge answers prose without a verdict instead.
VERDICTS = [
    {"status": "continue", "confidence": 0.35, "summary": "Both lean towards a library.",
     "disagreement": "they still disagree on who writes the output"},
    {"status": "continue", "confidence": 0.6, "summary": "A library for reading is agreed.",
     "disagreement": "whether a small writer of their own is worth it"},
    {"status": "consensus", "confidence": 0.88,
     "summary": "Read JSON with a proven library; write the fixed output shapes with a small tested writer.",
     "disagreement": ""},
]
GARBAGE = "I would rather not judge this conversation; everyone made good points."
CONCLUSION = (
    "Use a well-known library to read JSON, and a small writer of the team's own for the few fixed "
    "output shapes.\n\nAgreed:\n- Reading JSON correctly is hard: escapes, surrogate pairs, numbers, "
    "depth.\n- A library plus fuzzing of the reading entry point covers it.\n\nOpen:\n- Whether the "
    "writer is worth its own code once the library can format exactly."
)


def judge_answer(request):
    """The judge's text for a verdict or conclusion request; None for an ordinary turn."""
    if "format" in request:
        if Handler.judge_garbage:
            return GARBAGE
        with _counters_lock:
            n = _counters.get("\0verdict", 0)
            _counters["\0verdict"] = n + 1
        return json.dumps(VERDICTS[min(n, len(VERDICTS) - 1)])
    messages = request.get("messages") or [{}]
    if str(messages[0].get("content", "")).startswith("You are Tavrin's judge."):
        return CONCLUSION
    return None


def now_text():
    return datetime.now(timezone.utc).isoformat().replace("+00:00", "Z")


def served_models(handler=None):
    models = MODELS + (REAL_MODELS if Handler.real else [])
    names = getattr(handler, "server_models", None) if handler else None
    return [m for m in models if names is None or m[0] in names]


def keep_alive_seconds(value, default):
    """A keep_alive as the real server reads it: seconds, or a duration text; negative is forever."""
    if value is None:
        return default
    if isinstance(value, (int, float)):
        return None if value < 0 else float(value)
    text = str(value).strip()
    try:
        number = float(text)
        return None if number < 0 else number
    except ValueError:
        pass
    units = {"h": 3600, "m": 60, "s": 1, "ms": 0.001}
    parts = re.findall(r"(-?[0-9.]+)(ms|h|m|s)", text)
    if not parts:
        return default
    total = sum(abs(float(n)) * units[u] for n, u in parts)
    return None if text.startswith("-") else total


def show_body(name):
    architecture, context, capabilities = DETAILS[name]
    return {
        "license": "demo",
        "modelfile": f"# Modelfile generated by \"ollama show\"\nFROM {name}\n",
        "parameters": 'stop                           "<|eot_id|>"',
        "template": "{{ .System }}\n{{ .Prompt }}",
        "details": {"parent_model": "", "format": "gguf", "family": architecture,
                    "families": [architecture], "parameter_size": "3B", "quantization_level": "Q4_K_M"},
        "model_info": {"general.architecture": architecture, "general.parameter_count": 3212749888,
                       f"{architecture}.context_length": context,
                       f"{architecture}.embedding_length": 3072},
        "capabilities": capabilities,
        "modified_at": "2025-01-14T09:30:00.000000Z",
    }


def tags_body(handler=None):
    modified = "2025-01-14T09:30:00.000000Z"
    models = []
    for name, family, size, quant, nbytes in served_models(handler):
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
    real = False
    judge_garbage = False
    load_seconds = 6.0
    keep_alive = 300.0
    server_models = None  # None: every model
    # model -> (monotonic time it leaves memory or None for never, num_ctx); one per server
    resident = {}
    loaded_lock = threading.Lock()
    body_log = None
    time_log = None

    def _is_resident(self, model, num_ctx):
        with self.loaded_lock:
            entry = self.resident.get(model)
            if entry is None:
                return False
            until, window = entry
            if until is not None and until < time.monotonic():
                del self.resident[model]
                return False
            return window == num_ctx

    def _keep(self, model, num_ctx, keep_alive):
        stay = keep_alive_seconds(keep_alive, self.keep_alive)
        with self.loaded_lock:
            if stay == 0:
                self.resident.pop(model, None)
            else:
                self.resident[model] = (None if stay is None else time.monotonic() + stay, num_ctx)

    def _ps_body(self):
        models = []
        now = time.monotonic()
        with self.loaded_lock:
            entries = list(self.resident.items())
        for name, (until, window) in entries:
            if until is not None and until < now:
                continue
            expires = (datetime(2318, 9, 21, tzinfo=timezone.utc) if until is None
                       else datetime.now(timezone.utc) + timedelta(seconds=until - now))
            models.append({"name": name, "model": name, "size": 2019393189,
                           "digest": uuid.uuid5(uuid.NAMESPACE_URL, name).hex * 2,
                           "details": {"format": "gguf"}, "expires_at": expires.isoformat(),
                           "size_vram": 2019393189, "context_length": window})
        return {"models": models}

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
            self._send_json(200, tags_body(self))
        elif self.path == "/api/ps":
            self._send_json(200, self._ps_body())
        elif self.path == "/api/version":
            self._send_json(200, {"version": "0.6.8-demo"})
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
        if self.path not in ("/api/chat", "/api/show"):
            self._send_json(404, {"error": "not found"})
            return
        length = int(self.headers.get("Content-Length") or 0)
        try:
            request = json.loads(self.rfile.read(length).decode("utf-8") or "{}")
        except (UnicodeDecodeError, json.JSONDecodeError):
            self._send_json(400, {"error": "invalid JSON"})
            return
        if self.body_log and self.path == "/api/chat":
            with self.loaded_lock, open(self.body_log, "a", encoding="utf-8") as log:
                log.write(json.dumps(request, ensure_ascii=False) + "\n")
        model = str(request.get("model") or "")
        if model not in {m[0] for m in served_models(self)}:
            self._send_json(404, {"error": f"model '{model}' not found"})
            return
        if self.path == "/api/show":
            self._send_json(200, show_body(model))
            return

        started = time.monotonic()
        window = int((request.get("options") or {}).get("num_ctx") or 4096)
        # Like a server that loads a model that is not in memory: silence until the first line.
        load = 0.0
        if self.real and not self._is_resident(model, window):
            load = self.load_seconds
        time.sleep(load)
        self._keep(model, window, None)
        if request.get("messages") == []:
            self._keep(model, window, request.get("keep_alive"))
            stay = keep_alive_seconds(request.get("keep_alive"), self.keep_alive)
            self._send_json(200, {"model": model, "created_at": now_text(),
                                  "message": {"role": "assistant", "content": ""},
                                  "done_reason": "unload" if stay == 0 else "load", "done": True})
            return
        # The server cuts a prompt longer than its window silently; only prompt_eval_count shows it.
        prompt_tokens = sum(len(str(m.get("content", "")).encode("utf-8")) for m in request.get("messages", [])) // 4
        prompt_eval = min(prompt_tokens, window)

        self.send_response(200)
        self.send_header("Content-Type", "application/x-ndjson")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            if self.real and "thinking" in DETAILS[model][2] and request.get("think") is not False:
                for piece in pieces(THOUGHTS * 3):
                    self._chunk({"model": model, "created_at": now_text(),
                                 "message": {"role": "assistant", "content": "", "thinking": piece},
                                 "done": False})
                    time.sleep(self.delay * 2)
            count = 0
            reply_started = time.monotonic()
            answer = judge_answer(request)
            for piece in pieces(answer if answer is not None else next_reply(model)):
                self._chunk({"model": model, "created_at": now_text(),
                             "message": {"role": "assistant", "content": piece}, "done": False})
                count += 1
                time.sleep(self.delay)
            eval_ns = max(1, int((time.monotonic() - reply_started) * 1e9))
            self._chunk({"model": model, "created_at": now_text(),
                         "message": {"role": "assistant", "content": ""}, "done": True,
                         "done_reason": "stop",
                         "total_duration": int((time.monotonic() - started) * 1e9),
                         "load_duration": int(load * 1e9) + 2154458,
                         "prompt_eval_count": prompt_eval, "prompt_eval_duration": 383809000,
                         "eval_count": count, "eval_duration": eval_ns})
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            self._keep(model, window, request.get("keep_alive"))
            if self.time_log:
                with self.loaded_lock, open(self.time_log, "a", encoding="utf-8") as log:
                    log.write(json.dumps({"port": self.server.server_address[1], "model": model,
                                          "judge": "format" in request, "began": round(started, 3),
                                          "ended": round(time.monotonic(), 3)}) + "\n")
        except (BrokenPipeError, ConnectionResetError):
            # The client stopped reading (a stop request): nothing more to send.
            self.close_connection = True

    def _chunk(self, obj):
        line = (json.dumps(obj) + "\n").encode("utf-8")
        self.wfile.write(b"%x\r\n%s\r\n" % (len(line), line))
        self.wfile.flush()


MANY_SUBJECTS = ["cache", "parser", "scheduler", "logging", "backup", "release", "database", "editor",
                 "compiler", "network", "kitchen", "garden", "budget", "holiday", "library", "museum"]
MANY_ANGLES = ["Should we rewrite the {}?", "How to test the {}", "Is the {} worth keeping?",
               "Cheapest way to speed up the {}", "Naming the new {}", "Who owns the {}?"]
MARKDOWN_REPLY = (
    "Three points on the {subject}:\n\n"
    "1. **Measure** first: the {subject} may not be the slow part.\n"
    "2. Keep the *old* {subject} until the new one passes the same tests.\n"
    "3. Write it down.\n\n"
    "```python\nresult = measure(\"{subject}\")\nprint(result.median)\n```\n\n"
    "| Option | Cost | Risk |\n|---|---|---|\n| keep | low | medium |\n| rewrite | high | high |\n")


def seed_many(folder, count, stamp):
    """Writes count generated sessions with varied titles and Markdown replies, to try the search."""
    for n in range(count):
        subject = MANY_SUBJECTS[n % len(MANY_SUBJECTS)]
        title = MANY_ANGLES[(n // len(MANY_SUBJECTS)) % len(MANY_ANGLES)].format(subject) + f" #{n}"
        msgs = [{"role": "user", "model": None, "content": title, "timestamp": stamp(-n)},
                {"role": "assistant", "model": "llama3.2:latest",
                 "content": MARKDOWN_REPLY.format(subject=subject), "timestamp": stamp(-n + 1)},
                {"role": "assistant", "model": "mistral:7b",
                 "content": f"I agree on the {subject}, with one doubt about cost ({n % 97} hours).",
                 "timestamp": stamp(-n + 2)}]
        sid = str(uuid.uuid5(uuid.NAMESPACE_URL, f"tavrin-demo/many/{n}"))
        doc = {
            "format": "tavrin-session",
            "format_version": 1,
            "application_version": "0.1.9",
            "session": {
                "id": sid, "title": title, "created": stamp(-n - 10), "modified": stamp(-n + 2),
                "topic": title, "models": ["llama3.2:latest", "mistral:7b"], "conversation_mode": "Discussion",
                "max_turns": 20, "unlimited": False, "end_on_consensus": True, "completion_reason": "",
                "next_model_index": 0, "messages": msgs,
            },
        }
        with open(os.path.join(folder, sid + ".json"), "w", encoding="utf-8", newline="\n") as f:
            json.dump(doc, f, indent=2, ensure_ascii=False)


def seed_sessions(folder, long=False, many=0):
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
    if long:
        # A conversation longer than a small model's context: about 10,000 tokens of replies.
        history = [dict(messages[0])]
        for n in range(24):
            name = order[n % len(order)]
            text = " ".join([REPLIES[name][n % 2]] * 4)
            history.append({"role": "assistant", "model": name, "content": text, "timestamp": stamp(n + 1)})
        sessions.append(("A long debate", DEMO_TOPIC, history, "", 10))
    for title, topic, msgs, reason, age in sessions:
        # The long debate goes on with the models of --real: one thinks, one is too small for it.
        models = ["phi:2.7b", "qwen3:4b", "llama3.2:latest"] if title == "A long debate" else order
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
                "models": models,
                "conversation_mode": "Discussion",
                "max_turns": 20,
                "unlimited": False,
                "end_on_consensus": True,
                "completion_reason": reason,
                "next_model_index": 0 if title == "A long debate" else (len(msgs) - 1) % len(order),
                "messages": msgs,
            },
        }
        with open(os.path.join(folder, sid + ".json"), "w", encoding="utf-8", newline="\n") as f:
            json.dump(doc, f, indent=2, ensure_ascii=False)
    if many:
        seed_many(folder, many, stamp)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=11434)
    parser.add_argument("--delay", type=float, default=0.04, help="seconds between streamed pieces")
    parser.add_argument("--quiet", action="store_true", help="no request log")
    parser.add_argument("--real", action="store_true",
                        help="a thinking model, a small-context model and a load delay per model")
    parser.add_argument("--load-seconds", type=float, default=6.0,
                        help="with --real: silence before the first line of a model's first request")
    parser.add_argument("--judge-garbage", action="store_true",
                        help="a judge (a request with \"format\") answers prose without a verdict")
    parser.add_argument("--servers", type=int, default=1,
                        help="run this many servers on the ports from --port on, each with models of its own")
    parser.add_argument("--models", help="comma-separated: serve only these models (one server)")
    parser.add_argument("--keep-alive", type=float, default=300.0,
                        help="seconds a model stays loaded after a request (the server's default)")
    parser.add_argument("--body-log", metavar="FILE", help="append every chat request body to FILE, one per line")
    parser.add_argument("--time-log", metavar="FILE",
                        help="append when each answered chat began and ended (monotonic seconds) to FILE")
    parser.add_argument("--seed-sessions", metavar="DIR", help="write sample session files into DIR and exit")
    parser.add_argument("--long", action="store_true", help="with --seed-sessions: add a long conversation")
    parser.add_argument("--many", type=int, default=0, metavar="N",
                        help="with --seed-sessions: add N generated sessions with Markdown replies")
    args = parser.parse_args()

    if args.seed_sessions:
        seed_sessions(args.seed_sessions, args.long, max(0, args.many))
        return 0

    Handler.delay = max(0.0, args.delay)
    Handler.quiet = args.quiet
    Handler.real = args.real
    Handler.judge_garbage = args.judge_garbage
    Handler.load_seconds = max(0.0, args.load_seconds)
    Handler.keep_alive = args.keep_alive
    Handler.body_log = args.body_log
    Handler.time_log = args.time_log
    ThreadingHTTPServer.daemon_threads = True
    ThreadingHTTPServer.allow_reuse_address = True
    names = [m[0] for m in MODELS]
    servers = []
    for index in range(max(1, args.servers)):
        attributes = {"resident": {}, "loaded_lock": threading.Lock()}
        if args.models:
            attributes["server_models"] = set(args.models.split(","))
        elif args.servers > 1:
            # Each server two of the models, each model on two servers, and the --real ones on the first.
            attributes["server_models"] = {names[index % len(names)], names[(index + 1) % len(names)]}
            if index == 0:
                attributes["server_models"] |= {m[0] for m in REAL_MODELS}
        handler = type(f"Handler{index}", (Handler,), attributes)
        servers.append(ThreadingHTTPServer((args.host, args.port + index), handler))
        if not args.quiet:
            print(f"demo_ollama: listening on http://{args.host}:{args.port + index}", file=sys.stderr, flush=True)
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        servers[0].serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        for server in servers:
            server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
