#!/usr/bin/env python3
"""The headless program built for Windows, started under Wine as a user starts it.

From a folder of its own with a config.json beside the .exe (and another one in the working
directory, which must lose), it serves /health, proxies a chat request to a mock upstream on
127.0.0.1, and ends on Ctrl+C (Wine turns SIGINT into the console's CTRL_C_EVENT) within 1 s.
A second copy on the same port ends with status 1 and the system's text for the busy port.
Usage: headless_program_check.py WINE PROGRAM.exe (WINEPREFIX and WINEDEBUG from the caller).
"""
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

failures = []
passed = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    (passed if ok else failures).append(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Upstream(http.server.BaseHTTPRequestHandler):
    """A chat completions server's reply as the public API reference gives it."""
    seen = []

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        Upstream.seen.append((self.path, json.loads(body)))
        reply = json.dumps({
            "id": "chatcmpl-1", "object": "chat.completion", "created": 1700000000, "model": "m",
            "choices": [{"index": 0, "message": {"role": "assistant", "content": "pong"}, "finish_reason": "stop"}],
            "usage": {"prompt_tokens": 9, "completion_tokens": 1, "total_tokens": 10},
        }).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


def get(url, data=None, timeout=10):
    request = urllib.request.Request(url, data=data, headers={"Content-Type": "application/json"} if data else {})
    with urllib.request.urlopen(request, timeout=timeout) as reply:
        return reply.status, reply.read().decode()


def main():
    wine, program = sys.argv[1], sys.argv[2]
    root = tempfile.mkdtemp(prefix="zemtra-windows-")
    try:
        run(wine, program, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"{len(passed)} passed, {len(failures)} failed")
    return 1 if failures else 0


def start(wine, exe, cwd, log):
    with open(log, "ab") as out:
        return subprocess.Popen([wine, exe], cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=out)


def run(wine, program, root):
    upstream = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Upstream)
    threading.Thread(target=upstream.serve_forever, daemon=True).start()
    folder = os.path.join(root, "Zemtra Proxy")
    started_from = os.path.join(root, "started from here")
    os.makedirs(folder)
    os.makedirs(started_from)
    exe = os.path.join(folder, "zemtra-proxy.exe")
    shutil.copy(program, exe)
    port, other_port = free_port(), free_port()
    upstream_url = f"http://127.0.0.1:{upstream.server_address[1]}"
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"host": "127.0.0.1", "port": port, "upstreams": {"default": upstream_url}}, f)
    with open(os.path.join(started_from, "config.json"), "w") as f:
        json.dump({"host": "127.0.0.1", "port": other_port, "upstreams": {"default": upstream_url}}, f)
    log = os.path.join(folder, "zemtra-proxy.log")  # its standard error, as a user keeps it

    proxy = start(wine, exe, started_from, log)
    health = None
    deadline = time.monotonic() + 120  # a fresh Wine prefix starts slowly
    while health is None and time.monotonic() < deadline and proxy.poll() is None:
        try:
            health = json.loads(get(f"http://127.0.0.1:{port}/health", timeout=2)[1])
        except OSError:
            time.sleep(0.5)
    check(health is not None and health.get("status") == "ok",
          f"/health answers on the port of the config.json beside the .exe: {health}")

    chat = {"model": "m", "messages": [{"role": "user", "content": "Reply with exactly: pong"}]}
    try:
        status, body = get(f"http://127.0.0.1:{port}/v1/chat/completions", json.dumps(chat).encode())
        reply = json.loads(body)
        check(status == 200 and reply["choices"][0]["message"]["content"] == "pong", "a chat request is proxied")
    except (OSError, ValueError, KeyError) as error:
        check(False, f"a chat request is proxied: {error}")
    check(Upstream.seen and Upstream.seen[-1] == ("/v1/chat/completions", chat),
          f"the upstream got the request as sent: {Upstream.seen}")

    # A second copy on the busy port: the failure with the system's text, status 1.
    second_log = os.path.join(root, "second.log")
    second = start(wine, exe, started_from, second_log)
    try:
        code = second.wait(120)
    except subprocess.TimeoutExpired:
        second.kill()
        code = None
    text = open(second_log, encoding="utf-8", errors="replace").read()
    line = next((l for l in text.splitlines() if "proxy failed to start:" in l), "")
    prefix = f"proxy failed to start: listen tcp 127.0.0.1:{port}: bind: "
    reason = line.split(prefix, 1)[1] if prefix in line else ""
    print(f"     the system's text for the busy port: {reason!r}")
    # Windows' own text for WSAEADDRINUSE; Wine's message table has none, and the text then
    # names the code.
    busy = "Only one usage of each socket address" in reason or "10048" in reason
    check(code == 1 and busy, f"a second copy on the same port ends with status 1 and says why: {line!r}")

    proxy.send_signal(signal.SIGINT)
    began = time.monotonic()
    try:
        code = proxy.wait(10)
    except subprocess.TimeoutExpired:
        proxy.kill()
        code = None
    took = time.monotonic() - began
    check(code == 0 and took < 1.0, f"Ctrl+C ends it cleanly within 1 s (status {code}, {took:.2f} s)")

    lines = open(log, encoding="utf-8", errors="replace").read().splitlines()
    check(any(f"POST /v1/chat/completions -> {upstream_url}/v1/chat/completions" in l for l in lines),
          f"its log beside it holds the request's line ({len(lines)} lines)")
    upstream.shutdown()


if __name__ == "__main__":
    sys.exit(main())
