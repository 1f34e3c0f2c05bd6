"""Sources beyond a plain path or file object: compressed files decompressed by their suffix or a
name, URLs and fsspec OpenFiles (memory file system, a real HTTP server with and without range
requests, file://), and folders and glob patterns for read_many. Values and failures are those
of a full read of the same bytes; a source that cannot be opened raises the matching class."""

from __future__ import annotations

import bz2
import gzip
import http.server
import io
import lzma
import os
import pathlib
import sys
import threading
import zipfile

import lumdex_arrays
import numpy as np
import pytest
from lumdex_arrays._sources import expand_paths
from plot_files import plot_text

N = 30
TEXT = plot_text([[f"{b}.{p}" for p in range(11)] for b in range(N)], 12)
# Over 1 MiB: read in more than one piece.
BIG = plot_text([[f"{b}.{p}" for p in range(11)] for b in range(10000)], 12)
DAMAGED = {
    "bad number": TEXT.replace("        17.4", "        17,4"),
    "short file": TEXT[: TEXT.index(" STEP 20") + 30],
    "bad count": TEXT.replace("ZANDRO PLOT FILE   11", "ZANDRO PLOT FILE"),
    "not UTF-8": TEXT.encode().replace(b"PARAM_004", b"PARAM_\xff04"),
}


def zstd_compress(data: bytes) -> bytes:
    if sys.version_info >= (3, 14):
        from compression import zstd

        return zstd.compress(data)
    zstandard = pytest.importorskip("zstandard", reason="zstd before 3.14 needs zstandard")
    # Two frames: a reader that stopped at the first would lose the second half.
    half = len(data) // 2
    compressor = zstandard.ZstdCompressor()
    return compressor.compress(data[:half]) + compressor.compress(data[half:])


COMPRESSORS = {
    ".gz": ("gzip", gzip.compress),
    ".bz2": ("bz2", bz2.compress),
    ".xz": ("xz", lzma.compress),
    ".zst": ("zstd", zstd_compress),
}
SUFFIXES = [
    ".gz",
    ".bz2",
    ".xz",
    pytest.param(".zst", marks=pytest.mark.integration),
]


def fields(plot: lumdex_arrays.Plot) -> tuple:
    return (
        plot.width,
        plot.names,
        plot.n_timesteps,
        plot.first_timestep,
        [plot.column(i).view(np.uint32).tobytes() for i in range(plot.n_parameters)],
    )


def failure_of(call) -> tuple:
    with pytest.raises(lumdex_arrays.PlotFileError) as raised:
        call()
    e = raised.value
    return type(e), e.message, e.line, e.timestep, e.parameter, e.kind


@pytest.fixture
def compressed(tmp_path):
    """compressed(text, suffix, name=None) -> the path of `text` compressed by its suffix."""

    def write(text: str | bytes, suffix: str, name: str | None = None) -> str:
        data = text.encode() if isinstance(text, str) else text
        path = tmp_path / (name or f"run.plt{suffix}")
        path.write_bytes(COMPRESSORS[suffix][1](data))
        return str(path)

    return write


@pytest.mark.parametrize("suffix", SUFFIXES)
def test_a_compressed_file_reads_as_its_bytes_do(write_plot, compressed, suffix):
    plain = lumdex_arrays.read(write_plot(TEXT))
    path = compressed(TEXT, suffix)
    calls = []
    got = lumdex_arrays.read(path, progress=lambda done, total: calls.append((done, total)))
    assert got.path == path and fields(got) == fields(plain)
    # One thread, no size known ahead: the total is None, the end the decompressed size.
    assert calls[0] == (0, None) and calls[-1] == (len(TEXT), None)
    chunks = list(lumdex_arrays.iter_chunks(path, 7))
    assert [c.path for c in chunks] == [path] * 5
    assert np.array_equal(np.concatenate([c.column(3) for c in chunks]), plain.column(3))
    assert lumdex_arrays.info(path).n_timesteps == N
    assert fields(lumdex_arrays.read(path, timesteps=range(5, 9))) == fields(
        lumdex_arrays.read(write_plot(TEXT), timesteps=range(5, 9))
    )


@pytest.mark.parametrize("suffix", SUFFIXES)
def test_a_compression_named_reads_whatever_the_name_and_none_reads_raw(
    tmp_path, compressed, suffix
):
    name = COMPRESSORS[suffix][0]
    path = compressed(TEXT, suffix, name="RUN.DAT")
    expected = fields(lumdex_arrays.read(io.BytesIO(TEXT.encode())))
    assert fields(lumdex_arrays.read(path, compression=name)) == expected
    with open(path, "rb") as stream:
        assert fields(lumdex_arrays.read(stream, compression=name)) == expected
        assert not stream.closed  # the caller's object is left open
    upper = compressed(TEXT, suffix, name=f"RUN.PLT{suffix.upper()}")
    assert fields(lumdex_arrays.read(upper)) == expected
    with pytest.raises(lumdex_arrays.PlotFileError) as raw:
        lumdex_arrays.read(upper, compression=None)
    assert raw.value.kind in ("NOT_UTF8", "BAD_COUNT", "EMPTY")


@pytest.mark.parametrize("suffix", SUFFIXES)
def test_a_compressed_file_read_as_it_is_says_how_to_decompress_it(compressed, suffix):
    name = COMPRESSORS[suffix][0]
    for path, compression in (
        (compressed(TEXT, suffix, name="run.plt"), "infer"),
        (compressed(TEXT, suffix), None),
    ):
        with pytest.raises(lumdex_arrays.PlotFileError) as raised:
            lumdex_arrays.read(path, compression=compression)
        assert raised.value.__notes__ == [
            f"the file begins as a {name} file does: pass compression={name!r} to read it "
            "decompressed"
        ]
    with pytest.raises(lumdex_arrays.PlotFileError) as plain:
        lumdex_arrays.read(
            compressed(DAMAGED["bad count"], ".gz", name="x.plt"), compression="gzip"
        )
    assert not hasattr(plain.value, "__notes__")


@pytest.mark.parametrize("damage", DAMAGED)
def test_failures_of_a_compressed_file_keep_their_kind_and_place(write_plot, compressed, damage):
    text = DAMAGED[damage]
    path = compressed(text, ".gz")
    expected = failure_of(lambda: lumdex_arrays.read(write_plot(text)))
    assert failure_of(lambda: lumdex_arrays.read(path)) == expected
    with pytest.raises(lumdex_arrays.PlotFileError) as raised:
        lumdex_arrays.read_many([path])
    assert raised.value.path == path
    if expected[3] is not None:  # inside a block: the blocks before it are kept
        partial = lumdex_arrays.read(path, partial=True)
        whole = lumdex_arrays.read(write_plot(text), partial=True)
        assert fields(partial) == fields(whole)
        assert failure_of(lambda: (_ for _ in ()).throw(partial.failure)) == expected


def test_damaged_compression_is_a_read_error_at_the_line_being_read(tmp_path, compressed):
    cut = pathlib.Path(compressed(BIG, ".gz"))
    cut.write_bytes(cut.read_bytes()[:-200])
    with pytest.raises(lumdex_arrays.PlotFileError) as raised:
        lumdex_arrays.read(cut)
    error = raised.value
    assert error.kind == "READ_ERROR" and error.line is not None and error.line > 12
    assert isinstance(error.__cause__, EOFError)
    not_gzip = tmp_path / "plain.plt.gz"
    not_gzip.write_text(TEXT)
    with pytest.raises(lumdex_arrays.PlotFileError, match="BadGzipFile") as raised:
        lumdex_arrays.read(not_gzip)
    assert (raised.value.kind, raised.value.line) == ("READ_ERROR", 1)


@pytest.mark.parametrize("what", ["missing", "folder"])
def test_a_compressed_path_that_cannot_be_opened_fails_as_the_open_of_a_path(tmp_path, what):
    path = tmp_path / "run.plt.gz"
    if what == "folder":
        path.mkdir()
    with pytest.raises(lumdex_arrays.PlotFileOSError) as got:
        lumdex_arrays.read(path)
    with pytest.raises(lumdex_arrays.PlotFileOSError) as plain:
        lumdex_arrays.read(path, compression=None)
    fields_of = lambda e: (type(e), e.message, e.errno, e.kind, e.path)  # noqa: E731
    assert fields_of(got.value) == fields_of(plain.value)


def test_a_window_from_the_end_needs_a_regular_file(compressed):
    with pytest.raises(ValueError, match="only a regular file"):
        lumdex_arrays.read(compressed(TEXT, ".gz"), timesteps=slice(-3, None))


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ({"compression": "zip"}, ValueError, "compression must be 'infer', None or one of"),
        ({"compression": 1}, TypeError, "compression must be a str or None, not int"),
        ({"storage_options": {"anon": True}}, ValueError, "storage_options apply to a URL"),
        ({"storage_options": 1}, TypeError, "storage_options must be a mapping"),
    ],
)
def test_arguments_of_the_source_are_checked_before_it_is_opened(arguments, error, message):
    for call in (lumdex_arrays.read, lumdex_arrays.info, lumdex_arrays.read_many):
        with pytest.raises(error, match=message):
            call(["never-opened.plt"] if call is lumdex_arrays.read_many else "x.plt", **arguments)


def test_missing_packages_say_how_to_install_them(monkeypatch):
    monkeypatch.setitem(sys.modules, "fsspec", None)
    with pytest.raises(ImportError, match="pip install fsspec"):
        lumdex_arrays.read("s3://bucket/run.plt")
    if sys.version_info < (3, 14):
        monkeypatch.setitem(sys.modules, "zstandard", None)
        with pytest.raises(ImportError, match="pip install zstandard"):
            lumdex_arrays.read("run.plt.zst")


# ---------------------------------------------------------------------------------- fsspec


@pytest.fixture
def memory():
    """fsspec's memory file system, emptied after the test."""
    fsspec = pytest.importorskip("fsspec")
    fs = fsspec.filesystem("memory")
    yield fs
    fs.rm("/lumdex-test", recursive=True) if fs.exists("/lumdex-test") else None


@pytest.mark.integration
def test_urls_and_open_files_read_through_fsspec(memory, write_plot, compressed):
    import fsspec

    expected = fields(lumdex_arrays.read(write_plot(TEXT)))
    memory.pipe("/lumdex-test/run.plt", TEXT.encode())
    memory.pipe("/lumdex-test/run.plt.xz", lzma.compress(TEXT.encode()))
    for url in ("memory://lumdex-test/run.plt", "memory://lumdex-test/run.plt.xz"):
        got = lumdex_arrays.read(url)
        assert got.path == url and fields(got) == expected
        assert fields(lumdex_arrays.read(fsspec.open(url))) == expected
    opened = fsspec.open("memory://lumdex-test/run.plt.xz", compression="xz")
    assert fields(lumdex_arrays.read(opened)) == expected
    # A compression of fsspec's own that the package lacks: fsspec's reader.
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w") as made:
        made.writestr("run.plt", TEXT)
    memory.pipe("/lumdex-test/run.zip", archive.getvalue())
    opened = fsspec.open("memory://lumdex-test/run.zip", compression="zip")
    assert fields(lumdex_arrays.read(opened)) == expected
    assert lumdex_arrays.info("memory://lumdex-test/run.plt").n_timesteps == N
    assert [
        c.n_timesteps for c in lumdex_arrays.iter_chunks("memory://lumdex-test/run.plt", 20)
    ] == [20, 10]
    # A file:// URL of this machine's file is read by path, in threads if asked.
    local = pathlib.Path(compressed(TEXT, ".gz")).with_suffix("")
    local.write_text(TEXT)
    url = local.as_uri()
    totals = set()
    got = lumdex_arrays.read(url, threads=2, progress=lambda done, total: totals.add(total))
    assert got.path == url and fields(got) == expected
    assert totals == {len(TEXT)}  # read by its path: the size is known
    assert fields(lumdex_arrays.read(url + ".gz")) == expected


@pytest.mark.integration
def test_a_remote_source_that_cannot_be_opened_or_read_fails_in_its_place(memory):
    memory.pipe("/lumdex-test/bad.plt", DAMAGED["bad number"].encode())
    missing = "memory://lumdex-test/missing.plt"
    with pytest.raises(lumdex_arrays.PlotFileNotFoundError) as raised:
        lumdex_arrays.read(missing)
    error = raised.value
    assert (error.path, error.kind, error.filename) == (missing, "OPEN", missing)
    assert error.message.startswith("Plot file not found!: Error { kind: NotFound, message: ")
    assert isinstance(error.__cause__, FileNotFoundError)
    bad = "memory://lumdex-test/bad.plt"
    results = lumdex_arrays.read_many([missing, bad], errors="return")
    assert [type(r) for r in results] == [
        lumdex_arrays.PlotFileNotFoundError,
        lumdex_arrays.PlotFileError,
    ]
    assert results[1].path == bad and results[1].kind == "BAD_NUMBER"


class _Server(http.server.ThreadingHTTPServer):
    def __init__(self, ranges: bool) -> None:
        super().__init__(("127.0.0.1", 0), _Handler)
        self.ranges = ranges
        self.files: dict[str, bytes] = {}
        self.requests: list[tuple[str, str, str | None, str | None]] = []


class _Handler(http.server.BaseHTTPRequestHandler):
    server: _Server

    def log_message(self, *args: object) -> None:
        pass

    def do_HEAD(self) -> None:
        self._answer(body=False)

    def do_GET(self) -> None:
        self._answer(body=True)

    def _answer(self, body: bool) -> None:
        asked = self.headers.get("Range")
        self.server.requests.append((self.command, self.path, asked, self.headers.get("X-Token")))
        data = self.server.files.get(self.path)
        if data is None:
            self.send_error(404)
            return
        start, end = 0, len(data)
        if self.server.ranges and asked:
            first, _, last = asked.removeprefix("bytes=").partition("-")
            start, end = int(first), min(int(last) + 1 if last else len(data), len(data))
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{end - 1}/{len(data)}")
        else:
            self.send_response(200)  # a server that does not answer ranges sends it all
        if self.server.ranges:
            self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(end - start))
        self.end_headers()
        if body:
            self.wfile.write(data[start:end])


@pytest.fixture(params=[True, False], ids=["ranges", "no ranges"])
def server(request):
    pytest.importorskip("fsspec")
    pytest.importorskip("aiohttp")
    served = _Server(ranges=request.param)
    thread = threading.Thread(target=served.serve_forever, daemon=True)
    thread.start()
    yield served
    served.shutdown()
    served.server_close()
    thread.join()


@pytest.mark.integration
def test_a_file_over_http_reads_as_its_bytes_do(server, write_plot):
    server.files = {"/run.plt": BIG.encode(), "/run.plt.gz": gzip.compress(TEXT.encode())}
    base = f"http://127.0.0.1:{server.server_address[1]}"
    token = {"headers": {"X-Token": "t0k"}}
    # Small blocks: a server that answers ranges is asked for many.
    options = {**token, "block_size": 4096} if server.ranges else token
    got = lumdex_arrays.read(f"{base}/run.plt", storage_options=options)
    assert got.path == f"{base}/run.plt"
    assert fields(got) == fields(lumdex_arrays.read(write_plot(BIG)))
    gz = lumdex_arrays.read(f"{base}/run.plt.gz", storage_options=token)
    assert fields(gz) == fields(lumdex_arrays.read(write_plot(TEXT)))
    assert server.requests and all(r[3] == "t0k" for r in server.requests)
    ranged = [r for r in server.requests if r[2] is not None]
    assert ranged != [] if server.ranges else ranged == [], server.requests
    with pytest.raises(lumdex_arrays.PlotFileNotFoundError) as raised:
        lumdex_arrays.read(f"{base}/missing.plt", storage_options=token)
    assert raised.value.path == f"{base}/missing.plt"


# --------------------------------------------------------------------- folders and patterns


@pytest.fixture
def folder(tmp_path, write_plot):
    """A folder of three plot files, a file of another suffix, a sub-folder with one more."""
    for name in ("b.plt", "a.plt", "c.plt", "notes.txt", "sub/d.plt"):
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).write_text(TEXT)
    (tmp_path / "dir.plt").mkdir()
    return tmp_path


def test_folders_and_patterns_expand_sorted(folder):
    names = lambda paths: [os.path.relpath(p, folder) for p in paths]  # noqa: E731
    assert names(expand_paths(folder)) == ["a.plt", "b.plt", "c.plt"]
    assert names(expand_paths(str(folder / "[bc].plt"))) == ["b.plt", "c.plt"]
    assert names(expand_paths(folder / "**" / "*.plt")) == [
        "a.plt",
        "b.plt",
        "c.plt",
        os.path.join("sub", "d.plt"),
    ]
    literal = folder / "run[1].plt"
    literal.write_text(TEXT)  # an existing name is itself, not a pattern
    assert expand_paths(str(literal)) == [str(literal)]
    assert expand_paths(str(folder / "none.plt")) == [str(folder / "none.plt")]
    assert expand_paths("s3://bucket/*.plt") == ["s3://bucket/*.plt"]


@pytest.mark.parametrize("call", [lumdex_arrays.read_many, lumdex_arrays.iter_many])
def test_read_many_takes_a_folder_a_pattern_or_one_file(folder, call):
    def paths(source):
        results = list(call(source))
        if call is lumdex_arrays.iter_many:
            results = [plot for _, plot in sorted(results, key=lambda r: r[0])]
        return [plot.path for plot in results]

    expected = [str(folder / n) for n in ("a.plt", "b.plt", "c.plt")]
    assert paths(folder) == expected
    assert paths(str(folder / "*.plt")) == expected
    assert paths(str(folder / "b.plt")) == [str(folder / "b.plt")]
    with pytest.raises(FileNotFoundError, match="no file matches the pattern"):
        call(str(folder / "*.dat"))
    empty = folder / "empty"
    empty.mkdir()
    with pytest.raises(FileNotFoundError, match=r"no \*\.plt file in the folder"):
        call(empty)
