#!/usr/bin/python3
"""Synthesises textures from the bundled exemplars and prints how close they
come to them, one table row per configuration (means over exemplars and
seeds), with the measures of ../shared/tools/texmetrics.py (planes) and
../shared/tools/solidmetrics.py (solids).

  quality.py BUILD_DIR [--runner programs|ablation] [--configs A,B,...]
             [--seeds 1,2,3] [--plane-only|--solid-only] [--exemplars brick,grass,...]
             [--solid-side 128|64] [--per-exemplar] [--check]

Planes: EXAMPLES/NAME_128.png -> 256 x 256. Solids: NAME_S.png on all three
axes -> S^3 (S = --solid-side, 128 unless given), measured by solidmetrics
(slices at S/4, S/2, 3S/4 on every axis, the block-step ratio and the
largest axis's run ratio). Iterations 3 3 3 unless --iterations.
With --runner programs a configuration is "default" or "sharp" (the
programs' --sharp); with --runner ablation it is a PARTS word of
quality_ablation ("standard", "dca", "ca", ...).
Needs Debian's python3-numpy and python3-pil (run with /usr/bin/python3).
"""
import argparse
import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TEXMETRICS = os.path.join('..', 'shared', 'tools', 'texmetrics.py')  # relative to the repository
SOLIDMETRICS = os.path.join('..', 'shared', 'tools', 'solidmetrics.py')
EXAMPLES = os.path.join(ROOT, 'examples')
PLANE_KEYS = ('E_mean', 'hist_L1', 'seam_ratio', 'coverage', 'sharpness', 'flat_area')
SOLID_KEYS = ('E', 'hist_L1', 'sharpness', 'flat_area', 'block', 'run_ratio_max')

# The sharp planes' figures with the exact search at every level (the build
# of e956297), iterations 3 3 3, seeds 1 2 3, the four exemplars: --check
# fails when a figure of the sharp plane row is more than 5 % worse. Lower
# is better for all but sharpness, whose best is 1 (its distance from 1 may
# grow by 5 % of the figure).
SHARP_PLANE_REFERENCE = {'E_mean': 0.093, 'hist_L1': 0.154, 'seam_ratio': 1.018, 'sharpness': 0.989,
                         'flat_area': 0.108}
CHECK_TOLERANCE = 0.05


def sharp_plane_regressions(figures):
    worse = []
    for key, ref in SHARP_PLANE_REFERENCE.items():
        value = figures[key]
        if key == 'sharpness':
            bad = abs(value - 1) > abs(ref - 1) + CHECK_TOLERANCE * ref
        else:
            bad = value > ref * (1 + CHECK_TOLERANCE)
        if bad:
            worse.append('%s %.3f against %.3f' % (key, value, ref))
    return worse


def texmetrics(exemplar, output):
    out = subprocess.run([sys.executable, TEXMETRICS, exemplar, output, '--json'], cwd=ROOT,
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def solidmetrics(exemplar, volume):
    out = subprocess.run([sys.executable, SOLIDMETRICS, exemplar, volume, '--json'], cwd=ROOT,
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)['all']


def run_plane(build, runner, config, name, seed, iters, work):
    ex = os.path.join(EXAMPLES, name + '_128.png')
    out = os.path.join(work, 'plane_%s_%s_%d.png' % (config, name, seed))
    if runner == 'ablation':
        cmd = [os.path.join(build, 'bench', 'quality_ablation'), 'plane', ex, '256', '256', out, str(seed)] + iters + [config]
    else:
        cmd = [os.path.join(build, 'sheetweave', 'sheetweave'), '--seed', str(seed)]
        cmd += ['--sharp'] if config == 'sharp' else []
        cmd += [ex, '256', '256', out] + iters
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t, [(ex, out)]


def run_solid(build, runner, config, name, seed, iters, work, side):
    ex = os.path.join(EXAMPLES, '%s_%d.png' % (name, side))
    out = os.path.join(work, 'solid_%s_%s_%d_%d.vol' % (config, name, side, seed))
    if runner == 'ablation':
        cmd = [os.path.join(build, 'bench', 'quality_ablation'), 'solid', ex, ex, ex, str(side), out, str(seed)] + iters + [config]
    else:
        cmd = [os.path.join(build, 'solidweave', 'solidweave'), '--seed', str(seed)]
        cmd += ['--sharp'] if config == 'sharp' else []
        cmd += [ex, ex, ex, str(side), out] + iters
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t, [(ex, out)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('build')
    ap.add_argument('--runner', choices=['programs', 'ablation'], default='programs')
    ap.add_argument('--configs', default=None)
    ap.add_argument('--seeds', default='1,2,3')
    ap.add_argument('--exemplars', default='brick,grass,rockmoss,stone')
    ap.add_argument('--iterations', default='3,3,3')
    ap.add_argument('--plane-only', action='store_true')
    ap.add_argument('--solid-only', action='store_true')
    ap.add_argument('--keep', default=None, help='directory that keeps the results')
    ap.add_argument('--solid-side', type=int, choices=(64, 128), default=128)
    ap.add_argument('--per-exemplar', action='store_true', help='a row per exemplar too')
    ap.add_argument('--check', action='store_true',
                    help='exit 1 when the sharp plane row is more than 5 %% worse than SHARP_PLANE_REFERENCE '
                         '(needs the default seeds, iterations and exemplars)')
    a = ap.parse_args()
    if a.check and (a.seeds != '1,2,3' or a.iterations != '3,3,3' or a.exemplars != 'brick,grass,rockmoss,stone'
                    or a.runner != 'programs' or a.solid_only):
        ap.error('--check compares the default seeds, iterations and exemplars of the programs\' planes')
    regressions = []
    build = os.path.abspath(a.build)
    configs = (a.configs or ('default,sharp' if a.runner == 'programs' else 'standard,dca')).split(',')
    seeds = [int(s) for s in a.seeds.split(',')]
    names = a.exemplars.split(',')
    iters = a.iterations.split(',')
    work = a.keep or tempfile.mkdtemp()
    os.makedirs(work, exist_ok=True)
    kinds = [k for k, skip in (('plane', a.solid_only), ('solid', a.plane_only)) if not skip]
    print('iterations %s, seeds %s, exemplars %s, %s threads' %
          (' '.join(iters), a.seeds, a.exemplars, os.environ.get('OMP_NUM_THREADS', os.cpu_count())))
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for kind in kinds:
            keys = PLANE_KEYS if kind == 'plane' else SOLID_KEYS
            side = a.solid_side
            print('\n%s %s' % (kind, '128^2 -> 256^2' if kind == 'plane' else
                                '%d^2 x3 -> %d^3, solidmetrics' % (side, side)))
            widths = [max(11, len(k) + 1) for k in keys]
            print('%-14s %8s' % ('config', 'wall s') + ''.join('%*s' % (w, k) for w, k in zip(widths, keys)))
            for config in configs:
                seconds, results = [], []
                for name in names:
                    for seed in seeds:
                        if kind == 'plane':
                            s, pairs = run_plane(build, a.runner, config, name, seed, iters, work)
                            results.append((name, [pool.submit(texmetrics, ex, out) for ex, out in pairs]))
                        else:
                            s, pairs = run_solid(build, a.runner, config, name, seed, iters, work, side)
                            results.append((name, [pool.submit(solidmetrics, ex, out) for ex, out in pairs]))
                        seconds.append(s)
                rows = [(config, [m.result() for _, jobs in results for m in jobs])]
                if a.per_exemplar:
                    rows += [('  ' + name, [m.result() for n, jobs in results if n == name for m in jobs])
                             for name in names]
                for label, ms in rows:
                    row = '%-14s %8s' % (label, '%.2f' % float(np.median(seconds)) if label == config else '')
                    means = {k: float(np.mean([m[k] for m in ms])) for k in keys}
                    row += ''.join('%*.3f' % (w, means[k]) for w, k in zip(widths, keys))
                    print(row, flush=True)
                    if a.check and kind == 'plane' and label == 'sharp':
                        regressions += sharp_plane_regressions(means)
    print('\nwall s: median of one run; the other columns: means over exemplars, seeds (and slices)')
    if a.check:
        if regressions:
            print('sharp planes worse than the exact search by more than 5 %: ' + '; '.join(regressions))
            sys.exit(1)
        print('sharp planes within 5 % of the exact search on every figure')


if __name__ == '__main__':
    main()
