#!/usr/bin/python3
"""Whether a sharp solid's colour rule or its triples limit how close its
slices come to the exemplars: grows `--sharp` solids with quality_ablation,
keeps each voxel's triple of window centres, colours the same triples by
other rules, and prints the measures of ../shared/tools/solidmetrics.py for
each rule (means over the exemplars), one row per rule.

  colour_rules.py BENCH_BUILD_DIR [--exemplars brick,grass,...] [--side 128]
                  [--seed 1] [--work DIR]

The same exemplar on all three axes, NAME_SIDE.png -> SIDE^3, iterations
3 3 3, solidweave's --sharp (PARTS sharptsuhepb). The rules, for voxel v:
  median  the channel-wise median of v's three centre colours (what
          --sharp writes; the row checks that the triples were read right)
  mean    the mean of the 147 colours that the 7 x 7 windows of v's
          neighbours in its three slices propose for v
  near    the one of v's three centre colours closest to that mean
  hard    the median, and the mean where v's centres differ by more than
          0.2 in a channel
  soft    median and mean blended by the centres' largest difference / 0.4
  hist    the centre colour closest to the median after the median's
          channels are histogram-matched to the exemplar
Needs Debian's python3-numpy and python3-pil (run with /usr/bin/python3).
"""
import argparse
import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SOLIDMETRICS = os.path.join('..', 'shared', 'tools', 'solidmetrics.py')  # relative to the repository
EXAMPLES = os.path.join(ROOT, 'examples')
KEYS = ('E', 'hist_L1', 'sharpness', 'flat_area', 'block', 'run_ratio_max')
RULES = ('median', 'mean', 'near', 'hard', 'soft', 'hist')
RADIUS = 3
HEADER = 4096

# The volume coordinates (0 = x, 1 = y, 2 = z) that run along the columns
# and the rows of each axis's slices, and the array axis of each coordinate
# in a [z, y, x] array.
SLICE_DIRECTIONS = {0: (1, 2), 1: (2, 0), 2: (0, 1)}
ARRAY_AXIS = {0: 2, 1: 1, 2: 0}


def write_volume(path, colours):
    """A VOLU file of the [z, y, x, rgb] colours, rounded to bytes."""
    n = colours.shape[0]
    head = bytearray(HEADER)
    head[0:4] = b'VOLU'
    for offset, value in ((268, n), (272, 3), (276, 1)):
        head[offset:offset + 4] = value.to_bytes(4, 'little')
    payload = np.clip(np.round(colours), 0, 255).astype(np.uint8).tobytes()
    with open(path, 'wb') as f:
        f.write(bytes(head) + payload)


def proposals(exemplar, width, column, row):
    """Each colour a window of a neighbour in v's three slices proposes for v."""
    for a in range(3):
        along_columns, along_rows = SLICE_DIRECTIONS[a]
        axes = (ARRAY_AXIS[along_columns], ARRAY_AXIS[along_rows])
        for dr in range(-RADIUS, RADIUS + 1):
            for dc in range(-RADIUS, RADIUS + 1):
                c = np.roll(column[..., a], (-dc, -dr), axis=axes) - dc
                r = np.roll(row[..., a], (-dc, -dr), axis=axes) - dr
                yield exemplar[np.clip(r, 0, width - 1) * width + np.clip(c, 0, width - 1)]


def closest_centre(centres, target):
    """Per voxel, the one of its three centre colours closest to target's colour."""
    nearest = ((centres - target[..., None, :]) ** 2).sum(-1).argmin(-1)
    return np.take_along_axis(centres, nearest[..., None, None], 3)[..., 0, :]


def colour_by_rules(exemplar_path, triples_path, n):
    image = np.asarray(Image.open(exemplar_path).convert('RGB'))
    width = image.shape[1]
    exemplar = image.reshape(-1, 3).astype(np.float64)
    texel = np.fromfile(triples_path, '<i4').reshape(n, n, n, 3)
    centres = exemplar[texel]                      # [z, y, x, axis, rgb]
    median = np.median(centres, axis=3)
    mean = np.zeros_like(median)
    count = 0
    for p in proposals(exemplar, width, texel % width, texel // width):
        mean += p
        count += 1
    mean /= count
    spread = np.max([np.abs(centres[..., i, :] - centres[..., j, :]).max(-1) for i, j in ((0, 1), (1, 2), (0, 2))],
                    axis=0) / 255.0
    hard = (spread > 0.2)[..., None]
    soft = np.clip(spread / 0.4, 0.0, 1.0)[..., None]
    matched = np.empty_like(median)
    for k in range(3):
        values = median[..., k].ravel()
        order = np.argsort(values, kind='stable')
        target = np.sort(exemplar[:, k])
        out = np.empty(values.size)
        out[order] = target[(np.arange(values.size) * target.size) // values.size]
        matched[..., k] = out.reshape(median.shape[:3])
    return {'median': median, 'mean': mean, 'near': closest_centre(centres, mean),
            'hard': np.where(hard, mean, median), 'soft': median * (1 - soft) + mean * soft,
            'hist': closest_centre(centres, matched)}


def solidmetrics(exemplar, volume):
    out = subprocess.run([sys.executable, SOLIDMETRICS, exemplar, volume, '--json'], cwd=ROOT,
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)['all']


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('build')
    parser.add_argument('--exemplars', default='brick,grass,rockmoss,stone')
    parser.add_argument('--side', type=int, default=128)
    parser.add_argument('--seed', type=int, default=1)
    parser.add_argument('--work', help='keep the volumes here (default: a temporary directory)')
    args = parser.parse_args()
    runner = os.path.join(os.path.abspath(args.build), 'bench', 'quality_ablation')
    work = args.work or tempfile.mkdtemp(prefix='colour_rules_')
    os.makedirs(work, exist_ok=True)
    names = args.exemplars.split(',')
    figures = {rule: [] for rule in RULES}
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        for name in names:
            ex = os.path.join(EXAMPLES, '%s_%d.png' % (name, args.side))
            base = os.path.join(work, name)
            subprocess.run([runner, 'solid', ex, ex, ex, str(args.side), base + '.vol', str(args.seed), '3', '3', '3',
                            'sharptsuhepb', base + '.tri'], check=True, stdout=subprocess.DEVNULL)
            for rule, colours in colour_by_rules(ex, base + '.tri', args.side).items():
                path = '%s_%s.vol' % (base, rule)
                write_volume(path, colours)
                figures[rule].append(pool.submit(solidmetrics, ex, path))
        print('%d^2 x3 -> %d^3, seed %d, %s; means of solidmetrics' % (args.side, args.side, args.seed, ', '.join(names)))
        print('| rule | ' + ' | '.join(KEYS) + ' | E per exemplar |')
        print('|---' * (len(KEYS) + 2) + '|')
        for rule in RULES:
            rows = [f.result() for f in figures[rule]]
            means = [np.mean([r[k] for r in rows]) for k in KEYS]
            print('| %s | %s | %s |' % (rule, ' | '.join('%.3f' % m for m in means),
                                        ', '.join('%.3f' % r['E'] for r in rows)))
    print('volumes and triples in', work)


if __name__ == '__main__':
    main()
