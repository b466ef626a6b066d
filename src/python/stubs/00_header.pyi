"""Type stub for the native drawing core `_vexil_core`."""

# Assembled from the fragments in src/python/stubs/, in file-name order, into
# the stub-only package `_vexil_core-stubs`. Fragments 10-59 continue the body
# of `class Scene` (methods indented by four spaces); later fragments are
# module level. Type aliases begin with an underscore: they exist only here,
# not in the module, and the stub is checked against the module.

from collections.abc import Sequence
from typing import Any, Optional, Union, final

_Color = tuple[int, int, int, int]
_FloatArray = Union[Sequence[float], Any]  # numeric buffers are read in one pass
_BytesLike = Union[bytes, bytearray, Sequence[int]]
