"""The Python module against the command line and its own promises: the
same bytes or values as the programs on the shared pictures, arrays used
without a copy where the layout allows, the library's messages as
exceptions, and the GIL released during long work."""
import os
import threading
import time
import warnings

import numpy as np
import pytest

import wellgrid

B96 = "colonies96_bacolonyzer_photo.bmp"
PLATES_FITTED = [(B96, "8x12"), ("well96_ot2_yellow.bmp", "8x12"), ("colonies1536_pyphe_scan.bmp", "32x48")]


def bmp_pixels(path):
    """The pixels of a 24-bit bottom-up BMP without padding, as a person sees
    them (top row first, RGB), straight from the file's bytes."""
    data = open(path, "rb").read()
    width, height = int.from_bytes(data[18:22], "little"), int.from_bytes(data[22:26], "little")
    rows = np.frombuffer(data, np.uint8, width * height * 3, 54).reshape(height, width, 3)
    return rows[::-1, :, ::-1]


def write_bmp(path, rgb, top_row_first=False):
    """A 24-bit BMP of an RGB array whose width is a multiple of 4: bottom-up,
    or stored top row first (a negative height)."""
    height, width, _ = rgb.shape
    assert width % 4 == 0
    pixels = np.ascontiguousarray((rgb if top_row_first else rgb[::-1])[:, :, ::-1]).tobytes()
    header = b"BM" + (54 + len(pixels)).to_bytes(4, "little") + bytes(4) + (54).to_bytes(4, "little")
    stored_height = (-height if top_row_first else height).to_bytes(4, "little", signed=True)
    info = (40).to_bytes(4, "little") + width.to_bytes(4, "little") + stored_height
    info += (1).to_bytes(2, "little") + (24).to_bytes(2, "little") + bytes(24)
    with open(path, "wb") as f:
        f.write(header + info + pixels)


# --- pictures ---------------------------------------------------------------

def test_picture_is_rgb_top_row_first_and_a_view_of_the_library_buffer(plates):
    path = os.path.join(plates, B96)
    a = wellgrid.read_picture(path)
    assert a.dtype == np.uint8 and a.shape == (573, 860, 3)
    np.testing.assert_array_equal(a, bmp_pixels(path))
    p = wellgrid.Picture(a)
    assert p.borrowed
    assert p.array.__array_interface__["data"][0] == a.__array_interface__["data"][0]
    assert np.shares_memory(p.array, a)


@pytest.mark.parametrize("make", [
    lambda a: np.ascontiguousarray(a),                           # RGB, top row first, C order
    lambda a: np.asfortranarray(a),                              # another layout
    lambda a: a.astype(np.uint16) * 257,                         # 16-bit samples
], ids=["contiguous", "fortran", "uint16"])
def test_other_arrays_are_converted_to_the_same_picture(plates, make):
    a = wellgrid.read_picture(os.path.join(plates, B96))
    b = make(a)
    p = wellgrid.Picture(b)
    assert not p.borrowed and not np.shares_memory(p.array, b)
    np.testing.assert_array_equal(p.array, a)
    # Every function gives the same result for it as for the original.
    np.testing.assert_array_equal(wellgrid.linearity_map(b), wellgrid.linearity_map(a))


def test_grey_arrays_fill_all_three_channels():
    g = (np.arange(40 * 30) % 251).astype(np.uint8).reshape(30, 40)
    p = wellgrid.Picture(g)
    for c in range(3):
        np.testing.assert_array_equal(p.array[:, :, c], g)


@pytest.mark.parametrize("bad, error, message", [
    (np.zeros((4, 4, 4), np.uint8), ValueError, "H x W x 3"),
    (np.zeros((4, 4, 3), np.float32), TypeError, "uint8 or uint16"),
    (np.zeros((0, 4, 3), np.uint8), wellgrid.Error, "picture array"),
])
def test_arrays_that_are_no_picture_are_refused(bad, error, message):
    with pytest.raises(error, match=message):
        wellgrid.Picture(bad)


def test_a_decompression_bomb_is_refused_as_the_toolbox_refuses_it(tmp_path):
    import struct
    import zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    bomb = tmp_path / "bomb.png"
    bomb.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 5000, 5000, 8, 2, 0, 0, 0))
                     + chunk(b"IDAT", b"") + chunk(b"IEND", b""))
    with pytest.raises(wellgrid.Error, match="claims 5000 x 5000 pixels from 57 bytes"):
        wellgrid.read_picture(str(bomb))
    # A budget given as a number lifts the bound; the decoder then finds no data.
    with pytest.raises(wellgrid.Error, match="corrupt PNG"):
        wellgrid.read_picture(str(bomb), max_pixels=10**8)


def test_file_errors_carry_the_library_message(tmp_path, program):
    import subprocess
    text = tmp_path / "notes.bmp"
    text.write_text("not a picture\n")
    cli = subprocess.run([program, "map", "linearity", str(text), "--raw", str(tmp_path / "m")],
                         capture_output=True, text=True)
    assert cli.returncode == 1
    with pytest.raises(wellgrid.Error) as e:
        wellgrid.read_picture(str(text))
    # The program's line is "wellgrid map: FILE: reason"; the exception is "FILE: reason".
    assert cli.stderr.strip().endswith(str(e.value))
    with pytest.raises(wellgrid.Error, match="missing.grd"):
        wellgrid.read_profile(str(tmp_path / "missing.grd"))
    with pytest.raises(ValueError, match="ROWSxCOLS"):
        wellgrid.auto_fit(np.zeros((20, 20, 3), np.uint8), "8 by 12")


# --- profiles ---------------------------------------------------------------

def test_profiles_round_trip_and_grid_new_matches_the_program(tmp_path, plates, run):
    path = os.path.join(plates, "well96_ot2_yellow.bmp")
    out = tmp_path / "new.grd"
    run("grid", "new", path, "--rows", 8, "--cols", 12, "--spot-ratio", 0.55, "--first", "294,134",
        "--first-row-end", "1018,128", "--first-col-end", "298,592", "-o", out)
    g = wellgrid.grid_from_wells((294, 134), (1018, 128), (298, 592), rows=8, cols=12, width=1280,
                                 height=720, spot_ratio=0.55)
    assert wellgrid.encode_profile(g) == out.read_bytes()
    assert wellgrid.read_profile(str(out)) == [g]
    again = tmp_path / "again.grd"
    wellgrid.write_profile(str(again), [g, g])
    assert wellgrid.read_profile(str(again)) == [g, g]
    with pytest.raises(wellgrid.Error, match="one line"):
        wellgrid.grid_from_wells((0, 0), (10, 0), (20, 0), rows=8, cols=12, width=100, height=100,
                                 spot_ratio=0.5)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        # A1 at the top right, row A running to the left: the plate seen from below.
        wellgrid.grid_from_wells((90, 10), (10, 10), (90, 60), rows=8, cols=12, width=100, height=100,
                                 spot_ratio=0.5)
    assert any("other way round" in str(w.message) for w in caught)


# --- top-down BMPs -----------------------------------------------------------

@pytest.fixture
def top_down(tmp_path, plates):
    """The 96 photo at half size under a band of plain background, as a BMP
    stored top row first and as an ordinary bottom-up one: with the band the
    plate lies off the middle, so a profile read in the wrong rows misses
    its wells."""
    rgb = wellgrid.read_picture(os.path.join(plates, B96))[::2, :856:2]
    band = np.broadcast_to(np.median(rgb[:4], axis=(0, 1)).astype(np.uint8), (48, rgb.shape[1], 3))
    rgb = np.concatenate([band, rgb])
    td, bu = str(tmp_path / "top_down.bmp"), str(tmp_path / "bottom_up.bmp")
    write_bmp(td, rgb, top_row_first=True)
    write_bmp(bu, rgb)
    return rgb, td, bu


def well_centres(picture, grids):
    cols = wellgrid.measure(picture, grids).columns()
    return np.stack([cols["x"], cols["y"]], axis=1)


def test_profiles_the_module_writes_for_a_top_down_bmp_are_the_toolboxs(tmp_path, top_down, run, gridfit):
    rgb, td, bu = top_down
    picture = wellgrid.Picture.read(td)
    assert picture.stored_top_row_first and not wellgrid.Picture.read(bu).stored_top_row_first
    np.testing.assert_array_equal(picture.array, rgb)  # held as a viewer shows it

    wells = dict(first=(84, 82), first_row_end=(384, 80), first_col_end=(86, 272))
    g = wellgrid.grid_from_wells(wells["first"], wells["first_row_end"], wells["first_col_end"], rows=8,
                                 cols=12, width=rgb.shape[1], height=rgb.shape[0], spot_ratio=0.55)
    for image in (td, bu):
        new = tmp_path / "new.grd"
        told = run("grid", "new", image, "--rows", 8, "--cols", 12, "--spot-ratio", 0.55,
                   *(x for k in wells for x in ("--" + k.replace("_", "-"), "%d,%d" % wells[k])), "-o", new,
                   stderr=True)
        assert wellgrid.encode_profile(g, picture=image) == new.read_bytes()
        # The same record with its picture, and the warnings grid new gives.
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with_picture = wellgrid.grid_from_wells(
                wells["first"], wells["first_row_end"], wells["first_col_end"], rows=8, cols=12,
                width=rgb.shape[1], height=rgb.shape[0], spot_ratio=0.55, picture=image)
        assert with_picture == g
        said = [str(w.message) for w in caught]
        assert [m for m in said if "other way round" in m] == \
            [line.split("warning: ", 1)[1] for line in told.splitlines() if "other way round" in line]
        assert any("other way round" in m for m in said) == (image == td)
    # Only the top-down file's rows are the other way round.
    assert wellgrid.encode_profile(g, picture=bu) == wellgrid.encode_profile(g)
    assert wellgrid.encode_profile(g, picture=td) != wellgrid.encode_profile(g)
    written = tmp_path / "written.grd"
    wellgrid.write_profile(str(written), g, picture=picture)
    assert written.read_bytes() == wellgrid.encode_profile(g, picture=td)

    out = tmp_path / "fit.grd"
    run("fit", "--auto", "8x12", td, "-o", out)
    fit = wellgrid.auto_fit(td, "8x12")
    assert fit.profile_bytes() == out.read_bytes()
    # The array read from the file keeps the file's rows.
    assert wellgrid.auto_fit(wellgrid.read_picture(td), "8x12").profile_bytes() == out.read_bytes()
    assert fit.quality_table(td) == (tmp_path / "fit.grd.quality.tsv").read_text()

    # The exact library reads it in the file's rows onto the same wells: its
    # diagonal score on the top-down file is the bottom-up copy's, another
    # one without the turn. (The search and its score take the rows a quarter
    # turn counter-clockwise from the columns in file rows, which no grid
    # labelled as seen is in a top-down file; the diagonal score does not.)
    def diagonal(image, turn):
        wellgrid.write_profile(str(tmp_path / "p.grd"), fit.grids, picture=turn)
        return float(run("score", image, tmp_path / "p.grd", "--method", "diagonal").split()[1])
    assert diagonal(td, td) == pytest.approx(diagonal(bu, bu), rel=1e-9)
    assert diagonal(td, None) != pytest.approx(diagonal(bu, bu), rel=1e-3)
    # The search runs in the file's rows, as gridfit runs it.
    folder = tmp_path / "gridfit"
    folder.mkdir()
    (folder / "tmp.bmp").write_bytes(open(td, "rb").read())
    wellgrid.write_profile(str(folder / "grid.grd"), fit.grids, picture=td)
    gridfit(cwd=folder)
    searched, _ = wellgrid.search(picture, fit.grids, seed=1)
    assert searched == wellgrid.read_profile(str(folder / "gridout.grd"), picture=td)


def test_profiles_the_toolbox_writes_for_a_top_down_bmp_read_onto_the_same_wells(tmp_path, top_down, run):
    rgb, td, bu = top_down
    for image, name in ((td, "td.grd"), (bu, "bu.grd")):
        run("fit", "--auto", "8x12", image, "-o", tmp_path / name)
    from_td = wellgrid.read_profile(str(tmp_path / "td.grd"), picture=td)
    for picture in (wellgrid.Picture.read(td), wellgrid.read_picture(td)):
        assert wellgrid.read_profile(str(tmp_path / "td.grd"), picture=picture) == from_td
    from_bu = wellgrid.read_profile(str(tmp_path / "bu.grd"), picture=bu)
    # The same pixels as seen: the same wells, to the rounding of the turn.
    np.testing.assert_allclose(well_centres(td, from_td), well_centres(bu, from_bu), rtol=0, atol=1e-9)
    run("fit", td, tmp_path / "td.grd", "-o", tmp_path / "refined.grd")
    assert wellgrid.refine_robust(td, from_td).profile_bytes() == (tmp_path / "refined.grd").read_bytes()
    m = wellgrid.measure(td, from_td, image=td)
    assert m.table("csv") == run("measure", td, tmp_path / "td.grd").decode()
    assert m.columns()["well"][0] == "A01" and m.columns()["y"][0] < rgb.shape[0] / 2
    # Read without its picture, the profile is mirrored: A01 comes out at the bottom.
    assert well_centres(td, wellgrid.read_profile(str(tmp_path / "td.grd")))[0, 1] > rgb.shape[0] / 2
    # An array that is no picture read from a file has no file rows.
    with pytest.raises(TypeError, match="no file rows"):
        wellgrid.read_profile(str(tmp_path / "td.grd"), picture=wellgrid.read_picture(td)[1:])
    with pytest.raises(wellgrid.Error, match="missing.bmp"):
        wellgrid.encode_profile(from_td, picture=str(tmp_path / "missing.bmp"))


# --- fitting ----------------------------------------------------------------

@pytest.mark.parametrize("name, fmt", PLATES_FITTED)
def test_auto_fit_and_measure_equal_the_program(tmp_path, plates, run, name, fmt):
    path = os.path.join(plates, name)
    out = tmp_path / "fit.grd"
    run("fit", "--auto", fmt, path, "-o", out)
    fit = wellgrid.auto_fit(path, fmt)
    assert fit.profile_bytes() == out.read_bytes()
    table = fit.quality_table(path)
    assert table == (tmp_path / "fit.grd.quality.tsv").read_text()
    # The per-well lines follow the table convention: the image first, A01 first, y from the top.
    well_lines = [line.split("\t") for line in table.splitlines() if not line.startswith("#")]
    assert well_lines[0][:3] == ["image", "grid", "well"] and well_lines[0][6] == "y"
    assert well_lines[1][0] == path and well_lines[1][2] == "A01"
    q = fit.quality[0]
    assert q.trusted == fit.trusted and q.verdict and q.presence.shape == (q.rows * q.cols,)

    m = wellgrid.measure(wellgrid.read_picture(path), fit.grids, image=path)
    assert m.table("csv") == run("measure", path, out).decode()
    assert m.table("json") == run("measure", path, out, "--format", "json").decode()
    cols = m.columns()
    assert len(cols["well"]) == len(m) == q.rows * q.cols
    assert cols["well"][0] == "A01" and cols["area"].dtype == np.float64


def test_robust_refinement_and_search_equal_the_program(tmp_path, plates, run):
    # The 96 photo at half size, so that the full search stays short.
    path = str(tmp_path / "half.bmp")
    write_bmp(path, wellgrid.read_picture(os.path.join(plates, B96))[::2, :856:2])
    start = tmp_path / "start.grd"
    run("fit", "--auto", "8x12", path, "-o", start)
    robust = tmp_path / "robust.grd"
    run("fit", path, start, "--refine", "robust", "-o", robust)
    fit = wellgrid.refine_robust(path, wellgrid.read_profile(str(start)))
    assert fit.profile_bytes() == robust.read_bytes()

    searched = tmp_path / "searched.grd"
    run("fit", path, start, "--search", "-o", searched)
    # The program draws from rand as first seeded: seed 1.
    grids, reports = wellgrid.search(path, wellgrid.read_profile(str(start)), seed=1)
    assert wellgrid.encode_profile(grids) == searched.read_bytes()
    assert reports[0].outcome == wellgrid.SearchOutcome.REFINED and reports[0].scoredPasses > 0


# --- maps and the report ----------------------------------------------------

@pytest.mark.parametrize("kind", ["linearity", "distance"])
def test_maps_equal_the_program(tmp_path, plates, run, kind):
    path = os.path.join(plates, B96)
    raw = tmp_path / "map.raw"
    run("map", kind, path, "--raw", raw)
    m = getattr(wellgrid, kind + "_map")(path)
    assert m.dtype == np.float64 and m.shape == (573, 860)
    expected = np.fromfile(raw, "<f8").reshape(573, 860)[::-1]
    np.testing.assert_array_equal(m, expected)


def test_report_equals_the_program(tmp_path, plates, run):
    path = os.path.join(plates, B96)
    grd = tmp_path / "fit.grd"
    run("fit", "--auto", "8x12", path, "-o", grd)
    grid = wellgrid.read_profile(str(grd))[0]
    text = run("report", path, grd).decode()
    assert wellgrid.report(path, grid) == text
    values = wellgrid.report_values(path, grid)
    names = ["spot_fraction", "aperture", "aperture_share", "aperture_density", "spot_height",
             "spot_height_x_fraction", "spot_luminance", "spot_luminance_x_fraction", "centroid_x", "centroid_y"]
    lines = text.splitlines()
    assert len(lines) == len(values["record_col"]) == 96
    for i, line in enumerate(lines):
        fields = line.split("\t")
        # The library's label: the letter of code 64 + rows - r, and the column counted from 1.
        assert fields[0] == chr(64 + grid.rows - values["record_row"][i])
        assert int(fields[1]) == values["record_col"][i] + 1
        assert fields[2:] == [f"{values[n][i]:f}" for n in names]


# --- tables and threads -----------------------------------------------------

def test_to_pandas_gives_the_columns(plates):
    pd = pytest.importorskip("pandas", reason="pandas is not installed")
    path = os.path.join(plates, B96)
    m = wellgrid.measure(path, wellgrid.auto_fit(path, "8x12").grids)
    frame = m.to_pandas()
    assert list(frame.columns) == list(m.columns()) and len(frame) == 96


def test_the_gil_is_released_during_a_fit(plates):
    picture = wellgrid.read_picture(os.path.join(plates, "colonies1536_pyphe_scan.bmp"))
    ticks = 0
    done = False

    def count():
        nonlocal ticks
        while not done:
            ticks += 1

    worker = threading.Thread(target=count)
    worker.start()
    time.sleep(0.05)
    try:
        for _ in range(3):
            before = ticks
            wellgrid.auto_fit(picture, "32x48", threads=1)
            during = ticks - before
            if during > 1000:
                break
    finally:
        done = True
        worker.join()
    assert during > 1000, f"the counting thread ran {during} times during the fit"


def test_help_shows_the_docstrings():
    assert "H x W x 3" in wellgrid.read_picture.__doc__
    assert "wellgrid fit --auto" in wellgrid.auto_fit.__doc__
    assert wellgrid.Error.__doc__


def test_growth_curve_recovers_a_logistic_and_flags_a_flat_well():
    t = np.arange(48) * 0.5
    a = np.log(600 / 20)
    size = 20 * np.exp(a / (1 + np.exp(4 * 0.5 * (5 - t) / a + 2)))
    size[10] = np.nan  # an untracked frame
    g = wellgrid.growth_curve(t, size)
    assert g.grows and g.flag == "" and g.points == 47
    assert abs(g.lag - 5) < 0.5 and abs(g.maxRate - 0.5) < 0.05 and abs(g.finalSize - 600) < 30
    flat = wellgrid.growth_curve(t, np.full(48, 30.0))
    assert flat.flag == "no growth" and np.isnan(flat.lag)
    with pytest.raises(wellgrid.Error, match="window"):
        wellgrid.growth_curve(t, size, window=1)


def test_track_frame_follows_a_moved_picture_and_flags_a_blank_one(plates):
    rgb = bmp_pixels(os.path.join(plates, "colonies384_colonyzer_photo.bmp"))
    grid = wellgrid.auto_fit(rgb, "16x24").grids[0]
    # The plate moved 3 pixels up and 4 to the right as seen.
    moved = np.empty_like(rgb)
    moved[:] = rgb.mean(axis=(0, 1)).astype(np.uint8)
    moved[:-3, 4:] = rgb[3:, :-4]
    t = wellgrid.track_frame(rgb, grid, moved)
    assert t.tracked, t.note
    assert abs(t.shiftX - 4) < 0.3 and abs(t.shiftY - 3) < 0.3
    blank = np.full_like(rgb, 128)
    b = wellgrid.track_frame(rgb, grid, blank)
    assert not b.tracked and b.note
