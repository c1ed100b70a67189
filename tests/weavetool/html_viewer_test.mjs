// The viewer page in a real browser: headless Chromium, driven by
// Playwright, opens the page that `weavetool html` wrote for a small volume
// whose every voxel has a colour of its own, moves the cut planes through
// the page's controls, and compares drawn pixels with the voxels of the
// volume file at known points of the visible faces (with the faces'
// shading off, so each shows its voxels' bytes).
//
// Environment: WEAVETOOL (the program), WEAVE_NODE_MODULES (the folder
// holding playwright-core), WEAVE_CHROMIUM (optional; else chromium on PATH).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const require = createRequire(path.join(process.env.WEAVE_NODE_MODULES ?? "", "/"));
let chromium;
try {
  ({ chromium } = require("playwright-core"));
} catch (e) {
  throw new Error(`no playwright-core in ${process.env.WEAVE_NODE_MODULES}: scripts/install-deps.sh installs it (${e.message})`);
}

const side = 5;
// Each voxel's colour differs from every other's in every channel, each
// channel weighting the axes differently: a swapped or flipped axis or a
// swapped channel shows as a wrong colour.
const voxelColor = (x, y, z) => [x + 5 * y + 25 * z, 255 - (25 * x + y + 5 * z), 10 + 5 * x + 25 * y + z];

// A "VOLU" file written from the format: 4096-byte header, then red,
// green, blue per voxel, x fastest, then y, then z.
function volumeFile(n) {
  const bytes = Buffer.alloc(4096 + 3 * n * n * n);
  bytes.write("VOLU", 0, "latin1");
  bytes.writeInt32LE(4, 4);
  bytes.write("cut.vol", 8, "latin1");
  bytes[264] = 1;
  bytes.writeInt32LE(n, 268);
  bytes.writeInt32LE(3, 272);
  bytes.writeInt32LE(1, 276);
  for (let z = 0; z < n; ++z)
    for (let y = 0; y < n; ++y)
      for (let x = 0; x < n; ++x) bytes.set(voxelColor(x, y, z), 4096 + 3 * (x + n * (y + n * z)));
  return bytes;
}

function findChromium() {
  if (process.env.WEAVE_CHROMIUM) return process.env.WEAVE_CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(path.delimiter))
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir, name);
      if (fs.existsSync(candidate)) return candidate;
    }
  throw new Error("no chromium on PATH; set WEAVE_CHROMIUM");
}

let browser, page, pageFile;

before(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "weave-html-"));
  fs.writeFileSync(path.join(dir, "cut.vol"), volumeFile(side));
  pageFile = path.join(dir, "cut.html");
  const report = execFileSync(process.env.WEAVETOOL, ["html", path.join(dir, "cut.vol"), pageFile]).toString();
  assert.equal(report, `wrote ${pageFile} (side ${side})\n`);
  browser = await chromium.launch({
    executablePath: findChromium(),
    // Software WebGL2 where there is no GPU; no background traffic on a closed network.
    args: ["--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic"],
  });
  page = await browser.newPage({ viewport: { width: 1000, height: 700 }, deviceScaleFactor: 1 });
  const failures = [];
  page.on("pageerror", (e) => failures.push(e.message));
  // The page must not reach for anything outside itself.
  page.on("request", (r) => { if (!r.url().startsWith("file:")) failures.push(`request ${r.url()}`); });
  await page.goto("file://" + pageFile);
  await page.waitForFunction(() => window.weave !== undefined, null, { timeout: 10000 });
  assert.deepEqual(failures, []);
});

after(async () => { await browser?.close(); });

// Sets a slider as a person dragging it would leave it: the value, then
// the input event the page listens to.
async function setControl(id, value) {
  await page.$eval(`#${id}`, (el, v) => {
    if (el.type === "checkbox") el.checked = v; else el.value = String(v);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  }, value);
}

async function resetCuts() {
  for (const id of ["cutX", "cutY", "cutZ"]) await setControl(id, side);
  await setControl("obliqueOn", false);
  await setControl("shade", false);
}

// The drawn colour where the point p of the unit cube is seen.
async function colorAt(p) {
  return page.evaluate((q) => { const [c, r] = window.weave.project(q); return window.weave.readPixel(c, r); }, p);
}

// Keeps the whole drawn picture in the page under a name, for comparePictures.
async function keepPicture(name) {
  await page.evaluate((key) => {
    const gl = document.getElementById("view").getContext("webgl2");
    const pixels = new Uint8Array(gl.drawingBufferWidth * gl.drawingBufferHeight * 4);
    gl.readPixels(0, 0, gl.drawingBufferWidth, gl.drawingBufferHeight, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
    (window.kept ??= {})[key] = pixels;
  }, name);
}

// The share of pixels whose colours differ between two kept pictures.
async function comparePictures(a, b) {
  return page.evaluate(([p, q]) => {
    const first = window.kept[p], second = window.kept[q];
    let differing = 0;
    for (let i = 0; i < first.length; i += 4)
      if (first[i] !== second[i] || first[i + 1] !== second[i + 1] || first[i + 2] !== second[i + 2]) ++differing;
    return differing / (first.length / 4);
  }, [a, b]);
}

// Centre of voxel (x, y, z)'s face that looks along +axis: the point drawn
// there must show that voxel.
const c = (i) => (i + 0.5) / side;
const plusFace = (axis, [x, y, z]) => [axis === 0 ? (x + 1) / side : c(x), axis === 1 ? (y + 1) / side : c(y),
                                       axis === 2 ? (z + 1) / side : c(z)];

test("uncut cube: the three faces towards the camera show the outer voxels", async () => {
  await resetCuts();
  for (const [axis, voxel] of [[0, [4, 1, 3]], [0, [4, 3, 0]], [1, [0, 4, 2]], [1, [3, 4, 4]], [2, [1, 2, 4]], [2, [4, 0, 4]]])
    assert.deepEqual(await colorAt(plusFace(axis, voxel)), voxelColor(...voxel), `face ${axis} voxel ${voxel}`);
});

test("shading: each face is its voxels darkened, the more the further it turns from the viewer", async () => {
  await resetCuts();
  await setControl("shade", true);
  const ratios = [];
  for (const [axis, voxel] of [[0, [4, 1, 3]], [1, [0, 4, 2]], [2, [1, 2, 4]]]) {
    const drawn = await colorAt(plusFace(axis, voxel)), bytes = voxelColor(...voxel);
    for (let ch = 0; ch < 3; ++ch) assert.ok(drawn[ch] <= bytes[ch], `face ${axis}: ${drawn} above ${bytes}`);
    ratios.push(drawn[1] / bytes[1]); // green is the largest channel of these voxels
  }
  // The camera sits at yaw 35, pitch 30: the x face looks at it most
  // directly, the y and z faces less so (and about equally).
  assert.ok(ratios.every((r) => r < 0.95), `brightness of the x, y, z faces: ${ratios}`);
  assert.ok(ratios[0] > ratios[1] + 0.05 && ratios[0] > ratios[2] + 0.05, `brightness of the x, y, z faces: ${ratios}`);
});

test("axis cuts: each cut face shows the last slice kept", async () => {
  const cases = [
    { cuts: { cutX: 3 }, axis: 0, voxels: [[2, 0, 0], [2, 3, 1], [2, 4, 4]] },
    { cuts: { cutY: 2 }, axis: 1, voxels: [[0, 1, 3], [4, 1, 0]] },
    { cuts: { cutZ: 1 }, axis: 2, voxels: [[0, 0, 0], [3, 4, 0]] },
    // Three cuts at once: each face is what is left of it.
    { cuts: { cutX: 4, cutY: 3, cutZ: 2 }, axis: 0, voxels: [[3, 0, 0], [3, 2, 1]] },
    { cuts: { cutX: 4, cutY: 3, cutZ: 2 }, axis: 1, voxels: [[0, 2, 1], [3, 2, 0]] },
    { cuts: { cutX: 4, cutY: 3, cutZ: 2 }, axis: 2, voxels: [[1, 1, 1], [3, 2, 1]] },
  ];
  for (const { cuts, axis, voxels } of cases) {
    await resetCuts();
    for (const [id, value] of Object.entries(cuts)) await setControl(id, value);
    for (const voxel of voxels)
      assert.deepEqual(await colorAt(plusFace(axis, voxel)), voxelColor(...voxel), `${JSON.stringify(cuts)} voxel ${voxel}`);
  }
});

test("oblique cut: the cut face shows the voxel each of its points lies in, and differs from an axis cut", async () => {
  await resetCuts();
  await setControl("cutX", 3);
  await keepPicture("axis");

  await resetCuts();
  await setControl("obliqueOn", true);
  await setControl("azimuth", 30);
  await setControl("elevation", 25);
  await setControl("offset", 0.1);
  const rad = Math.PI / 180, az = 30 * rad, el = 25 * rad;
  const normal = [Math.cos(el) * Math.cos(az), Math.cos(el) * Math.sin(az), Math.sin(el)];
  // Two directions in the plane, and points on it away from voxel borders.
  const t1 = [-Math.sin(az), Math.cos(az), 0];
  const t2 = [-Math.sin(el) * Math.cos(az), -Math.sin(el) * Math.sin(az), Math.cos(el)];
  let checked = 0;
  for (let u = -0.3; u <= 0.3; u += 0.05)
    for (let v = -0.3; v <= 0.3; v += 0.05) {
      const p = [0, 1, 2].map((i) => 0.5 + 0.1 * normal[i] + u * t1[i] + v * t2[i]);
      const cell = p.map((q) => q * side);
      if (cell.some((q) => q <= 0 || q >= side || Math.abs(q - Math.floor(q) - 0.5) > 0.35)) continue;
      const voxel = cell.map(Math.floor);
      assert.deepEqual(await colorAt(p), voxelColor(...voxel), `point ${p} voxel ${voxel}`);
      ++checked;
    }
  assert.ok(checked >= 10, `only ${checked} points checked`);

  await keepPicture("oblique");
  const differing = await comparePictures("axis", "oblique");
  assert.ok(differing > 0.05, `only ${differing} of the pixels differ`);
});

test("orbit: dragging turns the view, and the faces still show their voxels", async () => {
  await resetCuts();
  const beforeDrag = await page.evaluate(() => window.weave.state.yaw);
  const box = await page.locator("#view").boundingBox();
  await page.mouse.move(box.x + 300, box.y + 300);
  await page.mouse.down();
  await page.mouse.move(box.x + 350, box.y + 280, { steps: 5 });
  await page.mouse.up();
  const afterDrag = await page.evaluate(() => window.weave.state);
  assert.equal(afterDrag.yaw, beforeDrag - 0.4 * 50);
  for (const [axis, voxel] of [[0, [4, 2, 2]], [1, [1, 4, 3]], [2, [2, 3, 4]]])
    assert.deepEqual(await colorAt(plusFace(axis, voxel)), voxelColor(...voxel), `face ${axis} voxel ${voxel}`);
});
