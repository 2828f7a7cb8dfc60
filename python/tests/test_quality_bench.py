"""The pure parts of bench/quality.py: colour difference, dominance, crops."""
import importlib.util
import os

import numpy
import pytest

_path = os.path.join(os.path.dirname(__file__), "..", "..", "bench", "quality.py")
_spec = importlib.util.spec_from_file_location("quality_bench", _path)
quality = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(quality)

# Published CIEDE2000 test pairs (Lab, Lab, difference to four places).
CIEDE2000_PAIRS = [
    ((50.0, 2.6772, -79.7751), (50.0, 0.0, -82.7485), 2.0425),
    ((50.0, 3.1571, -77.2803), (50.0, 0.0, -82.7485), 2.8615),
    ((50.0, 2.8361, -74.0200), (50.0, 0.0, -82.7485), 3.4412),
    ((50.0, -1.3802, -84.2814), (50.0, 0.0, -82.7485), 1.0000),
    ((50.0, 0.0, 0.0), (50.0, -1.0, 2.0), 2.3669),
    ((50.0, 2.49, -0.001), (50.0, -2.49, 0.0009), 7.1792),
    ((50.0, 2.5, 0.0), (50.0, 0.0, -2.5), 4.3065),
    ((50.0, 2.5, 0.0), (73.0, 25.0, -18.0), 27.1492),
    ((50.0, 2.5, 0.0), (61.0, -5.0, 29.0), 22.8977),
    ((50.0, 2.5, 0.0), (56.0, -27.0, -3.0), 31.9030),
    ((60.2574, -34.0099, 36.2677), (60.4626, -34.1751, 39.4387), 1.2644),
    ((63.0109, -31.0961, -5.8663), (62.8187, -29.7946, -4.0864), 1.2630),
    ((22.7233, 20.0904, -46.6940), (23.0331, 14.9730, -42.5619), 2.0373),
    ((2.0776, 0.0795, -1.1350), (0.9033, -0.0636, -0.5514), 0.9082),
]


def test_ciede2000_matches_the_published_pairs_both_ways():
    a = numpy.array([p[0] for p in CIEDE2000_PAIRS])
    b = numpy.array([p[1] for p in CIEDE2000_PAIRS])
    want = numpy.array([p[2] for p in CIEDE2000_PAIRS])
    numpy.testing.assert_allclose(quality.ciede2000(a, b), want, atol=5e-5)
    numpy.testing.assert_allclose(quality.ciede2000(b, a), want, atol=5e-5)
    assert quality.ciede2000(a, a).max() == 0


@pytest.mark.parametrize("srgb, lab", [
    ((1.0, 1.0, 1.0), (100.0, 0.0, 0.0)),
    ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0)),
    ((1.0, 0.0, 0.0), (53.24, 80.09, 67.20)),
    ((0.0, 0.0, 1.0), (32.30, 79.19, -107.86)),
    ((0.5, 0.5, 0.5), (53.39, 0.0, 0.0)),
])
def test_lab_of_srgb(srgb, lab):
    got = quality.lab_from_linear(quality.srgb_to_linear(numpy.array(srgb)))
    numpy.testing.assert_allclose(got, lab, atol=0.02)


def row(tool, count, size, de, blur=1.0, ssim=0.9, image="a"):
    return {"image": image, "tool": tool, "count": count, "size": size, "de": de, "blur": blur, "ssim": ssim}


@pytest.mark.parametrize("peer, beaten_on", [
    (row("im", 64, 90, 1.0, 0.5, 0.95), {"de", "blur", "ssim"}),   # smaller, better on all
    (row("im", 64, 100, 2.0, 1.0, 0.9), {"de", "blur", "ssim"}),   # same size, equal: no worse
    (row("im", 64, 90, 2.5, 0.9, 0.89), {"blur"}),                 # smaller, worse but on blur
    (row("im", 64, 101, 1.0, 0.5, 0.99), set()),                   # better but larger
    (row("im", 256, 80, 3.0, 2.0, 0.91), {"ssim"}),                # another count: SSIM higher wins
])
def test_beaten_needs_no_larger_and_no_worse(peer, beaten_on):
    point = row("ombrette", 64, 100, 2.0, 1.0, 0.9)
    got = {k for k in quality.DOMINANCE_MEASURES if quality.beaten(point, [peer], k)}
    assert got == beaten_on


def test_dominance_counts_peers_of_the_same_image_at_any_count_only():
    rows = [
        row("ombrette", 256, 100, 1.0, image="a"),
        row("ombrette", 16, 40, 4.0, image="a"),   # the peer is larger: not beaten, though worse
        row("im", 64, 50, 0.9, 1.2, image="a"),    # beats a at 256 on de and on ssim (equal), not on blur
        row("ombrette", 256, 100, 1.0, image="b"),
        row("im", 256, 10, 0.5, image="c"),        # another image: no bearing on a or b
        row("ombrette -ordered", 256, 10, 0.1, image="b"),  # a mode of ombrette is no peer
    ]
    dom = quality.dominance(rows, ["ombrette", "ombrette -ordered"], ["im"])
    counts, points = dom["ombrette"]
    assert points == 3
    assert counts == {"de": 1, "blur": 0, "ssim": 1}
    counts, points = dom["ombrette -ordered"]
    assert points == 1 and counts == {"de": 0, "blur": 0, "ssim": 0}


def test_worst_crop_finds_the_hot_block():
    de = numpy.zeros((200, 300))
    de[100:130, 150:180] = 5.0  # across a multiple of the side: found only by half steps
    y, x, side, score = quality.worst_crop(de, side=64)
    assert side == 64
    assert y <= 100 and y + side >= 130 and x <= 150 and x + side >= 180
    assert score == pytest.approx(5.0 * 30 * 30 / 64 / 64)


def test_measures_of_an_image_against_itself_and_a_changed_alpha():
    pytest.importorskip("scipy")
    pytest.importorskip("skimage")
    rng = numpy.random.default_rng(7)
    rgba = rng.integers(0, 256, size=(40, 48, 4), dtype=numpy.uint8)
    rgba[:20, :, 3] = 255
    ref = quality.Reference(rgba)
    same, _ = quality.measure(ref, rgba)
    assert same["de"] == 0 and same["de99"] == 0 and same["blur"] == pytest.approx(0, abs=1e-9)
    assert same["ssim"] == pytest.approx(1.0)
    assert same["alpha"] == 0
    moved = rgba.copy()
    partial = (rgba[..., 3] > 0) & (rgba[..., 3] < 255)
    moved[..., 3] = numpy.where(partial, numpy.clip(rgba[..., 3].astype(int) + 3, 0, 254), rgba[..., 3])
    got, de_map = quality.measure(ref, moved)
    want = numpy.abs(moved[..., 3].astype(int) - rgba[..., 3].astype(int))[partial].mean()
    assert got["alpha"] == pytest.approx(want)
    assert got["de"] > 0 and got["ssim"] < 1
    assert de_map.shape == (40, 48) and de_map[:20].max() == 0
