# Plot numerics: autoscale ranges, histograms and density, contours, 3D projection.

def cube_screen_bbox(elev: float, azim: float) -> tuple[float, float, float, float]: ...
def project3d(
    xs: _FloatArray,
    ys: _FloatArray,
    zs: _FloatArray,
    elev: float,
    azim: float,
    xmin: float,
    xspan: float,
    ymin: float,
    yspan: float,
    zmin: float,
    zspan: float,
    ccx: float,
    ccy: float,
    scx: float,
    scy: float,
    scale: float,
) -> tuple[list[float], list[float], list[float]]: ...
def data_range(values: _FloatArray) -> Optional[tuple[float, float]]: ...
def positive_range(values: _FloatArray) -> Optional[tuple[float, float]]: ...
def paired_range(
    xs: _FloatArray, ys: _FloatArray
) -> Optional[tuple[tuple[float, float], tuple[float, float]]]: ...
def offset_range(
    values: _FloatArray, offsets: _FloatArray, two_sided: bool = True
) -> Optional[tuple[float, float]]: ...
def histogram(
    values: _FloatArray,
    bins: int,
    range: Optional[tuple[float, float]] = None,
    density: bool = False,
) -> tuple[list[float], list[float]]: ...
def contour_lines(
    values: _FloatArray, w: int, h: int, levels: _FloatArray
) -> list[tuple[int, bool, list[tuple[float, float]]]]: ...
def contourf_image(
    values: _FloatArray, w: int, h: int, edges: _FloatArray, band_lut: _BytesLike, upsample: int
) -> tuple[bytes, int, int]: ...
def hist2d(
    xs: _FloatArray,
    ys: _FloatArray,
    nx: int,
    ny: int,
    xlo: float,
    xhi: float,
    ylo: float,
    yhi: float,
) -> list[float]: ...
def gaussian_kde(
    samples: Sequence[float], grid: Sequence[float], bandwidth: float
) -> list[float]: ...
def hexbin(
    xs: _FloatArray,
    ys: _FloatArray,
    gridsize: int,
    xlo: float,
    xhi: float,
    ylo: float,
    yhi: float,
) -> list[tuple[float, float, float]]: ...
