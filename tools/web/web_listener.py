"""The web view's TCP listener: it accepts connections itself, instead of asyncio's server, so that
a client cannot starve the view. It holds at most a set number of connections (and never so many
that the view's own files and pipes find no descriptor), closes a connection that has not sent a
whole request within a time-out (idle after its last answer, or sending its request piece by
piece), and says a failed accept at most once a second: asyncio's own accept loop, out of
descriptors, retries at once and logs every try."""

import asyncio
import errno
import resource
import socket
import time

# Descriptors left for the view's own use (its inputs, the programs it starts, /proc, the files
# it serves) whatever the connections take.
RESERVED_DESCRIPTORS = 64
ACCEPT_RETRY = 1.0  # seconds before accepting again once the system had no descriptor to give
SWEEP_PERIOD = 1.0
SAY_EVERY = 1.0  # at most one line a second about refused or failed accepts
OUT_OF_RESOURCES = (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM)


def connection_limit(wanted):
    """The connections a listener may hold: as many as asked, within the descriptors the process
    may open."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY:
        return wanted
    return max(1, min(wanted, soft - RESERVED_DESCRIPTORS))


class _Connection(asyncio.Protocol):
    """aiohttp's protocol of one connection, watched: when it last began to wait for a request,
    and whether a request (a WebSocket's for as long as it is open) is being handled."""

    def __init__(self, inner, listener):
        self.inner, self.listener = inner, listener
        self.transport = None
        self.waiting_since = time.monotonic()
        self.busy = 0

    def connection_made(self, transport):
        self.transport = transport
        self.listener.open[transport] = self
        self.inner.connection_made(transport)

    def connection_lost(self, exc):
        self.listener.open.pop(self.transport, None)
        self.inner.connection_lost(exc)

    def data_received(self, data):
        self.inner.data_received(data)

    def eof_received(self):
        return self.inner.eof_received()

    def pause_writing(self):
        self.inner.pause_writing()

    def resume_writing(self):
        self.inner.resume_writing()


class Listener:
    def __init__(self, factory, address, port, max_connections, request_timeout, say):
        self.factory = factory
        self.address, self.port = address, port
        self.limit = connection_limit(max_connections)
        self.request_timeout = request_timeout
        self.say = say
        self.open = {}  # transport -> _Connection
        self.pending = 0  # accepted, not yet handed to their protocol
        self.sock = None
        self.loop = None
        self.reading = False
        self.sweeper = None
        self.refused = 0  # connections closed at once for the limit, not said yet
        self.failed = {}  # accept errors not said yet, by text
        self.last_said = 0.0

    def start(self):
        """Binds and listens, or raises OSError."""
        self.loop = asyncio.get_running_loop()
        family = socket.AF_INET6 if ":" in self.address else socket.AF_INET
        sock = socket.socket(family, socket.SOCK_STREAM)
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((self.address, self.port))
            sock.listen(128)
            sock.setblocking(False)
        except OSError:
            sock.close()
            raise
        self.sock = sock
        self.port = sock.getsockname()[1]
        self._read()
        self.sweeper = asyncio.ensure_future(self._sweep())

    def _read(self):
        if not self.reading:
            self.loop.add_reader(self.sock.fileno(), self._accept)
            self.reading = True

    def _accept(self):
        for _ in range(64):
            try:
                conn, _ = self.sock.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as error:
                self.failed[error.strerror] = self.failed.get(error.strerror, 0) + 1
                self._tell()
                if error.errno in OUT_OF_RESOURCES:
                    # The listening socket stays readable: wait before trying again.
                    self.loop.remove_reader(self.sock.fileno())
                    self.reading = False
                    self.loop.call_later(ACCEPT_RETRY, self._read)
                    return
                continue
            if len(self.open) + self.pending >= self.limit:
                conn.close()
                self.refused += 1
                self._tell()
                continue
            conn.setblocking(False)
            self.pending += 1
            asyncio.ensure_future(self._serve(conn))

    async def _serve(self, conn):
        try:
            await self.loop.connect_accepted_socket(lambda: _Connection(self.factory(), self), conn)
        except OSError:
            conn.close()
        finally:
            self.pending -= 1

    def _tell(self, force=False):
        now = time.monotonic()
        if not force and now - self.last_said < SAY_EVERY:
            return
        if self.refused:
            self.say(f"refused {self.refused} connection{'s' if self.refused != 1 else ''}: "
                     f"{len(self.open)} open, the most this view holds ({self.limit})")
        for text, count in self.failed.items():
            self.say(f"accepting a connection failed{f' {count} times' if count != 1 else ''}: {text}")
        if self.refused or self.failed:
            self.last_said = now
        self.refused, self.failed = 0, {}

    async def _sweep(self):
        while True:
            await asyncio.sleep(SWEEP_PERIOD)
            self._tell()
            now = time.monotonic()
            for connection in list(self.open.values()):
                if not connection.busy and now - connection.waiting_since > self.request_timeout:
                    connection.transport.close()

    def handling(self, transport):
        """Marks, for a request's time, that a connection has sent a whole request (middleware)."""
        connection = self.open.get(transport)
        if connection is None:
            return _Handling(None)
        return _Handling(connection)

    async def stop(self):
        if self.sweeper:
            self.sweeper.cancel()
        if self.sock:
            if self.reading:
                self.loop.remove_reader(self.sock.fileno())
            self.sock.close()
        for transport in list(self.open):
            transport.close()


class _Handling:
    def __init__(self, connection):
        self.connection = connection

    def __enter__(self):
        if self.connection:
            self.connection.busy += 1

    def __exit__(self, *exc):
        if self.connection:
            self.connection.busy -= 1
            self.connection.waiting_since = time.monotonic()
