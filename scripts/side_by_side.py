#!/usr/bin/python3
"""Puts images next to each other for a person to compare, with 4-pixel grey
(128) gaps, and writes them as one PNG.

  side_by_side.py [--vertical] [--zoom N] OUT.png IMAGE...

Left to right (top to bottom with --vertical), centred across the row
(column). Every image is enlarged by the same whole factor N (default 1),
pixel by pixel (nearest neighbour), so texels stay visible and features
keep their relative size. Needs python3-pil.
"""
import sys

from PIL import Image

GAP = 4


def main(argv):
    vertical, zoom = False, 1
    while argv and argv[0].startswith('--'):
        if argv[0] == '--vertical':
            vertical, argv = True, argv[1:]
        elif argv[0] == '--zoom' and len(argv) > 1:
            zoom, argv = int(argv[1]), argv[2:]
        else:
            sys.exit(__doc__)
    if len(argv) < 2:
        sys.exit(__doc__)
    out, paths = argv[0], argv[1:]
    images = [Image.open(p).convert('RGB') for p in paths]
    scaled = [im.resize((im.width * zoom, im.height * zoom), Image.NEAREST) for im in images]
    if vertical:
        width = max(im.width for im in scaled)
        height = sum(im.height for im in scaled) + GAP * (len(scaled) - 1)
    else:
        width = sum(im.width for im in scaled) + GAP * (len(scaled) - 1)
        height = max(im.height for im in scaled)
    sheet = Image.new('RGB', (width, height), (128, 128, 128))
    offset = 0
    for im in scaled:
        if vertical:
            sheet.paste(im, ((width - im.width) // 2, offset))
            offset += im.height + GAP
        else:
            sheet.paste(im, (offset, (height - im.height) // 2))
            offset += im.width + GAP
    sheet.save(out)
    print(out)


if __name__ == '__main__':
    main(sys.argv[1:])
