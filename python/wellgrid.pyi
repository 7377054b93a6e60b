"""Type hints of the wellgrid module (see help(wellgrid) for the conventions)."""
from typing import Dict, List, Optional, Sequence, Tuple, Union
import enum

import numpy as np
import numpy.typing as npt

class Error(RuntimeError):
    """A file, a record or a picture the library refused; the message says why."""

class Picture:
    def __init__(self, array: npt.NDArray[Union[np.uint8, np.uint16]]) -> None: ...
    @staticmethod
    def read(path: str, *, max_pixels: int = 0) -> Picture: ...
    @property
    def array(self) -> npt.NDArray[np.uint8]: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def borrowed(self) -> bool: ...
    @property
    def stored_top_row_first(self) -> bool: ...

PictureLike = Union[Picture, npt.NDArray[Union[np.uint8, np.uint16]], str]
# The picture a profile belongs to (an array only as Picture.array or
# read_picture give it): its file rows are the profile's.
ProfilePicture = Optional[Union[Picture, npt.NDArray[np.uint8], str]]

class Grid:
    originX: float
    originY: float
    rowCornerX: float
    rowCornerY: float
    colCornerX: float
    colCornerY: float
    rows: int
    cols: int
    spotRatio: float
    def __init__(self, rows: int = 0, cols: int = 0, originX: float = 0.0, originY: float = 0.0,
                 rowCornerX: float = 0.0, rowCornerY: float = 0.0, colCornerX: float = 0.0,
                 colCornerY: float = 0.0, spotRatio: float = 0.0) -> None: ...
    def well_name(self, col: int, row: int) -> str: ...

GridsLike = Union[Grid, Sequence[Grid]]

def read_picture(path: str, *, max_pixels: int = 0) -> npt.NDArray[np.uint8]: ...
def read_profile(path: str, *, picture: ProfilePicture = None) -> List[Grid]: ...
def write_profile(path: str, grids: GridsLike, *, picture: ProfilePicture = None) -> None: ...
def encode_profile(grids: GridsLike, *, picture: ProfilePicture = None) -> bytes: ...
def grid_from_wells(first: Tuple[float, float], first_row_end: Tuple[float, float],
                    first_col_end: Tuple[float, float], *, rows: int, cols: int, width: int, height: int,
                    spot_ratio: float = 0.0, spot_diameter: float = 0.0,
                    picture: ProfilePicture = None) -> Grid: ...

class GridQuality:
    rows: int
    cols: int
    pitch: float
    periodicity: float
    explained: float
    presentFraction: float
    residual: float
    placementMargin: float
    trusted: bool
    verdict: str
    @property
    def presence(self) -> npt.NDArray[np.float64]: ...
    @property
    def offset(self) -> npt.NDArray[np.float64]: ...

class FitResult:
    grids: List[Grid]
    quality: List[GridQuality]
    width: int
    height: int
    @property
    def trusted(self) -> bool: ...
    def quality_table(self, image: str = "") -> str: ...
    def profile_bytes(self) -> bytes: ...

def auto_fit(picture: PictureLike, format: str, *, plates: int = 1, threads: int = 0) -> FitResult: ...
def refine_robust(picture: PictureLike, grids: GridsLike, *, threads: int = 0) -> FitResult: ...

class SearchOutcome(enum.Enum):
    REFINED: int
    STOPPED_REJECTED: int
    NOT_SEARCHABLE: int

class SearchReport:
    outcome: SearchOutcome
    reason: str
    bestScore: float
    scoredPasses: int
    acceptedPasses: int

def search(picture: PictureLike, grids: GridsLike, *, budget: int = 3000, threads: int = 0,
           seed: Optional[int] = None) -> Tuple[List[Grid], List[SearchReport]]: ...

def linearity_map(picture: PictureLike) -> npt.NDArray[np.float64]: ...
def distance_map(picture: PictureLike) -> npt.NDArray[np.float64]: ...
def report(picture: PictureLike, grid: Grid, prefix: str = "") -> str: ...
def report_values(picture: PictureLike, grid: Grid) -> Dict[str, np.ndarray]: ...

class PlateSummary:
    grid: int
    rows: int
    cols: int
    wells: int
    present: int
    medianArea: float
    meanArea: float
    edgeRatio: float
    trendPerColumn: float
    trendPerRow: float
    trendR2: float

class Measurement:
    image: str
    plates: List[PlateSummary]
    polarity: str
    presenceThreshold: float
    def __len__(self) -> int: ...
    def columns(self) -> Dict[str, np.ndarray]: ...
    def to_pandas(self) -> "pandas.DataFrame": ...  # noqa: F821
    def table(self, format: str = "csv") -> str: ...

def measure(picture: PictureLike, grids: GridsLike, *, polarity: str = "auto", presence_threshold: float = 0.5,
            small_colony: float = 0.25, threads: int = 0, image: str = "") -> Measurement: ...

class GrowthCurve:
    points: int
    initialSize: float
    finalSize: float
    doublings: float
    grows: bool
    lag: float
    maxRate: float
    maxRateTime: float
    doublingTime: float
    flag: str

def growth_curve(times: Sequence[float], sizes: Sequence[float], *, window: int = 5,
                 min_size: float = 4.0) -> GrowthCurve: ...
def growth_method() -> str: ...

class FrameTrack:
    grid: Grid
    tracked: bool
    method: str
    note: str
    shiftX: float
    shiftY: float
    turn: float
    scale: float
    patches: int
    spots: int
    residual: float

def track_frame(from_picture: PictureLike, grid: Grid, to_picture: PictureLike, *, max_step: float = 0.4,
                max_turn: float = 2.0, max_scale: float = 0.03, threads: int = 0) -> FrameTrack: ...
