#!/usr/bin/python3
"""zeq_web: a live page of a running zeq PD, its ELI link and its application.

Starts pf_manager --json and zeq_monitor --json (or reads their JSON lines from files or FIFOs),
follows the PD's console and data.log, reads the PD's threads from /proc, and serves one page that
updates itself over a WebSocket, at most ten times a second. The page's command buttons send
pf_manager's commands to its standard input. /metrics gives the view's figures to Prometheus, also
on a listener of its own that serves nothing else.
"""

import argparse
import asyncio
import errno
import json
import os
import signal
import stat
import sys
import threading
import time

from aiohttp import WSMsgType, web

# The tools' package, beside this folder in the source tree and installed alike; no bytecode is
# left in either.
HERE = os.path.dirname(os.path.realpath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(1, os.path.join(HERE, "..", "python"))

import pd_threads  # noqa: E402
import view_metrics  # noqa: E402
import view_state  # noqa: E402
import web_listener  # noqa: E402
from zeq.application import application  # noqa: E402
from zeq.diagnostics import table  # noqa: E402
from zeq.escape import wire_text  # noqa: E402
from zeq.version import project_version  # noqa: E402

STATIC = os.path.join(HERE, "static")
CHART_JS = "/usr/share/javascript/chart.js/chart.min.js"
UPDATE_PERIOD = 0.1  # at most ten page updates a second
THREAD_POLL = 1.0
FOLLOW_POLL = 0.2  # how often a followed regular file is looked at for more
MAX_LINE = 1 << 20  # a longer line is cut there (the PD's lines are a few hundred bytes)
SEND_TIMEOUT = 2.0  # a page that takes no update for this long is let go
FRESH_PERIOD = 1.0  # how often the pages are told what each source last brought
# A page sends only its commands, a few dozen bytes of flat JSON: anything larger, or nested deeper
# than a command's object, is refused before it is parsed.
MAX_MESSAGE = 4096
MAX_DEPTH = 2
MAX_CONNECTIONS = 1000
REQUEST_TIMEOUT = 10.0

TOOL = "zeq_web"


def say(text):
    print(f"{TOOL}: {text}", flush=True)


def complain(text):
    print(f"{TOOL}: {text}", file=sys.stderr, flush=True)


def default_bin():
    """pf_manager and zeq_monitor: the source tree's default build, when this runs from the tree."""
    built = os.path.normpath(os.path.join(HERE, "..", "..", "build", "default", "tools"))
    return built if os.path.isfile(os.path.join(built, "pf_manager")) else None


def program(bin_dir, name):
    if bin_dir:
        return os.path.join(bin_dir, name)
    installed = os.path.normpath(os.path.join(HERE, "..", "..", "..", "bin", name))
    return installed if os.path.isfile(installed) else name


# ----- commands the page may send, each written as one line to pf_manager
def command_line(message):
    """The pf_manager command for a page's request, or raises ValueError. Only these commands and
    whole numbers within their ranges pass, so that nothing from the page can add to a line."""
    name = message.get("command")

    def whole(key, low, high):
        value = message.get(key)
        if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
            raise ValueError(f"{key} must be a whole number from {low} to {high}")
        return value

    if name in ("request", "pull"):
        return name
    if name == "send":
        return f"send {whole('id', 0, 2**32 - 1)} {whole('size', 0, 1 << 20)}"
    if name == "silent":
        return f"silent {whole('seconds', 1, 3600)}"
    raise ValueError(f"unknown command {name!r}")


def nesting_depth(text):
    """How deeply a JSON text nests its arrays and objects, brackets within strings left out."""
    depth = deepest = 0
    in_string = escaped = False
    for c in text:
        if in_string:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c in "[{":
            depth += 1
            deepest = max(deepest, depth)
        elif c in "]}":
            depth -= 1
    return deepest


def page_request(data):
    """A page's message as the command it asks for, or raises ValueError: a message nested deeper
    than a command is refused unparsed, so that no depth of brackets reaches the parser's recursion."""
    if nesting_depth(data) > MAX_DEPTH:
        raise ValueError(f"refused: a command is one JSON object, not nested deeper than {MAX_DEPTH}")
    message = json.loads(data)
    return command_line(message if isinstance(message, dict) else {})


# ----- reading the inputs
def open_in_thread(path, flags):
    """Opens a path that may be a FIFO, whose opening waits for the other end, without holding up
    the event loop; the daemon thread never keeps the process from ending."""
    loop = asyncio.get_running_loop()
    future = loop.create_future()

    def opener():
        try:
            fd = os.open(path, flags)
        except OSError as error:
            # Bound now: the name of an except clause is gone once the clause ends.
            loop.call_soon_threadsafe(lambda failed=error: future.done() or future.set_exception(failed))
            return
        def hand_over():
            if future.done():
                os.close(fd)
            else:
                future.set_result(fd)
        loop.call_soon_threadsafe(hand_over)

    threading.Thread(target=opener, daemon=True).start()
    return future


async def stream_lines(reader):
    """Lines of a stream, without their line ends; a line beyond MAX_LINE is cut there."""
    while True:
        try:
            line = await reader.readuntil(b"\n")
        except asyncio.IncompleteReadError as end:
            if end.partial:
                yield end.partial
            return
        except asyncio.LimitOverrunError as over:
            chunk = await reader.readexactly(over.consumed)
            yield chunk[:MAX_LINE]
            # The rest of the long line is dropped.
            while True:
                try:
                    await reader.readuntil(b"\n")
                    break
                except asyncio.LimitOverrunError as more:
                    await reader.readexactly(more.consumed)
            continue
        yield line[:-1]


async def pipe_lines(path):
    """Lines of a FIFO until its writer closes it, each with False: none is a replay."""
    fd = await open_in_thread(path, os.O_RDONLY)
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=MAX_LINE)
    transport, _ = await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader),
                                                os.fdopen(fd, "rb", buffering=0))
    try:
        async for line in stream_lines(reader):
            yield line, False
    finally:
        transport.close()


async def file_lines(path):
    """Lines of a regular file as it grows, from its start, for as long as the view runs; a file
    that is replaced or emptied is read again from its start (as tail -F does). Each comes with
    whether it is a replay: what the file held when the view first opened it."""
    handle, identity, partial = None, None, b""
    replay_end = None  # the file's size when first opened: the lines up to there are a replay
    while True:
        if handle is None:
            try:
                handle = open(path, "rb")
                identity = os.fstat(handle.fileno()).st_ino
                partial = b""
                if replay_end is None:
                    replay_end = os.fstat(handle.fileno()).st_size
                else:
                    replay_end = 0
            except OSError:
                await asyncio.sleep(FOLLOW_POLL)
                continue
        chunk = handle.read(1 << 16)
        if chunk:
            partial += chunk
            *lines, partial = partial.split(b"\n")
            replay = handle.tell() - len(partial) <= replay_end
            for line in lines:
                yield line[:MAX_LINE], replay
            if len(partial) > MAX_LINE:
                yield partial[:MAX_LINE], replay
                partial = b""
            continue
        await asyncio.sleep(FOLLOW_POLL)
        try:
            now = os.stat(path)
            if now.st_ino != identity or now.st_size < handle.tell():
                handle.close()
                handle = None
        except OSError:
            pass


async def live(lines):
    async for line in lines:
        yield line, False


def lines_of(path):
    try:
        is_fifo = stat.S_ISFIFO(os.stat(path).st_mode)
    except OSError:
        is_fifo = False
    return pipe_lines(path) if is_fifo else file_lines(path)


class View:
    def __init__(self, args):
        self.args = args
        self.state = view_state.ViewState(window_seconds=args.window)
        self.clients = set()
        self.joining = set()
        self.children = []  # the programs this view started, each ended by its PID
        self.pf_stdin = None  # a StreamWriter (started pf_manager) or a file descriptor (FIFO)
        self.tasks = []
        self.stopping = asyncio.Event()
        self.loopback = True
        self.faults = 0
        self.hosts = set()
        self.runners = []
        self.listeners = []
        self.page_listener = None

    # ----- sources
    def start_task(self, coroutine):
        self.tasks.append(asyncio.ensure_future(coroutine))

    async def read_json(self, name, lines, handle):
        unreadable = 0
        async for line, replay in lines:
            if not line.strip():
                continue
            try:
                record = json.loads(line)
            except ValueError:
                unreadable += 1
                if unreadable <= 5:
                    self.state.source_note(name, "not a JSON line: " + wire_text(line[:200]), time.time_ns())
                continue
            if isinstance(record, dict):
                self.guarded(name, handle, record, replay)

    async def read_text(self, name, path, handle):
        self.state.source_state(name, f"following {path}")
        async for line, replay in lines_of(path):
            self.guarded(name, handle, line, None if replay else time.time_ns())
        self.state.source_state(name, f"{path} ended")

    def guarded(self, name, handle, *args):
        """One record or line into the state: one that the view cannot take is reported and
        skipped, and the source goes on."""
        try:
            handle(*args)
        except Exception as error:  # noqa: BLE001 - any fault of one record must not end the source
            self.faults += 1
            if self.faults <= 20:
                complain(f"{name}: a record was skipped: {error!r}")
                self.state.source_note(name, f"a record was skipped: {error!r}", time.time_ns())

    async def run_program(self, name, argv, handle, commands=False):
        try:
            process = await asyncio.create_subprocess_exec(
                *argv, stdin=asyncio.subprocess.PIPE if commands else asyncio.subprocess.DEVNULL,
                stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, limit=MAX_LINE)
        except OSError as error:
            self.state.source_state(name, f"could not start {argv[0]}: {error.strerror}")
            complain(f"could not start {argv[0]}: {error.strerror}")
            return
        self.children.append(process)
        if commands:
            self.pf_stdin = process.stdin

        async def errors():
            async for line in stream_lines(process.stderr):
                text = wire_text(line)
                self.state.source_note(name, text, time.time_ns())

        error_task = asyncio.ensure_future(errors())
        self.state.source_state(name, f"running (PID {process.pid})")
        await self.read_json(name, live(stream_lines(process.stdout)), handle)
        status = await process.wait()
        await error_task
        self.state.source_state(name, f"ended (exit status {status})")
        if commands:
            self.pf_stdin = None

    async def read_pipe(self, name, path, handle):
        self.state.source_state(name, f"reading {path}")
        await self.read_json(name, lines_of(path), handle)
        self.state.source_state(name, f"{path} ended")

    async def open_commands(self, path):
        fd = await open_in_thread(path, os.O_WRONLY)
        os.set_blocking(fd, False)
        self.pf_stdin = fd

    def write_command(self, line):
        data = (line + "\n").encode("ascii")
        target = self.pf_stdin
        if target is None:
            raise OSError(errno.EPIPE, "pf_manager takes no commands now")
        if isinstance(target, int):
            written = os.write(target, data)
            if written != len(data):
                raise OSError(errno.EAGAIN, "pf_manager's command pipe is full")
        else:
            target.write(data)

    async def poll_threads(self):
        while True:
            pid = self.pd_pid()
            if pid is not None:
                self.state.set_threads(pid, pd_threads.read_threads(pid), time.time_ns())
            await asyncio.sleep(THREAD_POLL)

    def pd_pid(self):
        if self.args.pd_pid:
            return self.args.pd_pid
        if self.args.pd_pid_file:
            try:
                with open(self.args.pd_pid_file) as f:
                    return int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                return None
        return None

    # ----- the page
    async def updates(self):
        told = 0.0
        while True:
            await asyncio.sleep(UPDATE_PERIOD)
            try:
                await self.update_pages()
                # Once a second, even when nothing else changed: the pages age what each source
                # last brought by the server's clock, and know from it that the server is there.
                if time.monotonic() - told >= FRESH_PERIOD and self.clients:
                    told = time.monotonic()
                    fresh = dict(self.state.freshness(), type="fresh", latest_ns=self.state.latest)
                    await self.send_all(self.clients, json.dumps(fresh, separators=(",", ":")))
            except Exception as error:  # noqa: BLE001 - the pages must go on being updated
                self.faults += 1
                if self.faults <= 20:
                    complain(f"an update of the pages failed: {error!r}")

    async def update_pages(self):
        """What changed goes to the pages that have what came before; a page that has just
        connected gets everything, at the same moment, so that it misses nothing and has nothing
        twice."""
        message = self.state.take_update()
        if message is not None and self.clients:
            await self.send_all(self.clients, json.dumps(message, separators=(",", ":")))
        if self.joining:
            joining, self.joining = self.joining, set()
            snapshot = json.dumps(self.state.snapshot(), separators=(",", ":"))
            await self.send_all(joining, snapshot)
            self.clients |= {ws for ws in joining if not ws.closed}

    async def send_all(self, sockets, text):
        async def send(ws):
            try:
                await asyncio.wait_for(ws.send_str(text), SEND_TIMEOUT)
            except (asyncio.TimeoutError, ConnectionError, RuntimeError):
                self.clients.discard(ws)
                await ws.close()
        await asyncio.gather(*(send(ws) for ws in list(sockets)))

    def allowed_host(self, request):
        """A page of another site must not drive the PF manager through the user's browser: the Host
        a request names must be this server's own (so that a name rebound to 127.0.0.1 is refused),
        and a WebSocket must come from a page this server served."""
        if not self.loopback:
            return True
        host = request.host or ""
        return host in self.hosts

    async def websocket(self, request):
        origin = request.headers.get("Origin")
        if not self.allowed_host(request) or (origin is not None and origin != f"http://{request.host}"):
            return web.Response(status=403, text="forbidden: not a page of this web view\n")
        ws = web.WebSocketResponse(heartbeat=30, max_msg_size=MAX_MESSAGE)
        await ws.prepare(request)
        self.joining.add(ws)
        try:
            async for message in ws:
                if message.type != WSMsgType.TEXT:
                    continue
                await self.page_message(ws, message.data)
        finally:
            self.clients.discard(ws)
            self.joining.discard(ws)
        return ws

    async def page_message(self, ws, data):
        try:
            line = page_request(data)
        except ValueError as error:
            await ws.send_str(json.dumps({"type": "refused", "text": str(error)}))
            return
        try:
            self.write_command(line)
        except OSError as error:
            await ws.send_str(json.dumps({"type": "refused", "text": f"{line}: {error.strerror}"}))
            return
        self.state.command_sent(line, time.time_ns())

    async def page(self, request):
        if not self.allowed_host(request):
            return web.Response(status=403, text="forbidden: unknown host name\n")
        return web.FileResponse(os.path.join(STATIC, "index.html"), headers=self.headers)

    async def asset(self, request):
        if not self.allowed_host(request):
            return web.Response(status=403, text="forbidden: unknown host name\n")
        name = request.match_info["name"]
        if name not in ("app.js", "style.css"):
            raise web.HTTPNotFound()
        return web.FileResponse(os.path.join(STATIC, name), headers=self.headers)

    async def metrics(self, request):
        """/metrics beside the page, behind the page's check of the host name."""
        if not self.allowed_host(request):
            return web.Response(status=403, text="forbidden: unknown host name\n")
        return await self.metrics_alone(request)

    async def metrics_alone(self, request):
        """/metrics on its own listener, which a scraper on another host may reach by any name: it
        serves nothing that drives the PD."""
        try:
            body = view_metrics.metrics_text(self.state, time.time_ns())
        except ImportError:
            return web.Response(status=503, text="no metrics: install Debian's python3-prometheus-client\n")
        return web.Response(body=body, headers={"Content-Type": view_metrics.CONTENT_TYPE, "Cache-Control": "no-store"})

    async def chart(self, request):
        if not os.path.isfile(self.args.chart_js):
            raise web.HTTPNotFound(text=f"{self.args.chart_js} is missing: install Debian's libjs-chart.js\n")
        return web.FileResponse(self.args.chart_js, headers=self.headers)

    headers = {
        "Cache-Control": "no-store",
        "X-Content-Type-Options": "nosniff",
        "Content-Security-Policy": "default-src 'self'; connect-src 'self'; img-src 'self' data:; "
                                   "style-src 'self'; frame-ancestors 'none'",
    }

    # ----- running
    async def serve(self, routes, address, port):
        """An application of these routes behind a listener of its own, or raises OSError."""
        listener = None

        @web.middleware
        async def watched(request, handler):
            with listener.handling(request.transport):
                return await handler(request)

        app = web.Application(middlewares=[watched])
        for path, handler in routes:
            app.router.add_get(path, handler)
        runner = web.AppRunner(app, access_log=None, handle_signals=False,
                               keepalive_timeout=self.args.request_timeout)
        await runner.setup()
        self.runners.append(runner)
        listener = web_listener.Listener(runner.server, address, port, self.args.max_connections,
                                         self.args.request_timeout, complain)
        self.listeners.append(listener)
        listener.start()
        return listener

    async def run(self):
        args = self.args
        bin_dir = args.bin or default_bin()
        st = self.state
        routes = [("/", self.page), ("/static/{name}", self.asset), ("/lib/chart.js", self.chart),
                  ("/ws", self.websocket), ("/metrics", self.metrics),
                  ("/favicon.ico", lambda request: web.Response(status=204))]
        try:
            self.page_listener = await self.serve(routes, args.address, args.port)
        except OSError as error:
            complain(f"cannot listen on {args.address}:{args.port}: {error.strerror}")
            await self.stop()
            return 1
        metrics_listener = None
        if args.metrics_port is not None:
            try:
                metrics_listener = await self.serve([("/metrics", self.metrics_alone)], args.metrics_address,
                                                    args.metrics_port)
            except OSError as error:
                complain(f"cannot listen on {args.metrics_address}:{args.metrics_port}: {error.strerror}")
                await self.stop()
                return 1
        # The sources only once the page can be served: a view that cannot listen takes nothing from
        # the programs that write to it.
        if args.pf_json:
            self.start_task(self.read_pipe("pf_manager", args.pf_json, st.pf_record))
            if args.pf_commands:
                self.start_task(self.open_commands(args.pf_commands))
        elif not args.no_pf_manager:
            self.start_task(self.run_program("pf_manager", [program(bin_dir, "pf_manager"), "--json"], st.pf_record,
                                             commands=True))
        if args.monitor_json:
            self.start_task(self.read_pipe("zeq_monitor", args.monitor_json, st.monitor_record))
        elif not args.no_monitor:
            # It tells the PD's own lines from foreign ones when it knows the PD.
            named = ["--pd-pid", str(args.pd_pid)] if args.pd_pid else \
                ["--pd-pid-file", os.path.abspath(args.pd_pid_file)] if args.pd_pid_file else []
            self.start_task(self.run_program("zeq_monitor", [program(bin_dir, "zeq_monitor"), "--json", *named],
                                             st.monitor_record))
        if args.console:
            self.start_task(self.read_text("console", args.console, st.console_line))
        if args.data_log:
            self.start_task(self.read_text("data.log", args.data_log, st.data_line))
        self.start_task(self.poll_threads())
        self.start_task(self.updates())

        port = self.page_listener.port
        shown = f"[{args.address}]" if ":" in args.address else args.address
        self.loopback = args.address in ("127.0.0.1", "::1", "localhost") or args.address.startswith("127.")
        self.hosts = {f"{shown}:{port}", f"localhost:{port}", f"127.0.0.1:{port}"}
        say(f"serving the web view on http://{shown}:{port}/")
        if metrics_listener:
            where = f"[{args.metrics_address}]" if ":" in args.metrics_address else args.metrics_address
            say(f"serving its metrics alone on http://{where}:{metrics_listener.port}/metrics")
        if not self.loopback:
            complain(f"warning: {args.address} is not a loopback address: anyone who reaches it can send "
                     "pf_manager's commands to the PD")
        if not os.path.isfile(args.chart_js):
            complain(f"warning: {args.chart_js} is missing, so the page draws no plots (Debian's libjs-chart.js)")
        await self.stopping.wait()
        await self.stop()
        return 0

    async def stop(self):
        for ws in list(self.clients | self.joining):
            await ws.close()
        for task in self.tasks:
            task.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)
        for process in self.children:
            if process.returncode is None:
                try:
                    os.kill(process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for process in self.children:
            try:
                await asyncio.wait_for(process.wait(), 3)
            except asyncio.TimeoutError:
                os.kill(process.pid, signal.SIGKILL)
                await process.wait()
        for listener in self.listeners:
            await listener.stop()
        for runner in self.runners:
            await runner.cleanup()


def port_number(text):
    value = int(text)
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"'{text}' is not a port (0 to 65535)")
    return value


# More than any run is watched for; beyond it ("inf", "1e300") the window's nanoseconds are no number.
MAX_WINDOW_SECONDS = 366 * 24 * 3600


def window_seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = -1
    if not 0 < value <= MAX_WINDOW_SECONDS:
        raise argparse.ArgumentTypeError(f"'{text}' is not a number of seconds above 0 and at most "
                                         f"{MAX_WINDOW_SECONDS} (a year)")
    return value


def positive_number(text):
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"'{text}' is not a whole number above 0")
    return int(text)


def seconds_number(text):
    try:
        value = float(text)
    except ValueError:
        value = -1
    if not 0 < value <= 3600:
        raise argparse.ArgumentTypeError(f"'{text}' is not a number of seconds above 0 and at most 3600")
    return value


def pid_number(text):
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"'{text}' is not a process ID")
    return int(text)


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog=TOOL, formatter_class=argparse.RawDescriptionHelpFormatter,
        description="A live page of a running zeq PD: its ELI link, its components and threads, its tick "
                    "schedule and delayed events, its traffic and logs, with buttons for pf_manager's commands.",
        epilog="""
By default zeq_web starts pf_manager --json and zeq_monitor --json itself (from --bin, the source
tree's build/default/tools, or PATH), so it must run where the PD's ports are (the same network
namespace). --pf-json, --pf-commands and --monitor-json read those programs' JSON lines from files
or FIFOs instead (./run --web --private-net uses that, to serve the page outside the namespace).
--console and --data-log follow the PD's standard output and data.log as they grow (or read a FIFO);
--pd-pid or --pd-pid-file name the PD whose threads are read from /proc, and the zeq_monitor it
starts then counts a monitoring line that none of the PD's sockets sent as foreign.

The page keeps the last --window seconds (10 minutes by default) and is updated at most ten times
a second. Rejected datagrams and other lines that outside traffic drives are counted by kind, with
the counts of the PD's rate-limit summaries, rather than listed. A live line is placed by the time
it came; what a followed file held at the start is replayed at its own times.

/metrics gives the view's figures since it started in Prometheus's text format (Debian's
python3-prometheus-client), beside the page and, with --metrics-port, on a listener that serves
nothing else.

examples:
  zeq_web --console run/console.log --data-log run/data.log --pd-pid-file run/zeq.pid
  ./run --web                 # the PD, its peers and this view, as ./run --help says

Exit status: 0 when stopped by SIGINT or SIGTERM, 1 when it cannot listen or finds no data files of
the build (share/zeq), 2 on a wrong argument.""")
    parser.add_argument("--address", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=port_number, default=8080, help="port to listen on (default 8080; 0: any free one)")
    parser.add_argument("--window", type=window_seconds, default=600, metavar="SECONDS",
                        help="how much of the past the view keeps (default 600)")
    parser.add_argument("--bin", metavar="DIR", help="where pf_manager and zeq_monitor are")
    parser.add_argument("--no-pf-manager", action="store_true", help="start no pf_manager (no link, no commands)")
    parser.add_argument("--no-monitor", action="store_true", help="start no zeq_monitor")
    parser.add_argument("--pf-json", metavar="FILE", help="read pf_manager's JSON lines from FILE instead of starting it")
    parser.add_argument("--pf-commands", metavar="FIFO", help="with --pf-json: write the commands into FIFO, "
                        "pf_manager's standard input")
    parser.add_argument("--monitor-json", metavar="FILE", help="read zeq_monitor's JSON lines from FILE instead of "
                        "starting it")
    parser.add_argument("--console", metavar="FILE", help="the PD's standard output, followed as it grows")
    parser.add_argument("--data-log", metavar="FILE", help="the PD's data.log, followed as it grows")
    parser.add_argument("--pd-pid", type=pid_number, metavar="PID", help="the PD's process ID, for its threads")
    parser.add_argument("--pd-pid-file", metavar="FILE", help="a file holding the PD's process ID (read again "
                        "while it runs)")
    parser.add_argument("--metrics-port", type=port_number, metavar="PORT",
                        help="also serve /metrics, and nothing else, on this port (0: any free one)")
    parser.add_argument("--metrics-address", default="127.0.0.1", metavar="ADDRESS",
                        help="address of the metrics' own listener (default 127.0.0.1)")
    parser.add_argument("--max-connections", type=positive_number, default=MAX_CONNECTIONS, metavar="N",
                        help=f"connections each listener holds at most (default {MAX_CONNECTIONS}, fewer when "
                             "the process may open fewer descriptors)")
    parser.add_argument("--request-timeout", type=seconds_number, default=REQUEST_TIMEOUT, metavar="SECONDS",
                        help="a connection that sends no whole request for this long, idle or piece by piece, "
                             f"is closed (default {REQUEST_TIMEOUT:g})")
    parser.add_argument("--chart-js", default=CHART_JS, metavar="FILE", help=f"the chart library (default {CHART_JS})")
    parser.add_argument("--version", action="version",
                        version=f"%(prog)s (zeq) {project_version()}")
    args = parser.parse_args(argv)
    if args.pf_commands and not args.pf_json:
        parser.error("--pf-commands goes with --pf-json")
    if args.bin and not os.path.isdir(args.bin):
        parser.error(f"--bin {args.bin}: no such directory")
    return args


def main(argv=None):
    args = parse_arguments(argv)
    try:
        # Read at the start, so that a view without them says so at once.
        application()
        table()
    except (OSError, ValueError, TypeError) as error:  # a data file of the build missing or unreadable
        complain(str(error))
        return 1
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    view = View(args)
    for signum in (signal.SIGINT, signal.SIGTERM):
        # A job started in the background of a script ignores Ctrl-C, and so does this view then:
        # the script that started it ends it when the programs it reads have ended.
        if signal.getsignal(signum) is not signal.SIG_IGN:
            loop.add_signal_handler(signum, view.stopping.set)
    try:
        return loop.run_until_complete(view.run())
    finally:
        loop.close()


if __name__ == "__main__":
    sys.exit(main())
