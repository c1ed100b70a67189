"""Shows a solid texture written by `weavetool vdb` in Blender (3.x):
imports the .vdb, gives it a volume material that shows its colours,
switches the colour view to Standard, and frames it with the scene's camera.

From a shell, in the default scene (the untouched default cube is removed,
since the solid takes its place):

    blender --python scripts/blender_import_solid.py -- out/rockmoss_64.vdb

then press F12 to render. Without a window, straight to a PNG:

    blender -b --python scripts/blender_import_solid.py -- out/rockmoss_64.vdb --render out/rockmoss_64_blender.png

Inside Blender: open this file in the Text Editor, set VDB_PATH below to the
.vdb, and press Run Script.

Options after the .vdb: --render OUT.png (render one frame and write it),
--resolution W H (default 480 360), --samples N (default 16), --lit (a
Principled Volume that scatters the scene's light, with a sun added, instead
of a volume that shows the voxels' own colours whatever the lights).
"""
import math
import sys

import bpy
from mathutils import Vector

VDB_PATH = ""  # for the Text Editor: the .vdb to show

# Optical depth of one voxel: enough that each pixel shows the colour of the
# voxels at the surface, so the cube looks solid and its faces show the
# texture rather than a haze of the whole interior.
DEPTH_PER_VOXEL = 2.0
def absorption_density(voxel):
    """Absorption per unit length that gives a voxel whose edge is voxel
    the optical depth DEPTH_PER_VOXEL."""
    return DEPTH_PER_VOXEL / voxel


def parse_arguments(argv):
    """The options after '--' on Blender's command line."""
    args = argv[argv.index("--") + 1:] if "--" in argv else []
    options = {"path": VDB_PATH, "render": None, "resolution": (480, 360), "samples": 16, "lit": False}
    i = 0
    while i < len(args):
        a = args[i]
        if a == "--render":
            options["render"] = args[i + 1]
            i += 2
        elif a == "--resolution":
            options["resolution"] = (int(args[i + 1]), int(args[i + 2]))
            i += 3
        elif a == "--samples":
            options["samples"] = int(args[i + 1])
            i += 2
        elif a == "--lit":
            options["lit"] = True
            i += 1
        else:
            options["path"] = a
            i += 1
    if not options["path"]:
        raise SystemExit("blender_import_solid.py: name the .vdb after '--' (or set VDB_PATH)")
    return options


def remove_default_cube():
    """The default scene's cube stands where the solid goes; it is removed
    only while it is still the untouched 8-vertex cube of edge 2."""
    cube = bpy.data.objects.get("Cube")
    if cube is None or cube.type != "MESH" or len(cube.data.vertices) != 8:
        return
    if any(abs(abs(c) - 1.0) > 1e-6 for v in cube.data.vertices for c in v.co):
        return
    bpy.data.objects.remove(cube, do_unlink=True)


def import_volume(path):
    bpy.ops.object.volume_import(filepath=path)
    volume = bpy.context.selected_objects[0]
    volume.location = (0.0, 0.0, 0.0)
    return volume


def voxel_size(volume):
    """The edge of one voxel in object units: the colour grid's
    index-to-object matrix scales by it."""
    volume.data.grids.load()
    grid = volume.data.grids.get("color") or volume.data.grids[0]
    return grid.matrix_object.to_3x3().col[0].length


def solid_material(voxel, lit):
    """Emitting material (default): each point emits the colour attribute
    and absorbs as strongly, so a ray shows the colour of the voxels where
    it enters, with no light needed. Lit material: a Principled Volume whose
    scattering colour is the colour attribute."""
    density = absorption_density(voxel)
    material = bpy.data.materials.new("solid texture")
    material.use_nodes = True
    nodes, links = material.node_tree.nodes, material.node_tree.links
    nodes.clear()
    output = nodes.new("ShaderNodeOutputMaterial")
    attribute = nodes.new("ShaderNodeAttribute")
    attribute.attribute_type = "GEOMETRY"
    attribute.attribute_name = "color"
    if lit:
        shader = nodes.new("ShaderNodeVolumePrincipled")
        links.new(attribute.outputs["Color"], shader.inputs["Color"])
        shader.inputs["Density"].default_value = density
        shader.inputs["Density Attribute"].default_value = "density"
    else:
        # Emission and absorption both follow the density grid (1 in the
        # cube, 0 outside), so their ratio, the colour seen, stays the
        # voxel's colour up to the faces, where Blender blends the density
        # towards 0 but not the colour; and the padding Blender puts
        # around a volume's bounds neither glows nor hides the faces.
        inside = nodes.new("ShaderNodeAttribute")
        inside.attribute_type = "GEOMETRY"
        inside.attribute_name = "density"
        scale = nodes.new("ShaderNodeMath")
        scale.operation = "MULTIPLY"
        links.new(inside.outputs["Fac"], scale.inputs[0])
        scale.inputs[1].default_value = density
        emission = nodes.new("ShaderNodeEmission")
        links.new(attribute.outputs["Color"], emission.inputs["Color"])
        links.new(scale.outputs["Value"], emission.inputs["Strength"])
        absorption = nodes.new("ShaderNodeVolumeAbsorption")
        absorption.inputs["Color"].default_value = (0.0, 0.0, 0.0, 1.0)
        links.new(scale.outputs["Value"], absorption.inputs["Density"])
        shader = nodes.new("ShaderNodeAddShader")
        links.new(emission.outputs["Emission"], shader.inputs[0])
        links.new(absorption.outputs["Volume"], shader.inputs[1])
    links.new(shader.outputs[0], output.inputs["Volume"])
    return material


def frame(scene, target, radius):
    """Points the scene's camera (made if there is none) at the target and
    moves it along its line of sight until a sphere of the radius fits."""
    camera = scene.camera
    if camera is None:
        camera = bpy.data.objects.new("Camera", bpy.data.cameras.new("Camera"))
        scene.collection.objects.link(camera)
        camera.location = (7.36, -6.93, 4.96)  # where the default scene has it
        scene.camera = camera
    direction = (camera.location - target).normalized()
    width, height = scene.render.resolution_x, scene.render.resolution_y
    half_fov = camera.data.angle / 2  # across the larger side of the frame
    narrow = math.atan(math.tan(half_fov) * min(width, height) / max(width, height))
    camera.location = target + direction * (1.15 * radius / math.sin(narrow))
    camera.rotation_mode = "QUATERNION"
    camera.rotation_quaternion = (-direction).to_track_quat("-Z", "Y")
    camera.data.clip_end = max(camera.data.clip_end, 4 * (camera.location - target).length)


def add_sun(scene):
    sun = bpy.data.objects.new("Sun", bpy.data.lights.new("Sun", "SUN"))
    sun.data.energy = 8.0
    sun.rotation_euler = (math.radians(40), math.radians(10), math.radians(20))
    scene.collection.objects.link(sun)


def frame_viewports(volume):
    """With a window, each 3-D view looks at the solid too."""
    if bpy.app.background or bpy.context.window is None:
        return
    for area in bpy.context.window.screen.areas:
        if area.type == "VIEW_3D":
            region = next(r for r in area.regions if r.type == "WINDOW")
            with bpy.context.temp_override(area=area, region=region):
                bpy.ops.view3d.view_selected()


def show_solid(options):
    scene = bpy.context.scene
    remove_default_cube()
    volume = import_volume(options["path"])
    corners = [volume.matrix_world @ Vector(c) for c in volume.bound_box]
    low = Vector([min(c[i] for c in corners) for i in range(3)])
    high = Vector([max(c[i] for c in corners) for i in range(3)])
    volume.data.materials.clear()
    volume.data.materials.append(solid_material(voxel_size(volume), options["lit"]))
    scene.render.engine = "CYCLES"
    scene.cycles.samples = options["samples"]
    scene.cycles.use_denoising = False
    scene.render.resolution_x, scene.render.resolution_y = options["resolution"]
    scene.render.resolution_percentage = 100
    # The colours are linear Rec.709: the Standard view writes them back as
    # the sRGB bytes they came from (Filmic would flatten and darken them).
    scene.view_settings.view_transform = "Standard"
    scene.view_settings.look = "None"
    scene.view_settings.exposure = 0.0
    scene.view_settings.gamma = 1.0
    if options["lit"]:
        add_sun(scene)
    frame(scene, (low + high) / 2, (high - low).length / 2)
    frame_viewports(volume)
    if options["render"]:
        scene.render.image_settings.file_format = "PNG"
        scene.render.image_settings.color_mode = "RGB"
        scene.render.filepath = options["render"]
        bpy.ops.render.render(write_still=True)
    return volume


if __name__ == "__main__":
    show_solid(parse_arguments(sys.argv))
