"""The Python module against the program and the library's rules."""
import errno
import io
import json
import os
import pickle
import shutil
import signal
import subprocess
import sys
import threading
import time
import zlib

import numpy
import pytest
from PIL import Image

import ombrette

OMBRETTE_BIN = os.environ.get("OMBRETTE_BIN")
FIXED_CLOCK_LIB = os.environ.get("FIXED_CLOCK_LIB")
# The seed of a program run under the fixed clock: time ^ pid.
FIXED_SEED = 1700000000 ^ 4242

needs_program = pytest.mark.skipif(not OMBRETTE_BIN, reason="the program's path is not given")


def png_bytes(image):
    out = io.BytesIO()
    image.save(out, "PNG")
    return out.getvalue()


def rgba_of(png):
    return numpy.asarray(Image.open(io.BytesIO(png)).convert("RGBA"))


def program(png, dither, colors=256, best=False):
    env = dict(os.environ)
    if dither:
        env["LD_PRELOAD"] = FIXED_CLOCK_LIB
    mode = ["-best"] if best else []
    r = subprocess.run([OMBRETTE_BIN] + mode + ["-fs" if dither else "-ordered", str(colors)], input=png,
                       capture_output=True, env=env, check=True)
    return r.stdout


def images():
    rng = numpy.random.default_rng(5)
    y, x = numpy.mgrid[0:45, 0:70]
    rgba = numpy.stack([x * 3, y * 5, (x ^ y) * 2, 128 + (x + y) % 128], axis=2).astype(numpy.uint8)
    noise = rng.integers(0, 256, size=(60, 50, 4), dtype=numpy.uint8)
    noise[:, :25, 3] = 255
    rgb = numpy.stack([x * 3, 255 - y * 4, (x * y) % 256], axis=2).astype(numpy.uint8)
    la = numpy.stack([(x * 3) % 256, (y * 9) % 256], axis=2).astype(numpy.uint8)
    pal = Image.fromarray(((x // 7 + y // 9) % 12).astype(numpy.uint8), "P")
    pal.putpalette(bytes(v for i in range(12) for v in (i * 20, 90, 255 - i * 9)))
    pal.info["transparency"] = bytes([0, 60, 120])
    return {
        "rgba": Image.fromarray(rgba, "RGBA"),
        "noisy rgba": Image.fromarray(noise, "RGBA"),
        "rgb": Image.fromarray(rgb, "RGB"),
        "grey and alpha": Image.fromarray(la, "LA"),
        "palette": pal,
    }


@needs_program
@pytest.mark.parametrize("name", list(images()))
def test_quantize_gives_the_programs_pixels(name):
    image = images()[name]
    png = png_bytes(image)
    for colors in (256, 16):
        # Without diffusion: the program's output for the same PNG.
        got = ombrette.quantize(image, colors=colors, dither=False)
        assert got.mode == "P"
        assert numpy.array_equal(rgba_of(png_bytes(got)), rgba_of(program(png, False, colors)))
        # With diffusion and a seed: what convert gives with that seed.
        got = ombrette.quantize(image, colors=colors, seed=77)
        assert numpy.array_equal(rgba_of(png_bytes(got)), rgba_of(ombrette.convert(png, colors=colors, seed=77)))


@pytest.mark.parametrize("name", ["rgba", "noisy rgba", "rgb"])
def test_encode_writes_what_convert_writes(name):
    image = images()[name]
    png = png_bytes(image)
    for colors, dither, level in ((256, True, 9), (16, False, 9), (40, True, 2)):
        got = ombrette.encode(ombrette.quantize(image, colors=colors, dither=dither, seed=9), compression_level=level)
        assert got == ombrette.convert(png, colors=colors, dither=dither, seed=9, compression_level=level)
    # A remapped image and one with a single transparent index read back as they were.
    palette = [(0, 0, 0, 0), (255, 0, 0, 255), (0, 0, 255, 128)]
    remapped = ombrette.remap(image, palette, dither=False)
    back = Image.open(io.BytesIO(ombrette.encode(remapped)))
    assert back.tobytes() == remapped.tobytes() and back.info.get("transparency") == bytes([0, 255, 128])
    with pytest.raises(TypeError, match='mode "P"'):
        ombrette.encode(image)
    with pytest.raises(ValueError, match="compression_level"):
        ombrette.encode(remapped, compression_level=0)
    broken = remapped.copy()
    broken.putpalette(bytes([1, 2, 3]))
    with pytest.raises(ombrette.Error) as e:
        ombrette.encode(broken)
    assert e.value.status == "OMB_ERROR_ARGUMENT"


@needs_program
@pytest.mark.parametrize("name", list(images()))
def test_convert_gives_the_programs_bytes(name):
    png = png_bytes(images()[name])
    assert ombrette.convert(png, dither=False) == program(png, False)
    assert ombrette.convert(png, colors=16, dither=False) == program(png, False, 16)
    assert ombrette.convert(png, seed=FIXED_SEED) == program(png, True)


@needs_program
@pytest.mark.parametrize("name", list(images()))
def test_best_gives_the_programs_best_bytes(name, tmp_path):
    image = images()[name]
    png = png_bytes(image)
    src = tmp_path / "in.png"
    src.write_bytes(png)
    for colors in (256, 16):
        for dither in (False, True):
            want = program(png, dither, colors, best=True)
            # The seed is not used by the mode.
            assert ombrette.convert(png, colors=colors, dither=dither, seed=5, best=True) == want
            got = ombrette.quantize(image, colors=colors, dither=dither, best=True)
            assert numpy.array_equal(rgba_of(png_bytes(got)), rgba_of(want))
            dst = ombrette.convert_file(src, tmp_path / "out.png", colors=colors, dither=dither, force=True,
                                        best=True)
            assert open(dst, "rb").read() == want


def test_best_is_off_by_default_and_reaches_every_call(tmp_path):
    import inspect
    for f in (ombrette.quantize, ombrette.remap, ombrette.convert, ombrette.convert_file, ombrette.convert_files):
        assert inspect.signature(f).parameters["best"].default is False, f.__name__
    image = images()["noisy rgba"]
    png = png_bytes(image)
    best = ombrette.convert(png, colors=16, dither=False, best=True)
    assert best != ombrette.convert(png, colors=16, dither=False)
    # The same on any count of threads, and from a batch.
    one = numpy.asarray(ombrette.quantize(image, colors=16, threads=1, best=True))
    assert numpy.array_equal(one, numpy.asarray(ombrette.quantize(image, colors=16, threads=4, best=True)))
    assert not numpy.array_equal(one, numpy.asarray(ombrette.quantize(image, colors=16, threads=1, seed=0)))
    path = tmp_path / "noisy.png"
    path.write_bytes(png)
    [out] = ombrette.convert_files([path], colors=16, dither=False, best=True)
    assert out == str(tmp_path / "noisy-or8.png")
    assert open(out, "rb").read() == best
    # remap: the caller's palette kept, mapped as the mode maps to its own
    # palette: given the palette quantize chose, its very indices.
    q = ombrette.quantize(image, colors=16, dither=False, best=True)
    got = ombrette.remap(image, q, dither=False, best=True)
    assert got.getpalette() == q.getpalette()
    assert numpy.array_equal(numpy.asarray(got), numpy.asarray(q))
    assert not numpy.array_equal(numpy.asarray(ombrette.remap(image, q, dither=False)), numpy.asarray(q))


def test_arrays_of_every_layout():
    image = images()["rgba"]
    a = numpy.asarray(image)
    want = numpy.asarray(ombrette.quantize(image, colors=32, dither=False))
    assert numpy.array_equal(numpy.asarray(ombrette.quantize(a, colors=32, dither=False)), want)
    # Not C-contiguous: a flipped view flipped back, and a Fortran-ordered copy.
    flipped = a[::-1][::-1]
    fortran = numpy.asfortranarray(a)
    for arr in (flipped, fortran):
        assert numpy.array_equal(numpy.asarray(ombrette.quantize(arr, colors=32, dither=False)), want)
    # Three channels, widened to opaque RGBA: contiguous, a view that skips
    # the alpha, and through remap; each as the RGBA image would give.
    rgb_image = images()["rgb"]
    want = numpy.asarray(ombrette.quantize(rgb_image.convert("RGBA"), dither=False))
    rgb = numpy.asarray(rgb_image)
    for arr in (rgb, numpy.dstack([rgb, numpy.zeros(rgb.shape[:2], numpy.uint8)])[:, :, :3], rgb_image):
        assert numpy.array_equal(numpy.asarray(ombrette.quantize(arr, dither=False)), want)
    palette = [(0, 0, 0, 255), (250, 250, 250, 255), (200, 30, 30, 255)]
    assert numpy.array_equal(numpy.asarray(ombrette.remap(rgb_image, palette, seed=3)),
                             numpy.asarray(ombrette.remap(rgb_image.convert("RGBA"), palette, seed=3)))


def test_transparency_is_saved_as_trns():
    q = ombrette.quantize(images()["rgba"], colors=8, dither=False)
    assert isinstance(q.info["transparency"], bytes)
    back = Image.open(io.BytesIO(png_bytes(q)))
    assert back.info["transparency"] == q.info["transparency"]
    opaque = ombrette.quantize(images()["rgb"], colors=8)
    assert "transparency" not in opaque.info


def test_remap_with_tuples_and_with_a_palette_image():
    palette = [(0, 0, 0, 255), (255, 255, 255, 255), (200, 30, 30, 100), (0, 0, 0, 255)]
    image = images()["noisy rgba"]
    got = ombrette.remap(image, palette, dither=False)
    assert got.getpalette()[:12] == [v for e in palette for v in e[:3]]
    assert got.info["transparency"] == bytes([255, 255, 100])
    # Each pixel goes to its nearest entry, the first on a tie.
    px = numpy.asarray(image).astype(int)
    p = numpy.array(palette).astype(int)
    d = ((px[:, :, None, :] - p[None, None, :, :]) ** 2).sum(axis=3)
    assert numpy.array_equal(numpy.asarray(got), d.argmin(axis=2))
    # A "P" image gives its palette and transparency.
    same = ombrette.remap(image, got, dither=False)
    assert same.getpalette()[:12] == got.getpalette()[:12]
    assert numpy.array_equal(numpy.asarray(same), numpy.asarray(got))
    one = ombrette.remap(image, [(9, 8, 7, 255)])
    assert set(numpy.asarray(one).flatten()) == {0}


def test_convert_file_and_files(tmp_path):
    good = png_bytes(images()["rgba"])
    names = ["plain.png", "with space.png", "ünïcode é.png", "broken.png", "kept.png"]
    for n in names:
        (tmp_path / n).write_bytes(good)
    (tmp_path / "broken.png").write_bytes(good[:-30])
    (tmp_path / "kept-fs8.png").write_bytes(b"earlier")
    results = ombrette.convert_files([tmp_path / n for n in names], workers=3)
    assert results[0] == str(tmp_path / "plain-fs8.png")
    assert results[1] == str(tmp_path / "with space-fs8.png")
    assert results[2] == str(tmp_path / "ünïcode é-fs8.png")
    assert isinstance(results[3], ombrette.Error) and results[3].status == "OMB_ERROR_PNG"
    assert results[3].detail and results[3].detail in str(results[3])  # libpng's own message
    assert isinstance(results[4], FileExistsError)
    assert (tmp_path / "kept-fs8.png").read_bytes() == b"earlier"  # untouched
    assert not (tmp_path / "broken-fs8.png").exists()  # nothing left behind
    assert not [p for p in os.listdir(tmp_path) if p.startswith(".ombrette-")]
    for r in results[:3]:
        assert Image.open(r).mode == "P"
    # force replaces; dst names the output; -or8 without diffusion.
    assert ombrette.convert_file(tmp_path / "kept.png", force=True) == str(tmp_path / "kept-fs8.png")
    assert (tmp_path / "kept-fs8.png").read_bytes() != b"earlier"
    assert ombrette.convert_file(tmp_path / "plain.png", dither=False) == str(tmp_path / "plain-or8.png")
    assert ombrette.convert_file(tmp_path / "plain.png", tmp_path / "x.png") == str(tmp_path / "x.png")
    with pytest.raises(FileExistsError, match=r"File exists: '.*x\.png'"):
        ombrette.convert_file(tmp_path / "plain.png", tmp_path / "x.png")
    with pytest.raises(FileNotFoundError) as e:
        ombrette.convert_file(tmp_path / "absent.png")
    assert e.value.filename == str(tmp_path / "absent.png")  # named as text
    assert ombrette.convert_files([]) == []
    missing = ombrette.convert_files([tmp_path / "absent.png"], workers=40)[0]
    assert isinstance(missing, FileNotFoundError) and missing.filename == str(tmp_path / "absent.png")
    with pytest.raises(ombrette.Error) as e:
        ombrette.convert_file(tmp_path / "broken.png", force=True)
    assert e.value.status == "OMB_ERROR_PNG" and e.value.detail
    # The program cuts a name of more than 1015 characters to 1015 before
    # the suffix: two such inputs would get one output name (here a folder
    # up), so a conversion that derives the names refuses them, naming
    # each, and converts the rest. A name of exactly 1015 is kept whole.
    deep = tmp_path
    for k in range(4):
        deep = deep / (chr(ord("p") + k) * 200)
    deep.mkdir(parents=True)
    longest = deep / ("n" * (1100 - len(str(deep)) - 5) + ".png")
    sibling = deep / ("n" * (1100 - len(str(deep)) - 5) + "x.png")
    fits = deep / ("f" * (1015 - len(str(deep)) - 5) + ".png")
    for p in (longest, sibling, fits):
        p.write_bytes(good)
    assert len(str(longest)) == 1100 and len(str(fits)) == 1015
    before = set(os.listdir(deep)) | set(os.listdir(deep.parent))
    results = ombrette.convert_files([longest, fits, sibling], dither=False, force=True)
    assert results[1] == str(fits)[:-4] + "-or8.png" and os.path.exists(results[1])
    for r, p in ((results[0], longest), (results[2], sibling)):
        assert isinstance(r, ombrette.Error) and r.status == "OMB_ERROR_ARGUMENT", r
        assert repr(str(p)) in r.detail and "1015" in r.detail
    assert set(os.listdir(deep)) | set(os.listdir(deep.parent)) == before | {os.path.basename(results[1])}
    with pytest.raises(ombrette.Error) as e:
        ombrette.convert_file(longest, dither=False, force=True)
    assert e.value.status == "OMB_ERROR_ARGUMENT" and repr(str(longest)) in e.value.detail
    assert set(os.listdir(deep)) | set(os.listdir(deep.parent)) == before | {os.path.basename(results[1])}
    # With the output named, nothing is derived or cut.
    assert ombrette.convert_file(longest, tmp_path / "long-out.png") == str(tmp_path / "long-out.png")
    assert Image.open(tmp_path / "long-out.png").mode == "P"
    # One name instead of a list is refused, not taken letter by letter.
    for one in (str(tmp_path / "plain.png"), tmp_path / "plain.png", b"plain.png"):
        with pytest.raises(TypeError, match="not one name"):
            ombrette.convert_files(one)


def test_convert_file_refuses_what_is_not_a_regular_file_at_once(tmp_path):
    # No writer ever opens the FIFO: a call that waited on it would be
    # ended by the alarm, and the test run with it.
    fifo = tmp_path / "fifo.png"
    os.mkfifo(fifo)
    (tmp_path / "folder.png").mkdir()
    signal.alarm(10)
    try:
        for source, error in ((fifo, errno.EINVAL), (tmp_path / "folder.png", errno.EISDIR)):
            with pytest.raises(OSError) as e:
                ombrette.convert_file(source, tmp_path / "out.png")
            assert e.value.errno == error and e.value.filename == str(source)
        result = ombrette.convert_files([fifo], workers=1)[0]
        assert isinstance(result, OSError) and result.errno == errno.EINVAL
    finally:
        signal.alarm(0)
    assert not (tmp_path / "out.png").exists()
    assert not (tmp_path / "fifo-fs8.png").exists()


def test_convert_files_survives_running_out_of_memory(tmp_path):
    # Under an address-space limit, a batch whose input declares more pixels
    # than memory holds (16000 x 16000, within the pixel limit) gives that
    # file its OMB_ERROR_MEMORY; the next file, small, still converts, and
    # the process goes on.
    small = tmp_path / "small.png"
    png = png_bytes(images()["rgba"])
    small.write_bytes(png)
    huge = bytearray(png)
    huge[16:24] = (16000).to_bytes(4, "big") * 2
    huge[29:33] = zlib.crc32(bytes(huge[12:29])).to_bytes(4, "big")
    (tmp_path / "huge.png").write_bytes(bytes(huge))
    script = f"""
import resource, sys, ombrette
with open("/proc/self/statm") as f:
    used = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + (256 << 20), resource.RLIM_INFINITY))
r = ombrette.convert_files([{str(tmp_path / "huge.png")!r}, {str(small)!r}], workers=1)
assert isinstance(r[0], ombrette.Error) and r[0].status == "OMB_ERROR_MEMORY", r
assert r[1] == {str(tmp_path / "small-fs8.png")!r}, r
print("ok")
"""
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr
    assert not (tmp_path / "huge-fs8.png").exists()


def test_convert_files_stops_on_interrupt(tmp_path):
    # A batch of a second or more on one thread; Ctrl-C after 50 ms stops it
    # once the file being converted is done, and nothing half-written stays.
    noise = numpy.random.default_rng(1).integers(0, 256, (256, 256, 4), dtype=numpy.uint8)
    png = png_bytes(Image.fromarray(noise, "RGBA"))
    paths = [tmp_path / f"n{i}.png" for i in range(100)]
    for p in paths:
        p.write_bytes(png)
    timer = threading.Timer(0.05, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            ombrette.convert_files(paths, workers=1)
    finally:
        timer.cancel()
    done = [p for p in os.listdir(tmp_path) if p.endswith("-fs8.png")]
    assert 0 < len(done) < len(paths)
    assert not [p for p in os.listdir(tmp_path) if p.startswith(".ombrette-")]


@pytest.mark.parametrize("workers, writer", [(1, False), (3, False), (1, True)])
def test_convert_files_stops_on_interrupt_whatever_a_file_does(tmp_path, workers, writer):
    # A batch in a process of its own, with a FIFO that no one writes first
    # among long files (with no writer its opening waits, with a silent one
    # its reading): SIGINT from outside ends it with KeyboardInterrupt
    # within a moment, whether the FIFO's thread is blocked on it or the
    # FIFO was refused and the batch went on.
    noise = numpy.random.default_rng(2).integers(0, 256, (256, 256, 4), dtype=numpy.uint8)
    png = png_bytes(Image.fromarray(noise, "RGBA"))
    fifo = tmp_path / "fifo.png"
    os.mkfifo(fifo)
    silent = os.open(fifo, os.O_RDWR) if writer else None  # a writer that never writes
    paths = [str(fifo)]
    for i in range(400):
        paths.append(str(tmp_path / f"n{i}.png"))
        with open(paths[-1], "wb") as f:
            f.write(png)
    script = f"""
import sys, ombrette
print("converting", flush=True)
try:
    ombrette.convert_files({paths!r}, workers={workers})
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(3)
print("finished", flush=True)
"""
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    try:
        assert child.stdout.readline() == "converting\n"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = child.communicate(timeout=20)
        elapsed = time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        if silent is not None:
            os.close(silent)
    assert child.returncode == 3 and out == "interrupted\n", (child.returncode, out, err)
    assert elapsed < 2, elapsed
    # The other threads converted files meanwhile (one worker may have had
    # only the FIFO), and the batch stopped before its end.
    done = [p for p in os.listdir(tmp_path) if p.endswith("-fs8.png")]
    assert (workers == 1 or len(done) > 0) and len(done) < len(paths) - 1, len(done)


def test_quantize_survives_the_image_closed_by_another_thread():
    # Another thread closes the Pillow image at a different moment of each
    # call, most of them while the library reads its rows in place (no
    # diffusion, two threads). In a process of its own, for a use of freed
    # rows would end it: each call gives the result of the image left open,
    # or ValueError when the image was closed before the call looked at it.
    script = """
import threading, time, numpy, ombrette
from PIL import Image
pixels = numpy.random.default_rng(3).integers(0, 256, (1500, 1500, 4), dtype=numpy.uint8)
want = ombrette.quantize(Image.fromarray(pixels, "RGBA"), colors=64, dither=False, threads=2)
start = time.perf_counter()
ombrette.quantize(Image.fromarray(pixels, "RGBA"), colors=64, dither=False, threads=2)
took = time.perf_counter() - start
converted = closed_first = 0
for k in range(60):
    image = Image.fromarray(pixels, "RGBA")
    image.load()
    closer = threading.Timer(k % 12 / 10 * took, image.close)
    closer.start()
    try:
        got = ombrette.quantize(image, colors=64, dither=False, threads=2)
    except ValueError:
        closed_first += 1
    else:
        assert got.tobytes() == want.tobytes() and got.getpalette() == want.getpalette(), k
        converted += 1
    closer.join()
print(converted, closed_first)
"""
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300,
                       env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    converted, closed_first = map(int, r.stdout.split())
    assert converted + closed_first == 60 and converted > 30, r.stdout


def test_bad_arguments():
    image = images()["rgba"]
    png = png_bytes(image)
    with pytest.raises(TypeError, match="dtype uint8"):
        ombrette.quantize(numpy.zeros((4, 4, 4), dtype=numpy.float32))
    with pytest.raises(ValueError, match="shape"):
        ombrette.quantize(numpy.zeros((4, 4, 2), dtype=numpy.uint8))
    with pytest.raises(ValueError, match="shape"):
        ombrette.quantize(numpy.zeros((4, 16), dtype=numpy.uint8))
    with pytest.raises(TypeError, match="Pillow image or a NumPy"):
        ombrette.quantize("not an image")
    for colors in (1, 257):
        with pytest.raises(ValueError, match="colors must be 2 to 256"):
            ombrette.quantize(image, colors=colors)
        with pytest.raises(ValueError, match="colors must be 2 to 256"):
            ombrette.convert(png, colors=colors)
    with pytest.raises(TypeError, match="colors must be an int"):
        ombrette.quantize(image, colors="16")
    for palette in ([], [(1, 2, 3, 4)] * 257):
        with pytest.raises(ValueError, match="1 to 256 entries"):
            ombrette.remap(image, palette)
    with pytest.raises(ValueError, match="four ints"):
        ombrette.remap(image, [(1, 2, 3)])
    with pytest.raises(TypeError, match=r"bytes of a PNG, not str; for a file, call ombrette\.convert_file"):
        ombrette.convert("picture.png")
    with pytest.raises(TypeError, match=r"not Image; for an image, call ombrette\.quantize\(\)"):
        ombrette.convert(image)
    with pytest.raises(ombrette.Error) as e:
        ombrette.convert(b"GIF89a and more")
    assert e.value.status == "OMB_ERROR_NOT_PNG"
    with pytest.raises(ombrette.Error) as e:
        ombrette.convert(png, max_pixels=100)
    assert e.value.status == "OMB_ERROR_LIMIT"
    # A header declaring 2**31 - 1 pixels is over the default limit, before
    # libpng's own width limit could refuse it.
    widest = bytearray(png)
    widest[16:24] = (0x7FFFFFFF).to_bytes(4, "big") + (1).to_bytes(4, "big")
    widest[29:33] = zlib.crc32(bytes(widest[12:29])).to_bytes(4, "big")
    with pytest.raises(ombrette.Error) as e:
        ombrette.convert(bytes(widest))
    assert e.value.status == "OMB_ERROR_LIMIT" and e.value.detail == ""
    with pytest.raises(ombrette.Error) as e:
        ombrette.convert(png[:-30])
    assert e.value.status == "OMB_ERROR_PNG" and e.value.detail
    assert pickle.loads(pickle.dumps(e.value)).detail == e.value.detail


def test_threads_at_once_give_the_sequential_results():
    pngs = [png_bytes(Image.fromarray(numpy.roll(numpy.asarray(images()["noisy rgba"]), k, axis=1), "RGBA"))
            for k in range(8)]
    want = [ombrette.convert(p, colors=2 + 30 * k, seed=k) for k, p in enumerate(pngs)]
    got = [None] * 8
    barrier = threading.Barrier(8)

    def run(k):
        barrier.wait()
        got[k] = ombrette.convert(pngs[k], colors=2 + 30 * k, seed=k)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == want


def test_help_names_every_argument():
    import inspect
    for f in (ombrette.quantize, ombrette.remap, ombrette.convert, ombrette.convert_file, ombrette.convert_files):
        for name in inspect.signature(f).parameters:
            assert name in f.__doc__, f"{f.__name__}'s help does not explain {name}"


README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def readme_recipe(tmp_path):
    """The README's Dask recipe, saved as a script."""
    with open(README, encoding="utf-8") as f:
        blocks = f.read().split("```python\n")[1:]
    recipe = [b.split("```")[0] for b in blocks if "from dask.distributed import" in b]
    assert len(recipe) == 1, "the README has one Dask recipe"
    script = tmp_path / "convert_all.py"
    script.write_text(recipe[0])
    return script


def batch_of_icons(folder):
    """Twelve generated icons and a damaged one; their names."""
    rng = numpy.random.default_rng(9)
    paths = []
    for k in range(12):
        icon = rng.integers(0, 256, size=(32, 32, 4), dtype=numpy.uint8)
        path = folder / f"icon{k:02}.png"
        path.write_bytes(png_bytes(Image.fromarray(icon, "RGBA")))
        paths.append(str(path))
    broken = folder / "broken.png"
    broken.write_bytes(open(paths[0], "rb").read()[:40])
    return paths, str(broken)


def run_recipe(script, args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, str(script)] + args, capture_output=True, text=True, env=env,
                          timeout=120)


def long_named_icon(folder, source):
    """A copy of the icon at source under a path of 1100 characters, whose
    derived output name would be cut."""
    deep = folder
    for k in range(4):
        deep = deep / (chr(ord("p") + k) * 200)
    deep.mkdir(parents=True)
    path = deep / ("n" * (1100 - len(str(deep)) - 5) + ".png")
    path.write_bytes(open(source, "rb").read())
    return str(path)


def check_batch(result, paths, broken, refused=()):
    """The recipe's report: every path converted but the broken one
    (OMB_ERROR_PNG) and those refused (OMB_ERROR_ARGUMENT), in order."""
    failed = [(broken, "OMB_ERROR_PNG")] + [(p, "OMB_ERROR_ARGUMENT") for p in refused]
    assert result.returncode == 1, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == f"{len(paths)} converted, {len(failed)} failed", result.stdout + result.stderr
    assert len(lines) == 1 + len(failed)
    for line, (path, status) in zip(lines[1:], failed):
        assert line.startswith(f"  {path}: ") and status in line, line
    for p in paths:
        with open(p, "rb") as f:
            assert open(p[:-4] + "-fs8.png", "rb").read() == ombrette.convert(f.read())


def test_readme_dask_recipe_runs_as_a_script(tmp_path):
    pytest.importorskip("dask.distributed")
    script = readme_recipe(tmp_path)
    data = tmp_path / "data"
    data.mkdir()
    paths, broken = batch_of_icons(data)
    refused = long_named_icon(data, paths[0])
    check_batch(run_recipe(script, paths + [broken, refused]), paths, broken, [refused])
    assert os.listdir(os.path.dirname(refused)) == [os.path.basename(refused)]  # no output under a cut name


def library_refuses_a_fifo(folder):
    """Whether converting a FIFO no one writes fails at once (the library
    refuses an input that is not a regular file) instead of waiting for
    data; a batch in a process of its own, given 3 s."""
    fifo = folder / "probe-fifo.png"
    os.mkfifo(fifo)
    script = f"import ombrette; print(type(ombrette.convert_files([{str(fifo)!r}], workers=1)[0]).__name__)"
    try:
        r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=3,
                           env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    except subprocess.TimeoutExpired:
        return False
    finally:
        os.unlink(fifo)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip() in ("OSError", "Error")


def test_readme_dask_recipe_returns_every_result_beside_bad_paths(tmp_path):
    # Bad paths among the icons: a missing file, a folder, a damaged PNG
    # and, when the library refuses one without waiting, a FIFO no one
    # writes. Every other file's output is there and right, and each bad
    # path is named with its error.
    pytest.importorskip("dask.distributed")
    script = readme_recipe(tmp_path)
    data = tmp_path / "data"
    data.mkdir()
    paths, broken = batch_of_icons(data)
    (data / "folder.png").mkdir()
    bad = [str(data / "missing.png"), str(data / "folder.png"), broken]
    if library_refuses_a_fifo(tmp_path):
        os.mkfifo(data / "fifo.png")
        bad.append(str(data / "fifo.png"))
    given = paths[:4] + bad + paths[4:]
    result = run_recipe(script, given)
    assert result.returncode == 1, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == f"{len(paths)} converted, {len(bad)} failed", result.stdout + result.stderr
    assert [line.split(": ")[0] for line in lines[1:]] == [f"  {p}" for p in bad], result.stdout
    for p in paths:
        with open(p, "rb") as f:
            assert open(p[:-4] + "-fs8.png", "rb").read() == ombrette.convert(f.read())


def test_readme_dask_recipe_on_a_scheduler_and_workers(tmp_path):
    # The cluster the README describes: a scheduler and two workers started
    # with Dask's own commands, each a process of its own on 127.0.0.1.
    distributed = pytest.importorskip("dask.distributed")
    dask = shutil.which("dask")
    if dask is None:
        pytest.skip("Dask's command is not installed")
    script = readme_recipe(tmp_path)
    data = tmp_path / "data"
    data.mkdir()
    paths, broken = batch_of_icons(data)
    address_file = tmp_path / "scheduler.json"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    started = []

    def start(args):
        started.append(subprocess.Popen([dask] + args, cwd=tmp_path, env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True))

    try:
        start(["scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
               "--scheduler-file", str(address_file)])
        for _ in range(2):
            start(["worker", "--scheduler-file", str(address_file), "--host", "127.0.0.1", "--nworkers", "1",
                   "--nthreads", "1", "--no-dashboard"])
        deadline = time.monotonic() + 60
        while not address_file.exists() or not address_file.read_text().strip():
            assert time.monotonic() < deadline, "the scheduler did not start"
            assert started[0].poll() is None, "the scheduler ended"
            time.sleep(0.1)
        address = json.loads(address_file.read_text())["address"]
        assert address.startswith("tcp://127.0.0.1:")
        with distributed.Client(address, timeout=60) as client:
            client.wait_for_workers(2, timeout=60)
        check_batch(run_recipe(script, ["--scheduler", address] + paths + [broken]), paths, broken)
    finally:
        for p in reversed(started):
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for p in started:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()


def test_threads_and_compression_level_change_no_pixel():
    # A noisy image large enough to be cut into parts, with its precision
    # lowered; every thread count gives the one-thread result.
    rng = numpy.random.default_rng(11)
    noise = rng.integers(0, 256, size=(400, 500, 4), dtype=numpy.uint8)
    image = Image.fromarray(noise, "RGBA")
    png = png_bytes(image)
    # A Pillow RGBA image's rows are read where Pillow keeps them; an array
    # of the same pixels goes the other way: the same result.
    assert ombrette._pillow_rows(image)[0] is not None
    for dither in (False, True):
        want = ombrette.quantize(noise, dither=dither, threads=1)
        assert ombrette.quantize(image, dither=dither, threads=1).tobytes() == want.tobytes()
        want_png = ombrette.convert(png, dither=dither, threads=1)
        for threads in (0, 2, 3):
            got = ombrette.quantize(image, dither=dither, threads=threads)
            assert got.tobytes() == want.tobytes() and got.getpalette() == want.getpalette()
            assert ombrette.convert(png, dither=dither, threads=threads) == want_png
    # An RGB Pillow image's rows (4 bytes a pixel, the fourth not read) give
    # what the same pixels as an RGB array give, and the indices written
    # straight into the palette image are those that come back as bytes.
    rgb = Image.fromarray(noise[:, :, :3].copy(), "RGB")
    rgb_rows, rgb_storage = ombrette._pillow_rows(rgb)
    assert rgb_rows is not None and ombrette._palette_target(5, 3)[1] != 0
    for dither in (False, True):
        want = ombrette.quantize(noise[:, :, :3], dither=dither, threads=1)
        for threads in (1, 0, 3):
            got = ombrette.quantize(rgb, dither=dither, threads=threads)
            assert got.tobytes() == want.tobytes() and got.getpalette() == want.getpalette()
        as_bytes = ombrette._palette_image(500, 400, ombrette._core.quantize_rows(
            rgb_rows, 500, 400, 256, dither, 0, 0, True, storage=rgb_storage))
        assert as_bytes.tobytes() == want.tobytes() and as_bytes.getpalette() == want.getpalette()
    fast = ombrette.convert(png, dither=False, compression_level=1)
    small = ombrette.convert(png, dither=False)
    assert fast != small
    assert rgba_of(fast).tobytes() == rgba_of(small).tobytes()
    for bad in (0, 10):
        with pytest.raises(ValueError, match="compression_level must be 1 to 9"):
            ombrette.convert(png, compression_level=bad)
    with pytest.raises(ValueError, match="threads must be 0 to"):
        ombrette.quantize(image, threads=-1)


@needs_program
def test_libpngs_message_is_the_programs(tmp_path):
    # The detail is the message the program prints after "rwpng libpng
    # error: " for the same damaged data, whether the data or its file is
    # converted.
    good = png_bytes(images()["rgba"])
    crc = bytearray(good)
    crc[29] ^= 1  # IHDR's CRC
    for damaged in (good[:-30], good[:40], bytes(crc)):
        r = subprocess.run([OMBRETTE_BIN, "16"], input=damaged, capture_output=True)
        said = [line for line in r.stderr.decode().splitlines() if line.startswith("rwpng libpng error: ")]
        assert r.returncode == 25 and len(said) == 1, r.stderr
        with pytest.raises(ombrette.Error) as e:
            ombrette.convert(damaged)
        assert e.value.status == "OMB_ERROR_PNG" and e.value.detail == said[0][len("rwpng libpng error: "):]
        (tmp_path / "damaged.png").write_bytes(damaged)
        with pytest.raises(ombrette.Error) as f:
            ombrette.convert_file(tmp_path / "damaged.png", force=True)
        assert f.value.detail == e.value.detail
