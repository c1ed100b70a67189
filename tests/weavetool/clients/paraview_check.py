"""ParaView side of `make test-clients`: opens the MetaImage side-car that
`weavetool headers` wrote in ParaView's own reader (pvpython), and checks
the dimensions, the components and every voxel of the middle z slice
against the volume file. Run as: pvpython paraview_check.py VOLUME.vol
Prints one line "paraview: PASS ..." or "paraview: FAIL ..." and exits 0 or 1.
"""
import struct
import sys

from paraview import servermanager
from paraview.simple import OpenDataFile

volume_path = sys.argv[1]
with open(volume_path, "rb") as f:
    data = f.read()
(n,) = struct.unpack_from("<i", data, 268)
voxels = data[4096:]

reader = OpenDataFile(volume_path + ".mhd")
reader.UpdatePipeline()
image = servermanager.Fetch(reader)
array = image.GetPointData().GetArray(0)
problems = []
if image.GetDimensions() != (n, n, n):
    problems.append(f"dimensions {image.GetDimensions()}, not {n}^3")
if array is None or array.GetNumberOfComponents() != 3 or array.GetDataTypeAsString() != "unsigned char":
    problems.append("not 3 unsigned char components per voxel")
if not problems:
    z = n // 2
    wrong = 0
    for y in range(n):
        for x in range(n):
            i = x + n * (y + n * z)
            if tuple(int(v) for v in array.GetTuple3(i)) != tuple(voxels[3 * i:3 * i + 3]):
                wrong += 1
    if wrong:
        problems.append(f"{wrong} of the {n * n} voxels of slice z = {z} differ from the file")
ok = not problems
detail = "; ".join(problems) if problems else f"{type(reader).__name__} on .mhd: {n}^3 voxels, 3 x uchar, slice z = {n // 2} equal to the file"
print(f"paraview: {'PASS' if ok else 'FAIL'} {detail}")
sys.exit(0 if ok else 1)
