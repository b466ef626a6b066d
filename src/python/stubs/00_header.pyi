"""Type stub for the native drawing core `_vexil_core`."""

from collections.abc import Sequence
from typing import Any, Optional, Union

Color = tuple[int, int, int, int]
FloatArray = Union[Sequence[float], Any]  # float64 buffers are read in one copy
BytesLike = Union[bytes, bytearray, Sequence[int]]
