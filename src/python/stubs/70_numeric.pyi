# Plot numerics: autoscale ranges, histograms and density, contours, 3D projection.

def cube_screen_bbox(elev: float, azim: float) -> tuple[float, float, float, float]: ...
def project3d(
    xs: FloatArray,
    ys: FloatArray,
    zs: FloatArray,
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
def data_range(values: FloatArray) -> Optional[tuple[float, float]]: ...
def positive_range(values: FloatArray) -> Optional[tuple[float, float]]: ...
def paired_range(
    xs: FloatArray, ys: FloatArray
) -> Optional[tuple[tuple[float, float], tuple[float, float]]]: ...
def offset_range(
    values: FloatArray, offsets: FloatArray, two_sided: bool = True
) -> Optional[tuple[float, float]]: ...
def histogram(
    values: FloatArray,
    bins: int,
    range: Optional[tuple[float, float]] = None,
    density: bool = False,
) -> tuple[list[float], list[float]]: ...
def contour_lines(
    values: FloatArray, w: int, h: int, levels: FloatArray
) -> list[tuple[int, bool, list[tuple[float, float]]]]: ...
def contourf_image(
    values: FloatArray, w: int, h: int, edges: FloatArray, band_lut: BytesLike, upsample: int
) -> tuple[bytes, int, int]: ...
def hist2d(
    xs: FloatArray,
    ys: FloatArray,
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
    xs: FloatArray,
    ys: FloatArray,
    gridsize: int,
    xlo: float,
    xhi: float,
    ylo: float,
    yhi: float,
) -> list[tuple[float, float, float]]: ...
