"""Velk Core: High-performance C++ Rate Limiter Engine"""

from collections.abc import Iterable
from typing import SupportsIndex, TypeAlias

# A text argument: str travels as its UTF-8 bytes, bytes and bytearray as they are.
_Text: TypeAlias = str | bytes | bytearray
# An integer argument: int, or anything with __index__ (never a float, Decimal or Fraction).
_Int: TypeAlias = SupportsIndex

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
    ) -> None:
        """Initialize Redis Connection Pool

        release_gil: let other Python threads run while a call waits on the network, on a free
        pooled connection or between retries; use it in threaded servers and with asyncio.to_thread.
        """

    def ping(self) -> str:
        """Thread-safe PING"""

    def load_script(self, arg0: _Text, /) -> str:
        """Cache Lua script on Redis. Returns SHA1."""

    def eval_sha(self, arg0: _Text, arg1: Iterable[_Text], arg2: Iterable[_Int], /) -> list[int]:
        """Execute cached script by SHA1."""

    def eval_script(
        self,
        script_sha: _Text,
        script_content: _Text,
        keys: Iterable[_Text],
        args: Iterable[_Int],
        key_prefix: _Text = "",
    ) -> list[int]:
        """Execute with automatic fallback (EVALSHA -> SCRIPT LOAD -> EVALSHA). Hashing is performed internally."""
