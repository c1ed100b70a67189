"""Blender side of `make test-clients`: shows a volume with the shipped
scripts/blender_import_solid.py in Blender's default scene, renders one
small Cycles frame, and compares the render at the centres of voxels on the
three faces the camera sees with those voxels' bytes in the volume file.
Run as: blender -b --factory-startup --python blender_check.py -- SCRIPT VOLUME.vol VOLUME.vdb RENDER.png
Prints one line "blender: PASS ..." or "blender: FAIL ..." and exits 0 or 1.
"""
import struct
import sys

import bpy
from bpy_extras.object_utils import world_to_camera_view
from mathutils import Vector

script, vol_path, vdb_path, render_path = sys.argv[sys.argv.index("--") + 1:]


def read_volume(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"VOLU", path
    (n,) = struct.unpack_from("<i", data, 268)
    return n, data[4096:]


def verdict(ok, text):
    print(f"blender: {'PASS' if ok else 'FAIL'} {text}")
    sys.stdout.flush()
    sys.exit(0 if ok else 1)


namespace = {"__name__": "shipped"}
exec(compile(open(script).read(), script, "exec"), namespace)
namespace["show_solid"]({"path": vdb_path, "render": render_path, "resolution": (320, 240), "samples": 8, "lit": False})

n, voxels = read_volume(vol_path)
scene = bpy.context.scene
image = bpy.data.images.load(render_path)
width, height = image.size
pixels = list(image.pixels)  # bottom row first, RGBA, the file's bytes / 255
step = max(1, n // 8)
expected, drawn = [], []
# The faces the default camera sees, x = n-1, y = 0 and z = n-1 (axis,
# index of the outer voxels, face coordinate); the points are on the faces,
# over the centres of their voxels.
for axis, outer, coordinate in [(0, n - 1, 1.0), (1, 0, -1.0), (2, n - 1, 1.0)]:
    for a in range(step // 2, n, step):
        for b in range(step // 2, n, step):
            voxel = [a, b]
            voxel.insert(axis, outer)
            point = [-1 + (c + 0.5) * 2 / n for c in voxel]
            point[axis] = coordinate
            seen = world_to_camera_view(scene, scene.camera, Vector(point))
            column, row = int(seen.x * width), int(seen.y * height)
            i = 4 * (row * width + column)
            drawn.append([round(255 * v) for v in pixels[i:i + 3]])
            x, y, z = voxel
            j = 3 * (x + n * (y + n * z))
            expected.append(list(voxels[j:j + 3]))

count = len(expected)
mean_error = sum(abs(d - e) for dp, ep in zip(drawn, expected) for d, e in zip(dp, ep)) / (3 * count)


def correlation(u, v):
    mu, mv = sum(u) / len(u), sum(v) / len(v)
    cov = sum((p - mu) * (q - mv) for p, q in zip(u, v))
    su = sum((p - mu) ** 2 for p in u) ** 0.5
    sv = sum((q - mv) ** 2 for q in v) ** 0.5
    return cov / (su * sv) if su > 0 and sv > 0 else 0.0


correlations = [correlation([d[c] for d in drawn], [e[c] for e in expected]) for c in range(3)]
means = [[sum(p[c] for p in points) / count for c in range(3)] for points in (drawn, expected)]
ok = mean_error < 12 and min(correlations) > 0.85 and all(abs(d - e) < 6 for d, e in zip(*means))
verdict(ok, f"{count} face points: mean |render - voxel| {mean_error:.1f} of 255, "
            f"correlation r {correlations[0]:.2f} g {correlations[1]:.2f} b {correlations[2]:.2f}, "
            f"mean colour {' '.join(f'{v:.0f}' for v in means[0])} (voxels {' '.join(f'{v:.0f}' for v in means[1])})")
