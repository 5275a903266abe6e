"""Velk Core: High-performance C++ Rate Limiter Engine"""

import os
from collections.abc import Iterable, Sequence
from types import TracebackType
from typing import Any, Literal, SupportsIndex, TypeAlias, overload

# A text argument: str travels as its UTF-8 bytes, bytes and bytearray as they are.
_Text: TypeAlias = str | bytes | bytearray
# An integer argument: int, or anything with __index__ (never a float, Decimal or Fraction).
_Int: TypeAlias = SupportsIndex
# A file system path.
_Path: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]
_LogLevel: TypeAlias = Literal["debug", "info", "warning", "error", "off"]
# A script argument with raw=True: an int goes as its decimal text, a float as repr(x) (finite
# only), a str as its UTF-8 bytes, bytes and bytearray as they are.
_RawArg: TypeAlias = SupportsIndex | float | str | bytes | bytearray

class VelkError(RuntimeError):
    """Base of every failure the client raises; a RuntimeError."""

    # True when the script ran or may have run (sending it again could run it twice); False
    # when it certainly did not, and for failures of ping and load_script.
    may_have_run: bool

class ConnectError(VelkError):
    """The client could not be built: a connection could not be opened, secured, authenticated or set up."""

class NetworkError(VelkError):
    """A command got no reply: the connection was lost or the server did not answer in time."""

class ScriptError(VelkError):
    """The server answered with an error; in a raw=True result, an error inside a list."""

class NoScriptError(ScriptError):
    """The server does not hold the script (NOSCRIPT); it did not run."""

class UnexpectedReply(VelkError):
    """The script ran and returned a value the call cannot return."""

class ClientClosed(VelkError):
    """The client was closed before the call; nothing ran."""

class ClusterError(VelkError):
    """Cluster mode: the call could not be routed; nothing ran."""

class RedisClient:
    def __init__(
        self,
        host: _Text = "127.0.0.1",
        port: _Int = 6379,
        pool_size: _Int = 5,
        timeout_ms: _Int = 200,
        log_file: _Text = "velk_debug.log",
        enable_console_logging: bool | None = False,
        *,
        release_gil: bool | None = False,
        username: _Text | None = None,
        password: _Text | None = None,
        db: _Int = 0,
        unix_socket: _Path | None = None,
        tls: bool | None = False,
        tls_ca_file: _Path | None = None,
        tls_cert_file: _Path | None = None,
        tls_key_file: _Path | None = None,
        tls_server_name: _Text | None = None,
        log_level: _LogLevel | str = "debug",
        cluster: bool | None = False,
        sentinels: Sequence[tuple[str, _Int]] | None = None,
        service_name: _Text | None = None,
        sentinel_username: _Text | None = None,
        sentinel_password: _Text | None = None,
    ) -> None:
        """Initialize Redis Connection Pool"""

    def close(self) -> None:
        """Close every pooled connection now; later calls raise ClientClosed."""

    def __enter__(self) -> RedisClient: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
        /,
    ) -> None: ...

    def ping(self) -> str:
        """Thread-safe PING"""

    def load_script(self, script: _Text, /) -> str:
        """Cache Lua script on Redis. Returns SHA1."""

    def pipeline(self) -> Pipeline:
        """Create a pipeline bound to this client."""

    @overload
    def eval_sha(
        self, sha: _Text, keys: Iterable[_Text], args: Iterable[_Int], /, *, raw: Literal[False] = False
    ) -> list[int]: ...
    @overload
    def eval_sha(self, sha: _Text, keys: Iterable[_Text], args: Iterable[_RawArg], /, *, raw: Literal[True]) -> Any: ...
    @overload
    def eval_sha(self, sha: _Text, keys: Iterable[_Text], args: Iterable[_RawArg], /, *, raw: bool) -> Any: ...
    @overload
    def eval_script(
        self,
        script_sha: _Text,
        script_content: _Text,
        keys: Iterable[_Text],
        args: Iterable[_Int],
        key_prefix: _Text = "",
        *,
        raw: Literal[False] = False,
    ) -> list[int]: ...
    @overload
    def eval_script(
        self,
        script_sha: _Text,
        script_content: _Text,
        keys: Iterable[_Text],
        args: Iterable[_RawArg],
        key_prefix: _Text = "",
        *,
        raw: Literal[True],
    ) -> Any: ...
    @overload
    def eval_script(
        self,
        script_sha: _Text,
        script_content: _Text,
        keys: Iterable[_Text],
        args: Iterable[_RawArg],
        key_prefix: _Text = "",
        *,
        raw: bool,
    ) -> Any: ...

class Pipeline:
    """Calls queued to run together in one round trip: client.pipeline(), then eval_sha and
    eval_script (each returns the pipeline), then execute()."""

    @overload
    def eval_sha(
        self, sha: _Text, keys: Iterable[_Text], args: Iterable[_Int], /, *, raw: Literal[False] = False
    ) -> Pipeline: ...
    @overload
    def eval_sha(
        self, sha: _Text, keys: Iterable[_Text], args: Iterable[_RawArg], /, *, raw: bool
    ) -> Pipeline: ...
    @overload
    def eval_script(
        self,
        script_sha: _Text,
        script_content: _Text,
        keys: Iterable[_Text],
        args: Iterable[_Int],
        key_prefix: _Text = "",
        *,
        raw: Literal[False] = False,
    ) -> Pipeline: ...
    @overload
    def eval_script(
        self,
        script_sha: _Text,
        script_content: _Text,
        keys: Iterable[_Text],
        args: Iterable[_RawArg],
        key_prefix: _Text = "",
        *,
        raw: bool,
    ) -> Pipeline: ...
    def execute(self) -> list[Any]:
        """Run every queued call in one round trip: one entry per call, in order, its result or
        the VelkError instance the call alone would have raised (returned, not raised)."""

    def __len__(self) -> int: ...

class AsyncRedisClient:
    """Redis connection pool for asyncio: calls are awaitable and run on the event loop that first
    uses the client (readiness callbacks and timers; no threads)."""

    def __init__(
        self,
        host: _Text = "127.0.0.1",
        port: _Int = 6379,
        pool_size: _Int = 5,
        timeout_ms: _Int = 200,
        log_file: _Text = "velk_debug.log",
        enable_console_logging: bool | None = False,
        *,
        username: _Text | None = None,
        password: _Text | None = None,
        db: _Int = 0,
        unix_socket: _Path | None = None,
        tls: bool | None = False,
        tls_ca_file: _Path | None = None,
        tls_cert_file: _Path | None = None,
        tls_key_file: _Path | None = None,
        tls_server_name: _Text | None = None,
        log_level: _LogLevel | str = "debug",
        cluster: bool | None = False,
        sentinels: Sequence[tuple[str, _Int]] | None = None,
        service_name: _Text | None = None,
        sentinel_username: _Text | None = None,
        sentinel_password: _Text | None = None,
    ) -> None: ...
    async def connect(self) -> None:
        """Open every pooled connection now; raises ConnectError when one cannot be opened."""

    async def ping(self) -> str:
        """PING; the server's status text ("PONG")."""

    async def load_script(self, script: _Text, /) -> str:
        """Cache Lua script on Redis. Returns SHA1."""

    @overload
    async def eval_sha(
        self, sha: _Text, keys: Iterable[_Text], args: Iterable[_Int], /, *, raw: Literal[False] = False
    ) -> list[int]: ...
    @overload
    async def eval_sha(
        self, sha: _Text, keys: Iterable[_Text], args: Iterable[_RawArg], /, *, raw: Literal[True]
    ) -> Any: ...
    @overload
    async def eval_sha(self, sha: _Text, keys: Iterable[_Text], args: Iterable[_RawArg], /, *, raw: bool) -> Any: ...
    @overload
    async def eval_script(
        self,
        script_sha: _Text,
        script_content: _Text,
        keys: Iterable[_Text],
        args: Iterable[_Int],
        key_prefix: _Text = "",
        *,
        raw: Literal[False] = False,
    ) -> list[int]: ...
    @overload
    async def eval_script(
        self,
        script_sha: _Text,
        script_content: _Text,
        keys: Iterable[_Text],
        args: Iterable[_RawArg],
        key_prefix: _Text = "",
        *,
        raw: Literal[True],
    ) -> Any: ...
    @overload
    async def eval_script(
        self,
        script_sha: _Text,
        script_content: _Text,
        keys: Iterable[_Text],
        args: Iterable[_RawArg],
        key_prefix: _Text = "",
        *,
        raw: bool,
    ) -> Any: ...
    async def close(self) -> None:
        """Close the pool once the calls already made have their replies. Later calls raise ClientClosed."""

    def pipeline(self) -> AsyncPipeline:
        """Create a pipeline bound to this client."""

    async def __aenter__(self) -> AsyncRedisClient: ...
    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
        /,
    ) -> None: ...

class AsyncPipeline:
    """Calls queued to run together: client.pipeline(), then eval_sha and eval_script (each returns
    the pipeline), then `await execute()`."""

    def __len__(self) -> int: ...
    @overload
    def eval_sha(
        self, sha: _Text, keys: Iterable[_Text], args: Iterable[_Int], /, *, raw: Literal[False] = False
    ) -> AsyncPipeline: ...
    @overload
    def eval_sha(
        self, sha: _Text, keys: Iterable[_Text], args: Iterable[_RawArg], /, *, raw: bool
    ) -> AsyncPipeline: ...
    @overload
    def eval_script(
        self,
        script_sha: _Text,
        script_content: _Text,
        keys: Iterable[_Text],
        args: Iterable[_Int],
        key_prefix: _Text = "",
        *,
        raw: Literal[False] = False,
    ) -> AsyncPipeline: ...
    @overload
    def eval_script(
        self,
        script_sha: _Text,
        script_content: _Text,
        keys: Iterable[_Text],
        args: Iterable[_RawArg],
        key_prefix: _Text = "",
        *,
        raw: bool,
    ) -> AsyncPipeline: ...
    async def execute(self) -> list[Any]:
        """One entry per call, in order: its result (as the single call returns it), or the VelkError
        instance the call alone would have raised (returned, not raised)."""
