"""Maps: image loading, the distance field, read-outs, and map collections."""

import errno
import os
from pathlib import Path

import numpy as np
import pytest
from helpers import is_gpu, module_of, xorshift32
from PIL import Image

DIAG = float(np.float32(1.4142135))


def load(native, path, **kw):
    return native.Map.load_image(path, kw.pop("resolution", 1.0), 0.0, 0.0, 0.0, **kw)


def occupancy(m):
    return np.array(m.get_occupancy())


# grey value -> state, with the default thresholds and with negate
@pytest.mark.parametrize(
    "grey,state,negate",
    [(0, 1, False), (89, 1, False), (90, 0, False), (205, 0, False), (206, -1, False),
     (255, -1, False), (0, -1, True), (49, -1, True), (50, 0, True), (165, 0, True),
     (166, 1, True), (255, 1, True)],
)
def test_grey_thresholds(native, write_image, grey, state, negate):
    m = load(native, write_image([[grey]]), negate=negate)
    assert (m.width(), m.height()) == (1, 1)
    assert m.get_occupancy() == [[state]]


def test_custom_thresholds_are_strict(native, write_image):
    # grey 51 -> occupancy 0.8; 204 -> exactly 0.2 in double precision
    path = write_image([[51, 204]])
    assert m_occ(native, path, occ_th=0.8, free_th=0.0) == [[0, 0]]
    assert m_occ(native, path, occ_th=0.79, free_th=0.21) == [[1, -1]]


def m_occ(native, path, **kw):
    return load(native, path, **kw).get_occupancy()


def test_flip_and_padding(native, write_image):
    pixels = np.array([[0, 255, 255],    # top row: occupied top-left pixel
                       [255, 255, 128]])  # bottom row
    m = load(native, write_image(pixels), padding=1, padding_val=1)
    assert (m.width(), m.height()) == (5, 4)
    occ = occupancy(m)
    assert (occ[0] == 1).all() and (occ[-1] == 1).all()
    assert (occ[:, 0] == 1).all() and (occ[:, -1] == 1).all()
    assert occ[2, 1] == 1     # top-left pixel at cell (1, 2)
    assert occ[1, 1] == -1    # bottom-left pixel at cell (1, 1)
    assert occ[1, 3] == 0     # bottom-right pixel (grey) unknown
    m = load(native, write_image(pixels))
    np.testing.assert_array_equal(occupancy(m), [[-1, -1, 0], [1, -1, -1]])  # bottom row first


@pytest.mark.parametrize("val,state", [(255, -1), (128, -128), (256, 0), (-1, -1), (1, 1)])
def test_padding_value_low_byte(native, write_image, val, state):
    occ = occupancy(load(native, write_image([[255]]), padding=2, padding_val=val))
    assert occ.shape == (5, 5)
    assert occ[0, 0] == state and occ[2, 2] == -1


@pytest.mark.parametrize(
    "mode,pixel,state",
    [("LA", (0, 0), 1),             # alpha ignored: black stays occupied
     ("LA", (255, 0), -1),
     ("RGB", (0, 0, 255), 1),       # mean of the first two channels only
     ("RGB", (255, 255, 0), -1),
     ("RGBA", (0, 255, 255, 0), 0),  # (0 + 255 + 255) / 3 = 170 -> unknown
     ("RGBA", (255, 255, 255, 0), -1)],
)
def test_multichannel_grey_value(native, tmp_path, mode, pixel, state):
    path = tmp_path / "px.png"
    Image.new(mode, (1, 1), pixel).save(path)
    assert m_occ(native, str(path)) == [[state]]


def test_yaw_is_ignored_and_geometry_is_stored(native, write_image):
    path = write_image(np.random.default_rng(0).integers(0, 256, (6, 9)))
    a = native.Map.load_image(path, 0.25, 1.5, -2.0, 0.0)
    b = native.Map.load_image(path, 0.25, 1.5, -2.0, 1.3)
    assert a.get_occupancy() == b.get_occupancy()
    assert (a.width(), a.height(), a.scale(), a.managed()) == (9, 6, 0.25, "gpu" in native.__name__)


def test_load_failures(native, tmp_path):
    missing = str(tmp_path / "nope.png")
    with pytest.raises(RuntimeError) as e:
        native.Map.load_image(missing, 1.0, 0.0, 0.0, 0.0)
    assert str(e.value) == f"stb_image failed: {missing} - can't fopen: No such file or directory"
    corrupt = tmp_path / "bad.png"
    corrupt.write_bytes(b"\x89PNG\r\n\x1a\nthis is not a png")
    with pytest.raises(RuntimeError, match=rf"^stb_image failed: {corrupt} - .+"):
        native.Map.load_image(str(corrupt), 1.0, 0.0, 0.0, 0.0)


def test_bad_padding_is_rejected(native, write_image):
    path = write_image([[255]])
    with pytest.raises(RuntimeError, match="padding must not be negative"):
        load(native, path, padding=-1)
    with pytest.raises(RuntimeError, match="more than 2147483647 cells"):
        load(native, path, padding=30000)
    with pytest.raises(TypeError):
        load(native, path, padding=2**31)
    with pytest.raises(TypeError):
        load(native, path, negate=1)


def test_shipped_maps(native):
    root = Path(__file__).resolve().parent.parent / "maps"
    small = native.Map.load_image(str(root / "small.pgm"), 0.1, 0.0, 0.0, 0.0)
    occ = occupancy(small)
    assert occ.shape == (16, 24)
    assert (occ[0] == 1).all() and (occ[:, 0] == 1).all()
    assert (occ == 0).sum() == 10 and (occ == -1).sum() > 200
    for name, shape in [("floor_plan.png", (300, 400)), ("track.png", (240, 360))]:
        m = native.Map.load_image(str(root / name), 0.05, 0.0, 0.0, 0.0)
        occ = occupancy(m)
        assert occ.shape == shape
        assert (occ[0] == 1).all() and (occ == -1).mean() > 0.3


def test_map_has_no_constructor(native):
    with pytest.raises(TypeError):
        native.Map()


def test_fresh_map_distances_start_at_zero(native, write_image):
    m = load(native, write_image(np.full((3, 4), 255)))
    assert np.array(m.get_dist()).shape == (3, 4)
    assert (np.array(m.get_dist()) == 0).all()


# ---- distance field ----------------------------------------------------------

def sweep_reference(states, scale, max_d):
    """Distance the two raster sweeps give, from its closed form: per obstacle the
    octile distance when it lies in a same-sign quadrant (or on an axis), else the
    city-block distance; minimum over obstacles, capped."""
    h, w = states.shape
    jj, ii = np.mgrid[:h, :w]
    out = np.full((h, w), np.float64(max_d))
    for j, i in zip(*np.nonzero(states >= 0)):
        a, b = i - ii, j - jj
        lo, hi = np.minimum(abs(a), abs(b)), np.maximum(abs(a), abs(b))
        octile = scale * (hi - lo) + np.float64(np.float32(scale) * np.float32(DIAG)) * lo
        city = scale * (abs(a) + abs(b))
        out = np.minimum(out, np.where(a * b >= 0, octile, city))
    return out


def relaxation_reference(states, scale, max_d):
    """The GPU field: 8-neighbour relaxation in float32, repeated until nothing
    changes (its fixed point does not depend on the order of the updates)."""
    f = np.float32
    h, w = states.shape
    d = np.where(states < 0, f(max_d), f(0)).astype(f)
    s, diag = f(scale), f(f(scale) * f(DIAG))
    while True:
        p = np.pad(d, 1, constant_values=np.inf)
        new = d.copy()
        for di, dj in [(-1, 0), (1, 0), (0, -1), (0, 1), (-1, -1), (1, -1), (-1, 1), (1, 1)]:
            cand = p[1 + dj:1 + dj + h, 1 + di:1 + di + w] + (s if di == 0 or dj == 0 else diag)
            new = np.where((d != 0) & ~(new < cand), cand, new)
        if np.array_equal(new, d):
            return d
        d = new


def test_single_obstacle_hand_worked(native, grid_map):
    states = -np.ones((11, 11), int)
    states[5, 5] = 1
    m = grid_map(states, max_d=100.0)
    d = np.array(m.get_dist())  # d[j, i]
    assert d[5, 5] == 0
    assert d[5, 6] == 1 and d[4, 5] == 1
    assert d[6, 6] == DIAG and d[4, 4] == DIAG
    three_diagonals = np.float32(np.float32(DIAG + DIAG) + DIAG)
    if is_gpu(native):  # the relaxation finds the octile distance in every direction
        assert d[4, 6] == DIAG and d[6, 4] == DIAG
        assert d[2, 8] == three_diagonals
    else:  # the sweeps give the city-block distance in the opposite-sign quadrants
        assert d[4, 6] == 2 and d[6, 4] == 2
        assert d[2, 8] == 6
    assert d[8, 8] == three_diagonals

    m.update_dist(0.5)
    d = np.array(m.get_dist())
    assert d[5, 5] == 0 and (np.delete(d.ravel(), 5 * 11 + 5) == 0.5).all()


def test_field_matches_closed_form_on_random_maps(native, grid_map):
    rng = np.random.default_rng(3)
    for h, w, scale in [(9, 13, 1.0), (20, 7, 0.05), (16, 16, 0.3)]:
        states = np.where(rng.random((h, w)) < 0.08, 1, -1)
        states[rng.random((h, w)) < 0.03] = 0
        got = np.array(grid_map(states, scale=scale, max_d=2.0).get_dist())
        if is_gpu(native):
            np.testing.assert_array_equal(got, relaxation_reference(states, scale, 2.0))
        else:
            np.testing.assert_allclose(got, sweep_reference(states, scale, 2.0), rtol=2e-6)


def sweeps_as_defined(states, scale, max_d):
    """The forward and backward sweeps cell by cell in float32, minima in their order."""
    f = np.float32
    h, w = states.shape
    d = np.where(states < 0, f(max_d), f(0)).astype(f)
    s, diag = f(scale), f(f(scale) * f(DIAG))

    def mn(a, b):
        return a if a < b else b

    for j in range(h):
        for i in range(w):
            v = d[j, i]
            if v == 0 or v != v:
                continue
            if i > 0:
                v = mn(v, f(d[j, i - 1] + s))
            if j > 0:
                v = mn(v, f(d[j - 1, i] + s))
                if i > 0:
                    v = mn(v, f(d[j - 1, i - 1] + diag))
            d[j, i] = v
    for j in reversed(range(h)):
        for i in reversed(range(w)):
            v = d[j, i]
            if i < w - 1:
                v = mn(v, f(d[j, i + 1] + s))
            if j < h - 1:
                v = mn(v, f(d[j + 1, i] + s))
                if i < w - 1:
                    v = mn(v, f(d[j + 1, i + 1] + diag))
            d[j, i] = v
    return d


@pytest.mark.parametrize("max_d", [float("inf"), 0.0])
def test_field_with_unusual_caps(native, grid_map, max_d):
    states = -np.ones((5, 7), int)
    states[1, 2] = states[3, 5] = 1
    if is_gpu(native):
        want = relaxation_reference(states, 1.0, max_d)
    else:
        want = sweeps_as_defined(states, 1.0, max_d)
    m = grid_map(states, max_d=max_d)
    np.testing.assert_array_equal(m.get_dist(), want)


@pytest.mark.parametrize("max_d", [float("nan"), -1.0, -float("inf")])
def test_meaningless_caps_are_refused(grid_map, max_d):
    m = grid_map(-np.ones((3, 4), int), max_d=2.0)
    with pytest.raises(ValueError, match="update_dist: max_d must be 0 or more"):
        m.update_dist(max_d)
    assert (np.array(m.get_dist()) == 2.0).all() and m.width() == 4  # unchanged


def test_field_special_maps(grid_map):
    m = grid_map(-np.ones((4, 5), int), max_d=3.0)
    assert (np.array(m.get_dist()) == 3.0).all()
    m = grid_map(np.zeros((4, 5), int), max_d=3.0)
    assert (np.array(m.get_dist()) == 0).all()
    states = -np.ones((6, 30), int)
    states[0, 0] = 1
    m = grid_map(states, max_d=10.0)
    m.update_dist(2.0)  # a later call leaves no trace of the earlier cap
    assert np.array(m.get_dist()).max() == 2.0


# ---- collections -------------------------------------------------------------

@pytest.fixture
def three_maps(native, write_image):
    """Maps of widths 1, 2, 3, told apart by width()."""
    return [load(native, write_image(np.full((1, w), 255), f"w{w}.png")) for w in (1, 2, 3)]


def test_collection_capacity(native, three_maps):
    assert native.MapCollection().get_capacity() == 10
    assert native.MapCollection().get_count() == 0
    assert native.MapCollection(0).get_capacity() == 1
    assert native.MapCollection(initial_capacity=-5).get_capacity() == 1
    c = native.MapCollection(2)
    for m in three_maps:
        c.add_map(m)  # the third is dropped silently
    assert (c.get_count(), c.get_capacity()) == (2, 2)
    assert [c.get(i).width() for i in range(2)] == [1, 2]


def test_collection_get_and_empty_handles(native, three_maps):
    c = native.MapCollection()
    for m in three_maps:
        c.add_map(m)
    assert c.get(2).width() == 3
    for idx in (3, -1):
        empty = c.get(idx)
        for call in (empty.width, empty.height, empty.scale, empty.managed, empty.get_dist,
                     empty.get_occupancy, empty.update_dist):
            with pytest.raises(RuntimeError, match="Map handle is empty"):
                call()
        with pytest.raises(RuntimeError, match="^Cannot add a null map from MapWrapper$"):
            c.add_map(empty)
    with pytest.raises(TypeError):
        c.add_map(None)
    with pytest.raises(TypeError):
        c.get(2**31)
    assert c.get(0) is not c.get(0)


@pytest.mark.parametrize(
    "seed,slot,new_seed",
    [(1, 0, 270369), (12345, 2, 3336926330), (270369, 1, None), (0, 0, 0)],
)
def test_collection_sample(native, three_maps, seed, slot, new_seed):
    c = native.MapCollection()
    for m in three_maps:
        c.add_map(m)
    m, s = c.sample(seed)
    assert m.width() == slot + 1
    if new_seed is not None:
        assert s == new_seed


def test_collection_sample_sequence_matches_reference(native, three_maps):
    c = native.MapCollection()
    for m in three_maps:
        c.add_map(m)
    seed, ref = 1, 1
    slots = []
    for _ in range(50):
        m, seed = c.sample(seed)
        ref = xorshift32(ref)
        assert seed == ref
        slots.append(m.width() - 1)
    assert slots[:3] == [0, 1, 0]
    with pytest.raises(TypeError):
        c.sample(-1)
    with pytest.raises(TypeError):
        c.sample(2**32)
    empty, s = native.MapCollection().sample(99)
    assert s == 99
    with pytest.raises(RuntimeError):
        empty.width()


def test_collection_handles_share_the_map(native, write_image):
    m = load(native, write_image([[255, 0], [255, 255]]))
    c = native.MapCollection()
    c.add_map(m)
    got = c.get(0)
    assert (got.width(), got.height(), got.scale()) == (2, 2, 1.0)
    assert got.get_occupancy() == m.get_occupancy()
    m.update_dist(1.0)
    assert got.get_dist() == m.get_dist()
    del m, got
    assert c.get(0).get_occupancy() == [[-1, -1], [-1, 1]]


# ---- hostile files and parameters ---------------------------------------------

def png_header(width, height):
    """A PNG that is only its signature and header chunk (no pixel data)."""
    import struct
    import zlib

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    chunk = b"IHDR" + ihdr
    return b"\x89PNG\r\n\x1a\n" + struct.pack(">I", len(ihdr)) + chunk + struct.pack(">I", zlib.crc32(chunk))


@pytest.mark.parametrize("name,data", [
    ("tga", bytes([0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0xB5, 0x04, 0xB5, 8, 0])),  # claims 46340 x 46340
    ("jpeg", b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xdb\x00\x43\x00"),
    ("gif", b"GIF89a\x01\x00\x01\x00\x00\x00\x00;"),
    ("psd", b"8BPS\x00\x01" + bytes(20)),
    ("hdr", b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n\x00\x00\x00\x00"),
    ("ascii-pgm", b"P2\n2 1\n255\n0 255\n"),
    ("empty-file", b""),
])
def test_other_formats_are_refused_by_their_leading_bytes(native, tmp_path, name, data):
    path = tmp_path / f"map.{name}"
    path.write_bytes(data)
    with pytest.raises(RuntimeError, match=r"is not a map picture: the formats read are PNG, binary PGM/PPM"):
        native.Map.load_image(path, 1.0, 0.0, 0.0, 0.0)


def test_sizes_beyond_the_map_limit_are_refused_before_decoding(native, tmp_path):
    path = tmp_path / "huge.png"
    path.write_bytes(png_header(50000, 50000))  # 2.5e9 cells, 38 bytes on disk
    with pytest.raises(RuntimeError, match="would have more than 2147483647 cells"):
        native.Map.load_image(path, 1.0, 0.0, 0.0, 0.0)
    pgm = tmp_path / "huge.pgm"
    pgm.write_bytes(b"P5\n46340 46340\n255\n" + bytes(100))  # within the limit, but truncated
    with pytest.raises(RuntimeError, match="is truncated"):
        native.Map.load_image(pgm, 1.0, 0.0, 0.0, 0.0)


def test_truncated_and_empty_pictures_are_refused(native, tmp_path, write_image):
    pixels = np.random.default_rng(0).integers(0, 256, (30, 40)).astype(np.uint8)
    for ext in ("pgm", "bmp", "png"):
        whole = Path(write_image(pixels, f"whole.{ext}")).read_bytes()
        cut = tmp_path / f"cut.{ext}"
        cut.write_bytes(whole[:-25])
        with pytest.raises(RuntimeError, match="truncated|stb_image failed"):
            native.Map.load_image(cut, 1.0, 0.0, 0.0, 0.0)
        assert native.Map.load_image(write_image(pixels, f"again.{ext}"), 1.0, 0, 0, 0).width() == 40
    for header in (b"P5\n0 0\n255\n", b"P5\n4 0\n255\n", b"P6\n0 3\n255\n"):
        empty = tmp_path / "empty.pgm"
        empty.write_bytes(header)
        with pytest.raises(RuntimeError, match="is an empty picture"):
            native.Map.load_image(empty, 1.0, 0.0, 0.0, 0.0)
    bad = tmp_path / "bad.pgm"
    bad.write_bytes(b"P5\n4 x\n255\n" + bytes(4))
    with pytest.raises(RuntimeError, match="cannot read the header of .*malformed PGM/PPM header"):
        native.Map.load_image(bad, 1.0, 0.0, 0.0, 0.0)


def test_pgm_samples_are_scaled_by_maxval(native, tmp_path):
    """16-bit PGM (big-endian, written by Pillow) and 8-bit PGM with a small
    maxval are read as grey = round(255 v / maxval)."""
    values = np.array([[0, 255, 1000, 30000, 32768, 50000, 60000, 65535]], np.uint16)
    path = tmp_path / "deep.pgm"
    Image.fromarray(values).save(path)  # mode I;16
    assert path.read_bytes().startswith(b"P5") and b"65535" in path.read_bytes()[:20]
    grey = np.floor(values.astype(np.float64) * 255 / 65535 + 0.5)
    occ = (255 - grey) / 255
    want = np.where(occ > np.float32(0.65), 1, np.where(occ < np.float32(0.196), -1, 0))
    m = native.Map.load_image(path, 1.0, 0.0, 0.0, 0.0)
    assert m.get_occupancy() == want.tolist()
    assert m.get_occupancy()[0][4] == 0  # mid-grey 32768 is unknown, not occupied

    small = tmp_path / "small.pgm"
    small.write_bytes(b"P5\n# a comment\n4 1\n15\n" + bytes([0, 6, 11, 15]))
    # grey 0, 102, 187, 255 -> occupied, unknown, unknown, free
    assert native.Map.load_image(small, 1.0, 0, 0, 0).get_occupancy() == [[1, 0, 0, -1]]
    ppm = tmp_path / "c.ppm"
    ppm.write_bytes(b"P6 2 1 255\n" + bytes([0, 0, 255, 255, 255, 0]))
    # the grey value is the mean of the first two channels: 0 and 255
    assert native.Map.load_image(ppm, 1.0, 0, 0, 0).get_occupancy() == [[1, -1]]


def test_paths(native, tmp_path, write_image):
    path = Path(write_image([[255, 0]], "p.png"))
    for given in (path, str(path), bytes(path), os.fsencode(path)):
        assert native.Map.load_image(given, 1.0, 0, 0, 0).get_occupancy() == [[-1, 1]]
    with pytest.raises(ValueError, match="load_image: the path contains a NUL character"):
        native.Map.load_image(str(path) + "\0.ignored", 1.0, 0, 0, 0)
    with pytest.raises(TypeError):
        native.Map.load_image(3, 1.0, 0, 0, 0)
    odd = bytes(tmp_path) + b"/\xffmissing.png"  # not UTF-8: shown with an escape
    with pytest.raises(RuntimeError, match=r"\\xffmissing.png - can't fopen"):
        native.Map.load_image(odd, 1.0, 0, 0, 0)


@pytest.mark.parametrize("kwargs,message", [
    (dict(resolution=0.0), "resolution must be a finite number above 0, got 0.0"),
    (dict(resolution=-0.05), "resolution must be a finite number above 0"),
    (dict(resolution=float("nan")), "resolution must be a finite number above 0, got nan"),
    (dict(resolution=float("inf")), "resolution must be a finite number above 0, got inf"),
    (dict(occ_th=float("nan")), "occ_th must be a finite number, got nan"),
    (dict(free_th=float("-inf")), "free_th must be a finite number, got -inf"),
    # finite as doubles, not as the 32-bit floats they are stored as
    (dict(resolution=1e39), r"resolution must be a finite number above 0, got 1e\+39 \(inf as a 32-bit float\)"),
    (dict(resolution=1e-50), r"resolution must be a finite number above 0, got 1e-50 \(0.0 as a 32-bit float\)"),
    (dict(resolution=5e-46), "resolution must be a finite number above 0"),
    (dict(origin_x=float("nan")), "origin_x must be a finite number, got nan"),
    (dict(origin_y=1e39), r"origin_y must be a finite number, got 1e\+39 \(inf as a 32-bit float\)"),
    (dict(occ_th=-1e40), "occ_th must be a finite number"),
])
def test_meaningless_load_parameters_are_refused(native, write_image, kwargs, message):
    path = write_image([[255]])
    args = dict(resolution=1.0, origin_x=0.0, origin_y=0.0, yaw=0.0) | kwargs
    with pytest.raises(ValueError, match=message):
        native.Map.load_image(path, **args)
    float_args = {k: v for k, v in kwargs.items() if k in ("resolution", "origin_x", "origin_y")}
    if float_args:  # the same rule for maps made from arrays
        with pytest.raises(ValueError, match=message.replace("load_image", "from_array")):
            native.Map.from_array(np.zeros((2, 2), np.int8), **(dict(resolution=1.0) | float_args))


@pytest.mark.parametrize("states, message", [
    (np.array([[-200, 5]]), "must lie in -128 .. 127 \\(int8\\), got values from -200 to 5"),
    (np.array([[1, 300]], np.int32), "got values from 1 to 300"),
    (np.array([[0.5, 1.0]]), "must be integers"),
    ([[1, -1], [0, 0]], None),  # a nested list of small integers is fine
    (np.array([[True, False]]), None),
])
def test_from_array_takes_int8_values_only(states, message):
    import sorvat

    if message:
        with pytest.raises(ValueError, match=message):
            sorvat.Map.from_array(states, 0.1)
    else:
        np.testing.assert_array_equal(sorvat.Map.from_array(states, 0.1).occupancy_array(), np.asarray(states, np.int8))


# ---- maps as users keep them ----------------------------------------------------

def test_arrays_in_and_out(native):
    states = np.array([[1, -1, -1, 0], [-1, -1, -1, -1], [-1, -1, 1, -1]], np.int8)
    m = native.Map.from_array(states, 0.5, 1.0, -2.0)
    occ = m.occupancy_array()
    assert occ.dtype == np.int8 and occ.tolist() == states.tolist() == m.get_occupancy()
    assert m.origin() == (1.0, -2.0) and (m.width(), m.height(), m.scale()) == (4, 3, 0.5)
    m.update_dist(5.0)
    dist = m.dist_array()
    assert dist.dtype == np.float32 and dist.tolist() == m.get_dist()
    occ[0, 0] = -1  # a copy: the map does not change
    assert m.get_occupancy()[0][0] == 1
    with pytest.raises(ValueError, match="resolution must be a finite number above 0"):
        native.Map.from_array(states, 0.0)
    with pytest.raises(ValueError, match="no cells"):
        native.Map.from_array(np.zeros((0, 3), np.int8), 1.0)


def write_yaml(tmp_path, text, image=None):
    if image is not None:
        Image.fromarray(np.asarray(image, np.uint8)).save(tmp_path / "map.pgm")
    path = tmp_path / "map.yaml"
    path.write_text(text)
    return path


ROS_YAML = "image: map.pgm\nresolution: 0.5\norigin: [-2.0, 1.0, 0.0]\nnegate: 0\n" \
           "occupied_thresh: 0.65\nfree_thresh: 0.196\n"


def test_ros_map_yaml_origin_is_the_corner_of_the_lower_left_pixel(native, tmp_path):
    import sorvat.maps

    picture = np.full((4, 10), 255)
    picture[:, 7] = 0  # a wall in pixel column 7: world x from -2 + 3.5 to -2 + 4.0 m
    path = write_yaml(tmp_path, ROS_YAML, picture)
    m = sorvat.maps.load_map_yaml(path, backend=module_of(native))
    assert m.origin() == (-1.75, 1.25)  # half a cell in: the centre of cell (0, 0)
    pool = native.DiffDriveCircleBatchSim(1)
    pool.set_map(m)
    pool.set_state(np.float32([[-1.75, 2.0, 0.0]]))  # centre of pixel column 0
    scan = np.zeros((1, 1), np.float32)
    pool.get_range(scan, 1, 0.0, 10.0)
    assert scan[0, 0] == 3.5  # from the centre of column 0 to the centre of the wall's column 7


@pytest.mark.parametrize("text,message", [
    ("resolution: 0.5\norigin: [0, 0, 0]\n", "missing key 'image'"),
    ("image: map.pgm\norigin: [0, 0, 0]\n", "missing key 'resolution'"),
    ("image: map.pgm\nresolution: 0.5\n", "missing key 'origin'"),
    ("image: map.pgm\nresolution: fine\norigin: [0, 0, 0]\n", "key 'resolution' must be a number"),
    ("image: map.pgm\nresolution: 0.5\norigin: [0, 0]\n", r"key 'origin' must be \[x, y, yaw\]"),
    ("image: map.pgm\nresolution: 0.5\norigin: [0, 0, 0.3]\n", "yaw 0.3; sorvat grids are axis-aligned"),
    ("image: map.pgm\nresolution: 0.5\norigin: [0, 0, 0]\nmode: raw\n", "'mode' is 'raw'"),
    ("image: map.pgm\nresolution: 0.5\norigin: [0, 0, 0]\nmode: fancy\n", "'mode' must be one of"),
    ("image: other.pgm\nresolution: 0.5\norigin: [0, 0, 0]\n", "other.pgm.*does not exist"),
    ("image: [map.pgm\n", "not valid YAML"),
    ("image: map.pgm\nresolution: 0.5\norigin: [0, 0, 0]\noccupied_thresh: 1.5\n", "0 <= free_thresh < occupied"),
    ("image: map.pgm\nresolution: 0.5\norigin: [0, 0, 0]\nfree_thresh: -0.1\n", "0 <= free_thresh < occupied"),
    ("image: map.pgm\nresolution: 0.5\norigin: [0, 0, 0]\nfree_thresh: 0.7\n", "free_thresh 0.7 and occupied"),
])
def test_ros_map_yaml_errors_name_the_file_and_key(tmp_path, text, message):
    import sorvat.maps

    path = write_yaml(tmp_path, text, np.full((2, 2), 255))
    with pytest.raises(ValueError, match=f"map.yaml: .*{message}"):
        sorvat.maps.load_map_yaml(path)


def test_scale_mode_reads_as_trinary(tmp_path):
    import sorvat.maps

    path = write_yaml(tmp_path, ROS_YAML + "mode: scale\n", [[0, 128, 255]])
    assert sorvat.maps.load_map_yaml(path).get_occupancy() == [[1, 0, -1]]


def test_free_pose_sampler(native):
    import sorvat.maps

    states = -np.ones((20, 30), np.int8)
    states[[0, -1], :] = states[:, [0, -1]] = 1
    states[5:15, 10:12] = 1
    m = native.Map.from_array(states, 0.1, 2.0, 3.0)
    m.update_dist(1.0)
    poses = sorvat.maps.sample_free_poses(m, 500, clearance=0.25, seed=3)
    assert poses.shape == (500, 3) and poses.dtype == np.float32
    np.testing.assert_array_equal(poses, sorvat.maps.sample_free_poses(m, 500, clearance=0.25, seed=3))
    i = np.round((poses[:, 0] - 2.0) / 0.1).astype(int)
    j = np.round((poses[:, 1] - 3.0) / 0.1).astype(int)
    assert (m.dist_array()[j, i] >= 0.25).all() and (states[j, i] < 0).all()
    assert (np.abs(poses[:, 2]) <= np.pi).all() and len(set(zip(i, j))) > 100
    with pytest.raises(ValueError, match="no free cell is 5.0 m"):
        sorvat.maps.sample_free_poses(m, 1, clearance=5.0)


@pytest.fixture
def special_files(tmp_path):
    """A FIFO with no writer, a directory and a device, by what they are. An
    alarm ends a test that blocks on one of them (instead of hanging the run)."""
    import signal

    def blocked(signum, frame):
        raise TimeoutError("blocked on a file that is not a regular file")

    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    previous = signal.signal(signal.SIGALRM, blocked)
    signal.alarm(10)
    yield {"a FIFO": str(fifo), "a directory": str(tmp_path), "a device": "/dev/zero"}
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


def test_files_that_are_not_regular_files_are_refused(native, special_files):
    """Refused at once, saying what they are (a FIFO would block an open, a
    device would be read forever)."""
    import sorvat.maps

    for kind, path in special_files.items():
        with pytest.raises(RuntimeError, match=f"load_image: .* is {kind}, not a regular file"):
            native.Map.load_image(path, 0.1, 0, 0, 0)
        with pytest.raises(ValueError, match=f"the map file is {kind}, not a regular file"):
            sorvat.maps.load_map_yaml(path)
    with pytest.raises(RuntimeError, match="can't fopen: No such file or directory"):
        native.Map.load_image(special_files["a directory"] + "/missing.png", 0.1, 0, 0, 0)


@pytest.mark.parametrize("text, message", [
    ("a: &a [x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
     "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: [*c, *c, *c, *c, *c, *c, *c, *c, *c]\n",
     "anchors and aliases"),
    ("image: map.pgm\nresolution: " + "9" * 5000 + "x\norigin: [0, 0, 0]\n", "must be a number"),
    ("# " + "x" * (1 << 20) + "\n", "too large for a map file"),
])
def test_hostile_yaml_is_refused_quickly_and_briefly(tmp_path, text, message):
    import time

    import sorvat.maps

    path = write_yaml(tmp_path, text, np.full((2, 2), 255))
    t0 = time.thread_time()  # this thread's CPU time: other processes do not count
    with pytest.raises(ValueError, match=message) as err:
        sorvat.maps.load_map_yaml(path)
    assert time.thread_time() - t0 < 1.0
    assert len(str(err.value)) < 500


@pytest.mark.parametrize("compression", [1, 2, 4, 0x80000000, 0xFFFFFFFF])
def test_compressed_bmp_pictures_are_refused(native, tmp_path, compression):
    """Compression types other than none and bit fields are refused: the
    decoder would take unknown ones for none and read missing rows as walls."""
    from PIL import Image

    path = tmp_path / "map.bmp"
    Image.fromarray(np.full((4, 6), 255, np.uint8)).save(path)
    data = bytearray(path.read_bytes())
    data[30:34] = compression.to_bytes(4, "little")
    path.write_bytes(bytes(data))
    with pytest.raises(RuntimeError, match="compressed BMP pictures are not read"):
        native.Map.load_image(str(path), 0.1, 0, 0, 0)


def test_top_down_bmp_reads_like_bottom_up(native, tmp_path):
    import struct

    from PIL import Image

    pixels = np.full((3, 5), 255, np.uint8)
    pixels[0, 1:] = 0  # a wall along the top row
    up = tmp_path / "up.bmp"
    Image.fromarray(pixels).convert("RGB").save(up)
    data = bytearray(up.read_bytes())
    offset = struct.unpack("<I", data[10:14])[0]
    width, height = struct.unpack("<ii", data[18:26])
    row = (width * 3 + 3) // 4 * 4
    rows = [data[offset + k * row:offset + (k + 1) * row] for k in range(height)]
    data[22:26] = struct.pack("<i", -height)  # stored top row first
    data[offset:] = b"".join(reversed(rows))
    down = tmp_path / "down.bmp"
    down.write_bytes(bytes(data))
    want = native.Map.load_image(str(up), 0.1, 0, 0, 0).get_occupancy()
    assert want[2] == [-1, 1, 1, 1, 1]
    assert native.Map.load_image(str(down), 0.1, 0, 0, 0).get_occupancy() == want


@pytest.mark.parametrize("header", [b"P5 4294967296 4294967296 255\n", b"P5 2147483647 2147483647 255\n",
                                    b"P6 2147483647 2147483647 65535\n"])
def test_pgm_headers_claiming_huge_sizes_are_refused(native, tmp_path, header):
    path = tmp_path / "huge.pgm"
    path.write_bytes(header + b"\0" * 64)
    with pytest.raises(RuntimeError, match="load_image: .*(more than 2147483647|truncated|malformed)"):
        native.Map.load_image(str(path), 0.1, 0, 0, 0)


def test_a_picture_rewritten_while_it_loads_never_gains_walls(tmp_path):
    """A writer truncates and rewrites the file between a free and an unknown
    version while it is loaded: a load gives cells of those versions or
    refuses; it never reads rows that are not there (zeros: walls)."""
    import threading

    import sorvat
    from PIL import Image

    versions = []
    for value in (128, 255):  # unknown, free: no occupied cell in either
        path = tmp_path / f"v{value}.bmp"
        Image.fromarray(np.full((300, 400), value, np.uint8)).save(path)
        versions.append(path.read_bytes())
    target = tmp_path / "map.bmp"
    target.write_bytes(versions[0])
    stop = threading.Event()
    done = threading.Condition()
    attempts = 0

    def rewrite():
        # After each rewrite the writer waits for two more loads to end: the
        # second began after the rewrite, so it reads a whole file. Loads
        # overlap the rewrites, and every rewrite is followed by a load that
        # must succeed, however busy the machine is.
        k = 0
        while not stop.is_set():
            with open(target, "wb", buffering=0) as f:  # truncates, then writes in pieces
                data = versions[k % 2]
                for at in range(0, len(data), 16384):
                    f.write(data[at:at + 16384])
            k += 1
            with done:
                seen = attempts
                done.wait_for(lambda: stop.is_set() or attempts >= seen + 2)

    writer = threading.Thread(target=rewrite)
    writer.start()
    loaded = refused = 0
    try:
        while loaded < 30 and refused < 100000:
            try:
                m = sorvat.Map.load_image(str(target), 0.1, 0, 0, 0)
            except RuntimeError:
                refused += 1
                continue
            else:
                loaded += 1
                assert (m.occupancy_array() < 1).all(), "rows that were not in the file read as walls"
            finally:
                with done:
                    attempts += 1
                    done.notify_all()
    finally:
        with done:
            stop.set()
            done.notify_all()
        writer.join()
    assert loaded >= 30


def test_png_data_inflating_beyond_its_header_is_refused(native, tmp_path):
    """A 10 x 10 PNG whose data inflates to 50 MB is refused without inflating
    it; data of exactly the declared size loads, interlaced too."""
    import time

    from PIL import Image

    from fuzz.make_corpus import adam7, png

    bomb = tmp_path / "bomb.png"
    bomb.write_bytes(png(10, 10, bytes(50_000_000)))
    t0 = time.thread_time()  # this thread's CPU time (the loader runs on it): other processes do not count
    with pytest.raises(RuntimeError, match="inflates to more than its header declares"):
        native.Map.load_image(str(bomb), 0.1, 0, 0, 0)
    assert time.thread_time() - t0 < 0.5
    pixels = np.where(np.random.default_rng(4).random((13, 21)) < 0.2, 0, 255).astype(np.uint8)
    exact = tmp_path / "interlaced.png"
    exact.write_bytes(png(21, 13, adam7(pixels), interlace=1))
    assert np.array_equal(np.asarray(Image.open(exact)), pixels)  # a valid picture, by Pillow
    m = native.Map.load_image(str(exact), 0.1, 0, 0, 0)
    assert np.array_equal(np.asarray(m.get_occupancy())[::-1], np.where(pixels == 0, 1, -1))
    longer = tmp_path / "longer.png"
    longer.write_bytes(png(21, 13, adam7(pixels) + b"\0", interlace=1))
    with pytest.raises(RuntimeError, match="inflates to more than its header declares"):
        native.Map.load_image(str(longer), 0.1, 0, 0, 0)


@pytest.mark.parametrize("case,cls,words", [
    ("missing picture", "MapFileNotFoundError", "stb_image failed: {path} - can't fopen: No such file or directory"),
    ("unreadable picture", "MapFilePermissionError", "stb_image failed: {path} - can't fopen: Permission denied"),
    ("not a picture", "MapFileError", "load_image: {path} is not a map picture"),
    ("directory", "MapFileError", "load_image: {path} is a directory, not a regular file"),
    ("missing yaml", "MapFileNotFoundError", "{path}: cannot open the map file: No such file or directory"),
    ("yaml naming a missing picture", "MapFileNotFoundError", "key 'image' names"),
])
def test_map_file_errors_say_what_is_wrong_and_keep_old_handlers(tmp_path, case, cls, words):
    """A missing file is a FileNotFoundError, an unreadable one a PermissionError,
    one that is not a map a ValueError; each names the path, and each is still
    the RuntimeError and ValueError the loaders raised before."""
    import sorvat.errors
    from sorvat.maps import load_map_yaml

    if case == "unreadable picture" and os.geteuid() == 0:
        pytest.skip("root reads every file")
    path = tmp_path / "map.png"
    if case == "unreadable picture":
        path.write_bytes(b"\x89PNG\r\n\x1a\n")
        path.chmod(0)
    elif case == "not a picture":
        path.write_bytes(b"hello")
    elif case == "directory":
        path.mkdir()
    elif "yaml" in case:
        path = tmp_path / "map.yaml"
        if case == "yaml naming a missing picture":
            path.write_text("image: nowhere.png\nresolution: 0.05\norigin: [0, 0, 0]\n")
    load = (lambda p: load_map_yaml(p)) if "yaml" in case else (lambda p: sorvat.Map.load_image(p, 0.05, 0, 0, 0))
    with pytest.raises(getattr(sorvat.errors, cls)) as e:
        load(str(path))
    assert isinstance(e.value, RuntimeError) and isinstance(e.value, ValueError)
    assert words.format(path=path) in str(e.value)
    assert e.value.path in (str(path), str(tmp_path / "nowhere.png"))
    if cls == "MapFileNotFoundError":
        assert isinstance(e.value, FileNotFoundError) and e.value.errno == errno.ENOENT
