"""The Python module against the program and the library's rules."""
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


def program(png, dither, colors=256):
    env = dict(os.environ)
    if dither:
        env["LD_PRELOAD"] = FIXED_CLOCK_LIB
    r = subprocess.run([OMBRETTE_BIN, "-fs" if dither else "-ordered", str(colors)], input=png,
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
    # The program's names: a name of more than 1015 characters is cut to
    # 1015 before the suffix, as the program cuts it.
    deep = tmp_path
    for k in range(4):
        deep = deep / (chr(ord("p") + k) * 200)
    deep.mkdir(parents=True)
    longest = deep / ("n" * (1100 - len(str(deep)) - 5) + ".png")
    longest.write_bytes(good)
    assert len(str(longest)) == 1100
    assert ombrette.convert_file(longest, dither=False) == str(longest)[:1015] + "-or8.png"
    assert os.path.exists(str(longest)[:1015] + "-or8.png")
    # One name instead of a list is refused, not taken letter by letter.
    for one in (str(tmp_path / "plain.png"), tmp_path / "plain.png", b"plain.png"):
        with pytest.raises(TypeError, match="not one name"):
            ombrette.convert_files(one)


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


def check_batch(result, paths, broken):
    assert result.returncode == 1, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == f"{len(paths)} converted, 1 failed", result.stdout + result.stderr
    assert lines[1].startswith(f"  {broken}: ") and "OMB_ERROR_PNG" in lines[1]
    assert len(lines) == 2
    for p in paths:
        with open(p, "rb") as f:
            assert open(p[:-4] + "-fs8.png", "rb").read() == ombrette.convert(f.read())


def test_readme_dask_recipe_runs_as_a_script(tmp_path):
    pytest.importorskip("dask.distributed")
    script = readme_recipe(tmp_path)
    data = tmp_path / "data"
    data.mkdir()
    paths, broken = batch_of_icons(data)
    check_batch(run_recipe(script, paths + [broken]), paths, broken)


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
    assert ombrette._pillow_rows(image) is not None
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
    assert ombrette._pillow_rows(rgb) is not None and ombrette._palette_target(5, 3)[1] != 0
    for dither in (False, True):
        want = ombrette.quantize(noise[:, :, :3], dither=dither, threads=1)
        for threads in (1, 0, 3):
            got = ombrette.quantize(rgb, dither=dither, threads=threads)
            assert got.tobytes() == want.tobytes() and got.getpalette() == want.getpalette()
        as_bytes = ombrette._palette_image(500, 400, ombrette._core.quantize_rows(
            ombrette._pillow_rows(rgb), 500, 400, 256, dither, 0, 0, True))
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
