"""Palette quantization of RGBA images and PNG files, on libombrette.

Reduces images to palette images of at most 256 colours with per-entry
transparency, as the ombrette program does: it counts the colours, picks a
palette by median cut, and maps every pixel with Floyd-Steinberg error
diffusion or to its nearest colour. Every call lets other Python threads run
while the library works.

    import ombrette
    from PIL import Image

    small = ombrette.quantize(Image.open("icon.png"), colors=64)
    small.save("icon-64.png")
"""

import os

from . import _core

__version__ = _core.version
__all__ = ["Error", "quantize", "remap", "convert", "convert_file", "convert_files", "__version__"]

DEFAULT_MAX_PIXELS = _core.DEFAULT_MAX_PIXELS


class Error(Exception):
    """A failure of the library.

    status: its name, e.g. "OMB_ERROR_PNG".
    message: the library's sentence for that status.
    detail: libpng's own message when libpng refused the data (e.g. "IDAT:
        CRC error"), what was wrong with an input's name, else "".
    """

    def __init__(self, status, message, detail=""):
        super().__init__(status, message, detail)  # all in args: it pickles, to Dask workers and back
        self.status = status
        self.message = message
        self.detail = detail

    def __str__(self):
        text = f"{self.message} ({self.status})"
        return f"{text}: {self.detail}" if self.detail else text


def _library_call(function, *args):
    try:
        return function(*args)
    except _core.LibraryError as e:
        raise Error(*e.args) from None


def _check_int(name, value, low, high):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{name} must be {low} to {high}, not {value}")
    return value


def _check_seed(seed):
    return _check_int("seed", seed, 0, 0xFFFFFFFF)


def _check_conversion(colors, seed, max_pixels, compression_level):
    """The arguments that every conversion of PNG data takes."""
    _check_int("colors", colors, 2, 256)
    _check_seed(seed)
    _check_int("max_pixels", max_pixels, 0, (1 << 64) - 1)
    _check_int("compression_level", compression_level, 1, 9)


def _pillow_bytes(image):
    """The pixels of a loaded RGB or RGBA Pillow image, packed.

    One call of Pillow's raw encoder for the whole image: tobytes() asks it
    for a row's worth at a time and joins the pieces, which costs twice the
    copy on a large image. Any surprise falls back to tobytes().
    """
    from PIL import Image

    size = image.size[0] * image.size[1] * len(image.mode)
    try:
        encoder = Image._getencoder(image.mode, "raw", (image.mode,))
        encoder.setimage(image.im)
        _, status, data = encoder.encode(size)
        if status == 1 and len(data) == size:
            return data
    except Exception:  # a Pillow without these internals: the public way below
        pass
    return image.tobytes()


def _pillow_rows(image):
    """(address, storage) of a loaded RGBA or RGB Pillow image's own array of
    row pointers and of the object that owns the rows (Pillow's core image),
    or (None, None): the library then reads the rows where Pillow keeps them
    (4 bytes a pixel; an RGB image's fourth byte is not read), with no copy
    on the way, while the caller holds the storage so that closing the image
    meanwhile frees nothing. Pillow's internals that say where they are may
    change; anything unexpected gives (None, None), and the pixels come the
    public way."""
    try:
        from PIL import Image
    except ImportError:  # pragma: no cover - Pillow is a dependency
        return None, None
    if not isinstance(image, Image.Image) or image.mode not in ("RGBA", "RGB") or 0 in image.size:
        return None, None
    try:
        image.load()
        core = image.im  # the pointers below are read from this one object
        if core.mode != image.mode or tuple(core.size) != tuple(image.size):
            return None, None
        pointers = dict(core.unsafe_ptrs)
        rows = pointers.get("image32", 0)
        if isinstance(rows, int) and rows != 0 and pointers.get("image") == rows:
            return rows, core
        return None, None
    except Exception:  # a Pillow without these internals, or an image closed meanwhile
        return None, None


def _pixels(image):
    """(buffer, width, height, stride, channels) of the image as 8-bit RGBA
    (channels 4) or RGB (channels 3, widened to opaque RGBA natively)."""
    try:
        import numpy
    except ImportError:  # pragma: no cover - NumPy is a dependency
        numpy = None
    if numpy is not None and isinstance(image, numpy.ndarray):
        if image.dtype != numpy.uint8:
            raise TypeError(f"an array must have dtype uint8, not {image.dtype}")
        if image.ndim != 3 or image.shape[2] not in (3, 4):
            raise ValueError(f"an array must have shape (height, width, 4) or (height, width, 3), not {image.shape}")
        height, width, channels = image.shape
        if width == 0 or height == 0:
            raise ValueError("the image is empty")
        return numpy.ascontiguousarray(image), width, height, width * channels, channels
    try:
        from PIL import Image
    except ImportError:  # pragma: no cover - Pillow is a dependency
        Image = None
    if Image is not None and isinstance(image, Image.Image):
        if image.mode not in ("RGB", "RGBA"):
            image = image.convert("RGBA")
        width, height = image.size
        if width == 0 or height == 0:
            raise ValueError("the image is empty")
        image.load()
        channels = len(image.mode)
        return _pillow_bytes(image), width, height, width * channels, channels
    raise TypeError(f"image must be a Pillow image or a NumPy uint8 array, not {type(image).__name__}")


def _palette_target(width, height):
    """A new mode "P" Pillow image and the address of its own array of row
    pointers, for the indices to be written there at once; (None, 0) when
    Pillow's internals say something unexpected (the indices then come back
    as bytes)."""
    from PIL import Image

    try:
        out = Image.new("P", (width, height))
        core = out.im
        pointers = dict(core.unsafe_ptrs)
        rows = pointers.get("image8", 0)
        if (core.mode == "P" and tuple(core.size) == (width, height) and isinstance(rows, int) and rows != 0
                and pointers.get("image") == rows):
            return out, rows
    except Exception:  # a Pillow without these internals
        pass
    return None, 0


def _palette_image(width, height, result, out=None):
    from PIL import Image

    palette, trans_count, _bit_depth, indices = result
    if out is None:
        out = Image.frombytes("P", (width, height), indices)
    rgb = bytearray()
    for i in range(0, len(palette), 4):
        rgb += palette[i:i + 3]
    out.putpalette(bytes(rgb), rawmode="RGB")
    if trans_count > 0:
        out.info["transparency"] = bytes(palette[4 * i + 3] for i in range(trans_count))
    return out


def _check_threads(threads):
    return _check_int("threads", threads, 0, 1 << 16)


def quantize(image, colors=256, dither=True, seed=0, threads=0, best=False):
    """Reduce an image to a palette image of at most `colors` colours.

    image: a Pillow image of any mode (converted to RGBA first), or a NumPy
        uint8 array of shape (height, width, 4) or (height, width, 3).
    colors: 2 to 256.
    dither: Floyd-Steinberg error diffusion (True), or each pixel to its
        nearest palette colour (False, as the program's -ordered).
    seed: the start of the diffusion's random errors, 0 to 2**32 - 1.
    threads: how many threads the call may use: 0 (the default) one per
        processor, 1 the calling thread alone. The histogram, and without
        diffusion the mapping, run on them; the result is the same.
    best: the best-quality mode, as the program's -best (False, the
        default: the classic mode): a palette refined at full precision in
        a space of how colours look over black and over white, each pixel
        mapped there, and a diffusion without a random start (seed is not
        used). Slower; its palette and mapping run on one thread.

    The pixels of an RGBA or RGB Pillow image are read where Pillow keeps them,
    while other Python threads run: the call holds their storage until it
    returns, so another thread closing the image meanwhile does no harm (one
    that changes its pixels meanwhile leaves the result undefined).

    Returns a mode "P" Pillow image with the palette ombrette writes for
    these pixels; info["transparency"] holds the alpha of the translucent
    entries (which come first), so that save(..., "PNG") writes tRNS.
    """
    _check_int("colors", colors, 2, 256)
    _check_seed(seed)
    _check_threads(threads)
    rows, storage = _pillow_rows(image)
    if rows is not None:
        width, height = storage.size
        out, out_rows = _palette_target(width, height)
        # storage, held until the call returns, keeps the rows alive even if
        # another thread closes the image meanwhile.
        result = _library_call(_core.quantize_rows, rows, width, height, colors, bool(dither), seed, threads,
                               storage.mode == "RGB", out_rows, storage, bool(best))
        return _palette_image(width, height, result, out)
    pixels, width, height, stride, channels = _pixels(image)
    out, out_rows = _palette_target(width, height)
    result = _library_call(_core.quantize, pixels, width, height, stride, channels, colors, bool(dither), seed,
                           threads, out_rows, bool(best))
    return _palette_image(width, height, result, out)


def _palette_entries(palette):
    try:
        from PIL import Image
    except ImportError:  # pragma: no cover
        Image = None
    if Image is not None and isinstance(palette, Image.Image):
        if palette.mode != "P":
            raise ValueError(f"a palette image must have mode 'P', not {palette.mode!r}")
        rgb = palette.getpalette() or []
        count = min(len(rgb) // 3, 256)
        alpha = palette.info.get("transparency", b"")
        if isinstance(alpha, int):  # one fully transparent entry
            alpha = bytes(0 if i == alpha else 255 for i in range(count))
        entries = []
        for i in range(count):
            a = alpha[i] if i < len(alpha) else 255
            entries.append((rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], a))
        return entries
    try:
        entries = [tuple(e) for e in palette]
    except TypeError:
        raise TypeError("palette must be a sequence of (r, g, b, a) tuples or a mode 'P' Pillow image") from None
    for e in entries:
        if len(e) != 4 or not all(isinstance(v, int) and not isinstance(v, bool) and 0 <= v <= 255 for v in e):
            raise ValueError(f"a palette entry must be four ints 0 to 255, not {e!r}")
    return entries


def remap(image, palette, dither=True, seed=0, threads=0, best=False):
    """Map an image to a palette of your own, kept as given.

    image: as for quantize().
    palette: a sequence of 1 to 256 (r, g, b, a) tuples, or a mode "P"
        Pillow image (its palette and transparency).
    dither, seed, threads: as for quantize().
    best: map as the best-quality mode does (its distance, its diffusion).

    Returns a mode "P" Pillow image with that palette, in the same order;
    info["transparency"] holds the alpha of entries up to the last
    translucent one.
    """
    _check_seed(seed)
    _check_threads(threads)
    entries = _palette_entries(palette)
    if not 1 <= len(entries) <= 256:
        raise ValueError(f"the palette must have 1 to 256 entries, not {len(entries)}")
    pixels, width, height, stride, channels = _pixels(image)
    flat = bytes(v for e in entries for v in e)
    result = _library_call(_core.remap, pixels, width, height, stride, channels, flat, bool(dither), seed, threads,
                           bool(best))
    return _palette_image(width, height, result)


def convert(data, colors=256, dither=True, seed=0, max_pixels=DEFAULT_MAX_PIXELS, compression_level=9, threads=0,
            best=False):
    """Convert PNG bytes to the palette PNG bytes that ombrette writes.

    data: the bytes of any PNG (bytes, bytearray or memoryview).
    colors, dither, seed, threads, best: as for quantize().
    max_pixels: a PNG that declares more pixels is refused before it is
        decoded (ombrette.Error "OMB_ERROR_LIMIT"); 0 for no limit.
    compression_level: zlib's level for the PNG written, 1 (fastest) to 9
        (smallest, what the program writes).
    """
    if not isinstance(data, (bytes, bytearray, memoryview)):
        if isinstance(data, (str, os.PathLike)):
            hint = "; for a file, call ombrette.convert_file()"
        else:
            hint = "; for an image, call ombrette.quantize(), for a file, ombrette.convert_file()"
        raise TypeError(f"data must be the bytes of a PNG, not {type(data).__name__}{hint}")
    _check_conversion(colors, seed, max_pixels, compression_level)
    _check_threads(threads)
    return _library_call(_core.convert, data, colors, bool(dither), seed, max_pixels, compression_level, threads,
                         bool(best))


def encode(image, compression_level=9):
    """The palette PNG that ombrette writes for a palette image, as bytes.

    image: a mode "P" Pillow image, such as a result of quantize or remap:
        its palette, and in info["transparency"] the alpha of its first
        entries (bytes, or the one transparent entry's index).
    compression_level: zlib's level, 1 (fastest) to 9 (smallest).

    For the pixels of a PNG with no chunk to carry over, these are the bytes
    that convert gives for that PNG with the same settings.
    """
    from PIL import Image

    _check_int("compression_level", compression_level, 1, 9)
    if not isinstance(image, Image.Image) or image.mode != "P":
        raise TypeError(f"image must be a mode \"P\" Pillow image, got {image!r}")
    rgb = image.getpalette("RGB") or []
    entries = len(rgb) // 3
    alpha = [255] * entries
    transparency = image.info.get("transparency")
    if isinstance(transparency, (bytes, bytearray)):
        for i, a in enumerate(transparency[:entries]):
            alpha[i] = a
    elif isinstance(transparency, int) and 0 <= transparency < entries:
        alpha[transparency] = 0
    trans_count = max((i + 1 for i, a in enumerate(alpha) if a < 255), default=0)
    palette = bytes(v for i in range(entries) for v in (rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], alpha[i]))
    width, height = image.size
    return _library_call(_core.encode, image.tobytes(), width, height, palette, trans_count, compression_level)


def _output_name(src, dither):
    """The name the program gives the output of src (str or bytes), or the
    ombrette.Error of a name too long to keep whole: the program cuts it,
    so that two inputs could share one output name."""
    name, cut = _core.output_name(os.fsencode(src), bool(dither))
    if cut:
        status, message = _core.ARGUMENT_ERROR
        return Error(status, message, f"the name {os.fsdecode(src)!r} is longer than {_core.OUTPUT_NAME_BASE_MAX} "
                                      "characters: its output name would be cut; give the output's name")
    return name if isinstance(src, bytes) else os.fsdecode(name)


def convert_file(src, dst=None, colors=256, dither=True, seed=0, force=False, max_pixels=DEFAULT_MAX_PIXELS,
                 compression_level=9, threads=0, best=False):
    """Convert one PNG file; returns the output's name.

    src: the input PNG file.
    dst: the output; by default the name the program derives (a trailing
        ".png" becomes "-fs8.png", or "-or8.png" without diffusion). A src
        longer than 1015 characters, whose derived name would be cut, then
        raises ombrette.Error "OMB_ERROR_ARGUMENT".
    colors, dither, seed, max_pixels, compression_level, threads, best: as
        for convert(). The output name depends on dither alone.
    force: replace an existing output; without it anything at dst (even a
        dangling link) raises FileExistsError and is left untouched. With
        it a link to a file is followed; a directory, a dangling link or
        the input itself at dst raise OSError.

    The output appears only once it is complete (it is written in the same
    folder without a name, then given its name in one step): a failure
    leaves nothing behind. A forced replacement keeps the replaced file's
    mode. An input that is not a regular file (a FIFO, a device, a folder)
    raises OSError at once.
    """
    src = os.fspath(src)
    dst = _output_name(src, dither) if dst is None else os.fspath(dst)
    if isinstance(dst, Error):
        raise dst
    _check_conversion(colors, seed, max_pixels, compression_level)
    _check_threads(threads)
    # Read, convert, write and rename without the GIL, in the library.
    _library_call(_core.convert_file, os.fsencode(src), os.fsencode(dst), colors, bool(dither), seed, max_pixels,
                  bool(force), compression_level, threads, bool(best))
    return dst


def convert_files(paths, colors=256, dither=True, seed=0, force=False, workers=None, max_pixels=DEFAULT_MAX_PIXELS,
                  compression_level=9, best=False):
    """Convert many PNG files at once; returns one entry per input.

    paths: the input PNG files; each output gets the name the program
        derives. An input whose name is longer than 1015 characters, which
        the program would cut, is not converted: its entry is an
        ombrette.Error "OMB_ERROR_ARGUMENT" that names it.
    colors, dither, seed, force, max_pixels, compression_level, best: as
        for convert_file().
    workers: the number of threads (default: the processor count).

    Each entry, in input order, is the output's name, or the ombrette.Error
    or OSError that its file raised: one failure does not stop the others.
    The threads convert without the GIL and without Python between files;
    Ctrl-C (KeyboardInterrupt) stops the batch at once, whatever its files
    are doing: no later file is started, and each file being converted
    then ends on its thread in the background (its output appears whole,
    or not at all; one whose input never comes stays waiting for it until
    the process ends). So that each
    thread reuses its working space from file to file, the batch first frees
    a block of 4 MiB, which raises glibc's malloc thresholds for the process
    (mmap to 4 MiB, trim to 8 MiB) as any free of such a block does.
    """
    if isinstance(paths, (str, bytes, os.PathLike)):
        raise TypeError("paths must be a list of file names, not one name: call convert_file() for one file, "
                        "or pass [name]")
    paths = [os.fspath(p) for p in paths]
    if workers is None:
        workers = os.cpu_count() or 1
    _check_int("workers", workers, 1, 1 << 16)

    _check_conversion(colors, seed, max_pixels, compression_level)
    outputs = [_output_name(p, dither) for p in paths]
    # The native part converts the whole batch on its own threads, without
    # the GIL, and says for each file whether it failed; an input whose
    # output name would be cut is not converted.
    named = [(p, o) for p, o in zip(paths, outputs) if not isinstance(o, Error)]
    failures = iter(_core.convert_files([os.fsencode(p) for p, _ in named], [os.fsencode(o) for _, o in named],
                                        colors, bool(dither), seed, max_pixels, bool(force), workers,
                                        compression_level, bool(best)))
    results = []
    for output in outputs:
        failure = output if isinstance(output, Error) else next(failures)
        if failure is None:
            results.append(output)
        elif isinstance(failure, (OSError, Error)):
            results.append(failure)
        else:
            results.append(Error(*failure))
    return results
