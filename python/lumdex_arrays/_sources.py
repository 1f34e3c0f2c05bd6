"""Where a read's bytes come from: a local path read by the native reader, a binary file object,
a compressed file decompressed by its suffix, a URL or an fsspec `OpenFile` opened through
fsspec; and the folders and glob patterns that name many files. Every entry of the package
resolves its sources here, so that each kind behaves the same everywhere."""

from __future__ import annotations

import errno
import glob
import importlib
import io
import os
import re
import sys
from collections.abc import Callable, Generator, Mapping
from contextlib import ExitStack, contextmanager
from dataclasses import dataclass
from typing import IO, Any, Protocol, cast

from . import _native
from ._errors import FailureKind, PlotFileError, PlotFileOSError, open_error, open_error_class

_WINDOWS = sys.platform == "win32"

COMPRESSIONS = ("gzip", "bz2", "xz", "zstd")
_SUFFIXES = {".gz": "gzip", ".bz2": "bz2", ".xz": "xz", ".zst": "zstd"}
# fsspec's names for the compressions that are also this package's.
_FSSPEC_NAMES = {"gzip": "gzip", "bz2": "bz2", "xz": "xz", "lzma": "xz", "zstd": "zstd"}

# A scheme of two or more letters (one letter is a Windows drive), then "://", or a chain of
# fsspec protocols ("simplecache::s3://...").
_URL = re.compile(r"[A-Za-z][A-Za-z0-9+.\-]+(://|::)")
_GLOB_MAGIC = re.compile(r"[*?[]")

# The text of an open failure's kind, by the OSError subclass, for an error without a code.
_KIND_NAMES: dict[type[OSError], str] = {
    FileNotFoundError: "NotFound",
    PermissionError: "PermissionDenied",
    IsADirectoryError: "IsADirectory",
    NotADirectoryError: "NotADirectory",
    FileExistsError: "AlreadyExists",
    InterruptedError: "Interrupted",
    BlockingIOError: "WouldBlock",
    TimeoutError: "TimedOut",
    ConnectionRefusedError: "ConnectionRefused",
    ConnectionResetError: "ConnectionReset",
    ConnectionAbortedError: "ConnectionAborted",
    BrokenPipeError: "BrokenPipe",
}


class OpenFileLike(Protocol):
    """An fsspec `OpenFile`: its file system and the path in it."""

    @property
    def fs(self) -> Any: ...
    @property
    def path(self) -> str: ...


@dataclass(frozen=True, slots=True)
class Resolved:
    """A source checked and resolved, not yet opened. `path` is what results and errors show
    (None for a file object); `local` the path in the system's form when the native reader reads
    the file itself, by path (threads, a size, offsets), else None: the source is then read as
    a stream, opened by `opened`."""

    path: str | None
    local: str | bytes | None
    stream: Any = None  # the caller's file object
    compression: str | None = None
    fs: Any = None  # the fsspec file system and the path in it, for a remote source
    fs_path: str | None = None
    fs_compression: str | None = None  # a compression of fsspec's own that this package lacks

    @property
    def by_path(self) -> str | bytes | None:
        """The path the native reader opens itself, or None when the source is a stream."""
        return self.local if self.compression is None else None

    @property
    def identity(self) -> int | None:
        """The id of the caller's object that can be read only once, if any."""
        return id(self.stream) if self.stream is not None else None

    @contextmanager
    def opened(self) -> Generator[Any]:
        """What the native reader takes: the local path as it is, else a binary stream, closed
        on leaving (the caller's own file object is left open)."""
        if self.by_path is not None:
            try:
                yield self.by_path
            except PlotFileError as error:
                _note_compression(error, self.by_path)
                raise
            return
        with ExitStack() as stack:
            if self.stream is not None:
                raw = self.stream
            elif self.local is not None:
                raw = stack.enter_context(_open_local(self.local, self.path))
            else:
                raw = stack.enter_context(self._open_remote())
                if self.fs_compression is not None:
                    compr: Any = importlib.import_module("fsspec.compression").compr
                    raw = stack.enter_context(compr[self.fs_compression](raw, mode="rb"))
            if self.compression is not None:
                raw = stack.enter_context(_decompressing(raw, self.compression))
            yield raw

    def _open_remote(self) -> IO[bytes]:
        protocols = self.fs.protocol
        streamed = {"http", "https"} & set(
            (protocols,) if isinstance(protocols, str) else protocols
        )
        # Read from start to end, an HTTP file is fetched by one GET, which needs no range
        # requests of the server, unless the caller chose a block size.
        blocks = (
            {"block_size": 0} if streamed and "block_size" not in self.fs.storage_options else {}
        )
        try:
            return cast("IO[bytes]", self.fs.open(self.fs_path, mode="rb", **blocks))
        except OSError as error:
            raise open_failure(error, self.path) from error


def resolve(source: object, compression: object, storage_options: object) -> Resolved:
    """The source checked against the arguments that say how to open it; nothing is opened.
    Raises TypeError and ValueError for the arguments, ImportError for a package the source
    needs that is not installed."""
    asked = _compression_asked(compression)
    if storage_options is not None and not isinstance(storage_options, Mapping):
        raise TypeError(
            f"storage_options must be a mapping or None, not {type(storage_options).__name__}"
        )
    options = cast("Mapping[str, Any] | None", storage_options)
    if isinstance(source, str) and is_url(source):
        return _resolve_url(source, asked, options or {})
    fsspec: Any = sys.modules.get("fsspec")
    if fsspec is not None and isinstance(source, fsspec.core.OpenFile):
        _no_options(options, "an fsspec OpenFile, which has its own")
        return _resolve_open_file(cast(OpenFileLike, source), asked)
    _no_options(options, "a local path or a file object")
    target, path = source_of(source)
    if path is None:
        # A file object has no name to infer from: only a compression named applies.
        name = None if asked == "infer" else asked
        if name is not None:
            _check_available(name)
        return Resolved(path=None, local=None, stream=target, compression=name)
    name = _inferred(path) if asked == "infer" else asked
    if name is not None:
        _check_available(name)
    return Resolved(path=path, local=target, compression=name)


def source_of(source: object) -> tuple[Any, str | None]:
    """What the native reader takes for a source (a path in the system's form, or the file
    object), and the path as a str (None for a file object)."""
    if isinstance(source, (str, bytes, os.PathLike)):
        named = cast("str | bytes | os.PathLike[str]", source)
        if _WINDOWS:
            # Windows names files in UTF-16: the str goes as it is, an unpaired surrogate kept,
            # as open passes it.
            path = os.fsdecode(named)
            return path, path
        encoded = os.fsencode(named)
        return encoded, os.fsdecode(encoded)
    if isinstance(source, io.TextIOBase):
        raise TypeError("source is a text stream: open the file in binary mode ('rb')")
    if callable(getattr(source, "read", None)):
        return source, None
    raise TypeError(
        "source must be a path (str, bytes or os.PathLike), a URL, an fsspec OpenFile or a "
        f"binary file object, not {type(source).__name__}"
    )


def is_url(name: str) -> bool:
    """Whether a str names a URL (`s3://...`, `file://...`, fsspec's `a::b://...`)."""
    return _URL.match(name) is not None and "://" in name


def expand_paths(source: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> list[str]:
    """The files one name stands for, as `str`: a folder's `*.plt` (not recursive), a glob
    pattern's matches (`**` too), folders left out, each sorted; a URL, an existing file or any
    other path as the one name. A folder or pattern that gives nothing raises
    FileNotFoundError."""
    if not isinstance(cast(object, source), (str, bytes, os.PathLike)):
        raise TypeError(f"a path must be a str, bytes or os.PathLike, not {type(source).__name__}")
    name = os.fsdecode(source)
    if is_url(name):
        return [name]
    if os.path.isdir(name):
        found = _files(glob.glob(os.path.join(glob.escape(name), "*.plt")))
        if not found:
            raise FileNotFoundError(errno.ENOENT, "no *.plt file in the folder", name)
        return found
    if _GLOB_MAGIC.search(name) and not os.path.lexists(name):
        found = _files(glob.glob(name, recursive=True))
        if not found:
            raise FileNotFoundError(errno.ENOENT, "no file matches the pattern", name)
        return found
    return [name]


def _files(names: list[str]) -> list[str]:
    return sorted(name for name in names if not os.path.isdir(name))


def open_failure(error: OSError, path: str | None) -> PlotFileOSError:
    """The package's error for an open that failed in Python code: with the system's code, the
    message and class the native reader's own open gives for it; without (an HTTP 404, say),
    the class of the OSError subclass and its text in the message."""
    code = getattr(error, "winerror", None) if _WINDOWS else error.errno
    if isinstance(code, int) and code > 0:
        message = _native.open_message(code, "", "")
        strerror = error.strerror or os.strerror(error.errno or 0)
        return open_error(code, message, strerror, path=path, kind="OPEN")
    like = next((t for t in type(error).__mro__ if t in _KIND_NAMES), OSError)
    text = str(error)
    described = f"{type(error).__name__}: {text}" if text else type(error).__name__
    message = _native.open_message(None, _KIND_NAMES.get(like, "Other"), described)
    cls = open_error_class(like)
    return cls(message, path=path, errno=error.errno, strerror=error.strerror)


def _compression_asked(compression: object) -> str | None:
    if compression is None:
        return None
    if compression == "infer" or compression in COMPRESSIONS:
        return str(compression)
    if not isinstance(compression, str):
        raise TypeError(f"compression must be a str or None, not {type(compression).__name__}")
    raise ValueError(
        "compression must be 'infer', None or one of "
        f"{', '.join(repr(n) for n in COMPRESSIONS)}, not {compression!r}"
    )


def _inferred(name: str) -> str | None:
    lowered = name.lower()
    return next((c for s, c in _SUFFIXES.items() if lowered.endswith(s)), None)


def _no_options(options: Mapping[str, Any] | None, what: str) -> None:
    if options is not None:
        raise ValueError(f"storage_options apply to a URL opened through fsspec, not to {what}")


def _fsspec() -> Any:
    try:
        return importlib.import_module("fsspec")
    except ImportError:
        raise ImportError(
            "a URL is opened through fsspec, which is not installed: pip install fsspec "
            "(or the extra lumdex[remote]), and the package of the URL's protocol (s3fs, "
            "gcsfs, adlfs, aiohttp for http)"
        ) from None


def _resolve_url(url: str, asked: str | None, options: Mapping[str, Any]) -> Resolved:
    fs, fs_path = _fsspec().core.url_to_fs(url, **options)
    name = _inferred(fs_path) if asked == "infer" else asked
    return _remote(url, fs, fs_path, name, None)


def _resolve_open_file(opened: OpenFileLike, asked: str | None) -> Resolved:
    mode = str(getattr(opened, "mode", "rb"))
    if "r" not in mode:
        raise ValueError(f"the OpenFile is opened for writing (mode {mode!r}), not for reading")
    if "b" not in mode:
        raise TypeError("source is a text stream: open the file in binary mode ('rb')")
    own = getattr(opened, "compression", None)
    fs, fs_path = opened.fs, opened.path
    shown = str(fs.unstrip_protocol(fs_path))
    if own is not None:
        if own not in _FSSPEC_NAMES:
            return _remote(shown, fs, fs_path, None, own)
        name: str | None = _FSSPEC_NAMES[own]
    else:
        name = _inferred(fs_path) if asked == "infer" else asked
    return _remote(shown, fs, fs_path, name, None)


def _remote(
    shown: str, fs: Any, fs_path: str, name: str | None, fs_compression: str | None
) -> Resolved:
    if name is not None:
        _check_available(name)
    local = sys.modules.get("fsspec.implementations.local")
    if local is not None and isinstance(fs, local.LocalFileSystem):
        # A file of this machine is read by the native reader, as its path would be.
        target, _ = source_of(fs._strip_protocol(fs_path))
        if fs_compression is None:
            return Resolved(path=shown, local=target, compression=name)
    return Resolved(
        path=shown,
        local=None,
        compression=name,
        fs=fs,
        fs_path=fs_path,
        fs_compression=fs_compression,
    )


def _zstd_opener() -> Callable[[IO[bytes]], IO[bytes]]:
    if sys.version_info >= (3, 14):
        try:
            from compression import zstd
        except ImportError:  # a build without the optional module
            pass
        else:
            return lambda raw: cast("IO[bytes]", zstd.ZstdFile(raw, mode="rb"))
    try:
        zstandard: Any = importlib.import_module("zstandard")
    except ImportError:
        raise ImportError(
            "zstd is read through compression.zstd (Python 3.14 and later) or the zstandard "
            "package, neither of which is here: pip install zstandard"
        ) from None
    return lambda raw: cast(
        "IO[bytes]",
        zstandard.ZstdDecompressor().stream_reader(raw, read_across_frames=True, closefd=False),
    )


def _check_available(name: str) -> None:
    if name == "zstd":
        _zstd_opener()


def _decompressing(raw: IO[bytes], name: str) -> IO[bytes]:
    if name == "gzip":
        import gzip

        return cast("IO[bytes]", gzip.GzipFile(fileobj=raw, mode="rb"))
    if name == "bz2":
        import bz2

        return cast("IO[bytes]", bz2.BZ2File(raw, mode="rb"))
    if name == "xz":
        import lzma

        return cast("IO[bytes]", lzma.LZMAFile(raw, mode="rb"))
    return _zstd_opener()(raw)


# How each compression's files begin.
_MAGIC = {
    b"\x1f\x8b": "gzip",
    b"BZh": "bz2",
    b"\xfd7zXZ\x00": "xz",
    b"\x28\xb5\x2f\xfd": "zstd",
}


def _note_compression(error: PlotFileError, local: str | bytes) -> None:
    """A note on the failure of a file read as it is that begins as a compressed file does."""
    if error.kind in (FailureKind.OPEN, FailureKind.NUL_IN_PATH):
        return
    try:
        with open(local, "rb") as file:
            start = file.read(6)
    except (OSError, ValueError):
        return
    name = next((n for magic, n in _MAGIC.items() if start.startswith(magic)), None)
    if name is not None:
        error.add_note(
            f"the file begins as a {name} file does: pass compression={name!r} to read it "
            "decompressed"
        )


def _open_local(local: str | bytes, path: str | None) -> IO[bytes]:
    try:
        return open(local, "rb")  # noqa: SIM115 - closed by the caller's stack
    except (OSError, ValueError) as error:
        # The native reader's own open says why, with its message and class (a NUL in the
        # path too, which open refuses with ValueError).
        failure: PlotFileError | None = None
        try:
            _native.info(source=local, make_error=_open_error_maker(path))
        except PlotFileError as raised:
            if raised.kind in (FailureKind.OPEN, FailureKind.NUL_IN_PATH):
                failure = raised
        if failure is None:
            if not isinstance(error, OSError):
                raise
            failure = open_failure(error, path)
        raise failure from None


def _open_error_maker(path: str | None) -> Callable[..., PlotFileError]:
    from ._read import error_maker  # _read resolves its sources here

    return error_maker(path)
