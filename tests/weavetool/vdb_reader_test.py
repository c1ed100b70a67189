"""The OpenVDB output read back by OpenVDB's own Python reader (Debian's
python3-openvdb): grid names and types, the transform that centres the cube on
the origin, the colour of every voxel in linear light, the density, and
the metadata. Run as: vdb_reader_test.py WEAVETOOL
"""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

import pyopenvdb as vdb

WEAVETOOL = sys.argv.pop(1)
SIDE = 5


def voxel_color(x, y, z):
    """Every voxel of a side-5 volume differs from every other in every
    channel, each channel weighting the axes differently, so a swapped or
    flipped axis or a swapped channel changes the colour read back."""
    return (x + 5 * y + 25 * z, 255 - (25 * x + y + 5 * z), 10 + 5 * x + 25 * y + z)


def volume_file(n, color):
    """A "VOLU" file from the format: 4096-byte header, then red, green,
    blue per voxel, x fastest, then y, then z."""
    header = bytearray(4096)
    header[0:4] = b"VOLU"
    struct.pack_into("<i", header, 4, 4)
    header[8:15] = b"cut.vol"
    header[264] = 1
    struct.pack_into("<iii", header, 268, n, 3, 1)
    payload = bytearray()
    for z in range(n):
        for y in range(n):
            for x in range(n):
                payload += bytes(color(x, y, z))
    return bytes(header + payload)


def srgb_to_linear(byte):
    v = byte / 255.0
    return v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4


def write_and_read(folder, n, color):
    volume = os.path.join(folder, "cut.vol")
    out = os.path.join(folder, "cut.vdb")
    with open(volume, "wb") as f:
        f.write(volume_file(n, color))
    run = subprocess.run([WEAVETOOL, "vdb", volume, out], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout == f"wrote {out} (grids color, density; side {n})\n", run.stdout
    grids, _ = vdb.readAll(out)
    return {g.name: g for g in grids}


class VdbFile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.grids = write_and_read(cls.folder.name, SIDE, voxel_color)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_grids_are_a_colour_vector_grid_and_a_density_fog_volume(self):
        self.assertEqual(sorted(self.grids), ["color", "density"])
        self.assertEqual(self.grids["color"].valueTypeName, "vec3s")
        self.assertEqual(self.grids["density"].valueTypeName, "float")
        self.assertEqual(self.grids["density"].gridClass, "fog volume")

    def test_transform_centres_the_cells_on_the_origin_with_edge_two(self):
        for name, grid in self.grids.items():
            t = grid.transform
            for got in t.voxelSize():
                self.assertAlmostEqual(got, 2.0 / SIDE, places=12, msg=name)
            # Voxel centres at -1 + (i + 1/2) 2 / n, so the cells run from -1 to 1.
            cases = [((0, 0, 0), (-0.8, -0.8, -0.8)), ((4, 0, 2), (0.8, -0.8, 0.0)), ((1, 3, 4), (-0.4, 0.4, 0.8))]
            for index, world in cases:
                for got, want in zip(t.indexToWorld(index), world):
                    self.assertAlmostEqual(got, want, places=12, msg=f"{name} {index}")
            self.assertEqual(t.worldToIndexCellCentered((-0.999, 0.999, 0.01)), (0, 4, 2), name)
            self.assertEqual(grid.evalActiveVoxelBoundingBox(), ((0, 0, 0), (SIDE - 1,) * 3), name)

    def test_every_voxel_colour_is_its_bytes_in_linear_light(self):
        at = self.grids["color"].getConstAccessor()
        for z in range(SIDE):
            for y in range(SIDE):
                for x in range(SIDE):
                    got = at.getValue((x, y, z))
                    want = [srgb_to_linear(b) for b in voxel_color(x, y, z)]
                    for channel in range(3):
                        self.assertAlmostEqual(got[channel], want[channel], places=6, msg=f"({x}, {y}, {z}) {channel}")
        self.assertEqual(at.getValue((SIDE, 0, 0)), (0.0, 0.0, 0.0))  # outside: the background

    def test_density_is_one_inside_and_zero_outside(self):
        at = self.grids["density"].getConstAccessor()
        for inside in [(0, 0, 0), (4, 4, 4), (2, 0, 3), (0, 4, 1)]:
            self.assertEqual(at.getValue(inside), 1.0, inside)
            self.assertTrue(at.isValueOn(inside), inside)
        for outside in [(-1, 0, 0), (SIDE, 2, 2), (2, SIDE, 2), (2, 2, -1)]:
            self.assertEqual(at.getValue(outside), 0.0, outside)
        self.assertEqual(self.grids["density"].activeVoxelCount(), SIDE ** 3)

    def test_metadata_names_the_side_the_source_and_the_colour_space(self):
        for name, grid in self.grids.items():
            self.assertEqual(grid["side"], SIDE, name)
            self.assertEqual(grid["source"], "cut.vol", name)  # the file's name, not its folders
        self.assertTrue(self.grids["color"]["color_space"].startswith("linear"))


class ColourSpace(unittest.TestCase):
    def test_bytes_go_through_the_inverse_srgb_curve(self):
        # Reference values of the sRGB curve: mid-grey 128 is about 0.216 in
        # linear light, not 0.502; 188 is about half.
        table = [(0, 0.0), (10, 0.0030353), (128, 0.2158605), (188, 0.5028865), (255, 1.0)]
        bytes_ = [b for b, _ in table]
        with tempfile.TemporaryDirectory() as folder:
            # Voxel (x, 0, 0) holds table bytes x, x + 1, x + 2 (wrapping), so each channel is looked at.
            grids = write_and_read(folder, len(table), lambda x, y, z: tuple(bytes_[(x + c) % len(table)] for c in range(3)))
        at = grids["color"].getConstAccessor()
        for x in range(len(table)):
            got = at.getValue((x, 0, 0))
            for channel in range(3):
                byte, linear = table[(x + channel) % len(table)]
                self.assertAlmostEqual(got[channel], linear, places=6, msg=f"byte {byte}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
