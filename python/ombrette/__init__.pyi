import os
from typing import Iterable, List, Optional, Sequence, Tuple, Union

import numpy
from PIL import Image

__version__: str
DEFAULT_MAX_PIXELS: int

_ImageLike = Union[Image.Image, numpy.ndarray]
_Palette = Union[Sequence[Tuple[int, int, int, int]], Image.Image]
_Path = Union[str, os.PathLike]

class Error(Exception):
    status: str
    message: str
    detail: str
    def __init__(self, status: str, message: str, detail: str = ...) -> None: ...

def quantize(image: _ImageLike, colors: int = 256, dither: bool = True, seed: int = 0,
             threads: int = 0, best: bool = False) -> Image.Image: ...
def remap(image: _ImageLike, palette: _Palette, dither: bool = True, seed: int = 0,
          threads: int = 0, best: bool = False) -> Image.Image: ...
def encode(image: Image.Image, compression_level: int = 9) -> bytes: ...
def convert(data: Union[bytes, bytearray, memoryview], colors: int = 256, dither: bool = True, seed: int = 0,
            max_pixels: int = ..., compression_level: int = 9, threads: int = 0, best: bool = False) -> bytes: ...
def convert_file(src: _Path, dst: Optional[_Path] = None, colors: int = 256, dither: bool = True, seed: int = 0,
                 force: bool = False, max_pixels: int = ..., compression_level: int = 9,
                 threads: int = 0, best: bool = False) -> str: ...
def convert_files(paths: Iterable[_Path], colors: int = 256, dither: bool = True, seed: int = 0,
                  force: bool = False, workers: Optional[int] = None,
                  max_pixels: int = ..., compression_level: int = 9,
                  best: bool = False) -> List[Union[str, Error, OSError]]: ...
