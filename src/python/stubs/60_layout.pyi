# Tick location and the figure layout solver.

def nice_ticks(vmin: float, vmax: float, max_ticks: int = 7) -> list[tuple[float, str]]: ...

_CellBands = tuple[float, float, float, float, float, float, float, float, float]

@final
class Rect:
    """An axis-aligned rectangle `(x, y, w, h)` returned by [`solve_layout`]."""

    @property
    def x(self) -> float: ...
    @property
    def y(self) -> float: ...
    @property
    def w(self) -> float: ...
    @property
    def h(self) -> float: ...
    @property
    def x1(self) -> float: ...
    @property
    def y1(self) -> float: ...

@final
class AxesLayout:
    """Computed rectangles for one axes."""

    @property
    def cell(self) -> Rect: ...
    @property
    def plot(self) -> Rect: ...
    @property
    def title(self) -> Rect: ...
    @property
    def xlabel(self) -> Rect: ...
    @property
    def ylabel(self) -> Rect: ...
    @property
    def x_tick(self) -> Rect: ...
    @property
    def y_tick(self) -> Rect: ...
    @property
    def cbar(self) -> Rect: ...

@final
class Layout:
    """The full solved figure layout."""

    @property
    def axes(self) -> list[AxesLayout]: ...
    @property
    def suptitle(self) -> Rect: ...
    @property
    def legend(self) -> Rect: ...

def solve_layout(
    width: float,
    height: float,
    nrows: int,
    ncols: int,
    cells: Sequence[_CellBands],
    outer_margin: float = 5.0,
    hspace: float = 0.0,
    wspace: float = 0.0,
    suptitle_h: float = 0.0,
    legend_w: float = 0.0,
    spans: Optional[Sequence[tuple[int, int, int, int]]] = None,
    width_ratios: Optional[Sequence[float]] = None,
    height_ratios: Optional[Sequence[float]] = None,
) -> Layout: ...
