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

let browser, page, pageFile, firstView;

before(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "weave-html-"));
  fs.writeFileSync(path.join(dir, "cut.vol"), volumeFile(side));
  pageFile = path.join(dir, "cut.html");
  const report = execFileSync(process.env.WEAVETOOL, ["html", path.join(dir, "cut.vol"), pageFile]).toString();
  assert.equal(report, `wrote ${pageFile} (side ${side})\n`);
  browser = await chromium.launch({
    executablePath: findChromium(),
    // Chromium's sandbox does not run as root; anyone else keeps it.
    chromiumSandbox: process.getuid?.() !== 0,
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
  firstView = await page.evaluate(() => ({ ...window.weave.state }));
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

// Every cut open, the cube, shading off, and the camera at yaw 35, pitch
// 30, from where the +x, +y and +z faces are seen.
async function resetCuts() {
  await setControl("shape", 0);
  for (const id of ["cutX0", "cutY0", "cutZ0"]) await setControl(id, 0);
  for (const id of ["cutX", "cutY", "cutZ"]) await setControl(id, side);
  await setControl("obliqueOn", false);
  await setControl("shade", false);
  await page.evaluate(() => window.weave.setView(35, 30, 2.6));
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

// Centre of voxel (x, y, z)'s face that looks along -axis.
const minusFace = (axis, [x, y, z]) => [axis === 0 ? x / side : c(x), axis === 1 ? y / side : c(y),
                                        axis === 2 ? z / side : c(z)];

test("first view: the faces of `weavetool cube`, top z = side-1, front y = 0, right x = side-1", async () => {
  assert.equal(firstView.yaw, -45);
  assert.ok(Math.abs(firstView.pitch - 35.264) < 0.01, `pitch ${firstView.pitch}`);
  await resetCuts();
  await page.locator("#view").focus();
  await page.keyboard.press("Home");
  for (const [face, axis, voxel] of [[plusFace, 2, [1, 3, 4]], [plusFace, 2, [3, 0, 4]], [minusFace, 1, [1, 0, 2]],
                                     [minusFace, 1, [4, 0, 0]], [plusFace, 0, [4, 2, 1]], [plusFace, 0, [4, 4, 3]]])
    assert.deepEqual(await colorAt(face(axis, voxel)), voxelColor(...voxel), `axis ${axis} voxel ${voxel}`);
});

test("cuts from the lower side: each shows the first slice kept, and a lower cut pushes the upper one", async () => {
  const cases = [
    { cuts: { cutY0: 2 }, axis: 1, voxels: [[0, 2, 0], [3, 2, 4]] },
    { cuts: { cutZ0: 1, cutY0: 3 }, axis: 1, voxels: [[1, 3, 2], [4, 3, 4]] },
  ];
  for (const { cuts, axis, voxels } of cases) {
    await resetCuts();
    await page.evaluate(() => window.weave.setView(-45, 35.264));
    for (const [id, value] of Object.entries(cuts)) await setControl(id, value);
    for (const voxel of voxels)
      assert.deepEqual(await colorAt(minusFace(axis, voxel)), voxelColor(...voxel), `${JSON.stringify(cuts)} voxel ${voxel}`);
  }
  await resetCuts();
  await setControl("cutX", 2);
  await setControl("cutX0", 3);
  assert.deepEqual(await page.evaluate(() => [window.weave.state.low[0], window.weave.state.cut[0]]), [3, 4]);
});

test("keys: arrows orbit, + and - zoom, Home goes back to the first view", async () => {
  await resetCuts();
  await page.locator("#view").focus();
  const view = () => page.evaluate(() => ({ ...window.weave.state }));
  const start = await view();
  await page.keyboard.press("ArrowLeft");
  await page.keyboard.press("ArrowUp");
  let now = await view();
  assert.equal(now.yaw, start.yaw + 5);
  assert.equal(now.pitch, start.pitch + 5);
  await page.keyboard.press("Shift+ArrowRight");
  assert.equal((await view()).yaw, start.yaw + 5 - 15);
  await page.keyboard.press("+");
  assert.ok(Math.abs((await view()).distance - start.distance / 1.1) < 1e-9);
  await page.keyboard.press("-");
  await page.keyboard.press("-");
  assert.ok(Math.abs((await view()).distance - start.distance * 1.1) < 1e-9);
  await page.keyboard.press("Home");
  now = await view();
  assert.deepEqual([now.yaw, now.pitch, now.distance], [firstView.yaw, firstView.pitch, firstView.distance]);
  // A slider keeps its arrows: they move it, not the view.
  await page.locator("#cutX").focus();
  await page.keyboard.press("ArrowLeft");
  assert.deepEqual([(await view()).yaw, (await view()).cut[0]], [firstView.yaw, side - 1]);
});

// Points of a sphere of the given centre and radius that face the camera
// squarely, away from voxel borders, and the voxels they lie in.
async function visibleSpherePoints(centre, radius) {
  const eye = await page.evaluate(() => {
    const s = window.weave.state, r = Math.PI / 180;
    return [Math.cos(s.pitch * r) * Math.cos(s.yaw * r), Math.cos(s.pitch * r) * Math.sin(s.yaw * r), Math.sin(s.pitch * r)]
      .map((v) => 0.5 + s.distance * v);
  });
  const points = [];
  for (let theta = 0.1; theta < Math.PI; theta += 0.2)
    for (let phi = 0; phi < 2 * Math.PI; phi += 0.2) {
      const u = [Math.sin(theta) * Math.cos(phi), Math.sin(theta) * Math.sin(phi), Math.cos(theta)];
      const p = centre.map((v, i) => v + radius * u[i]);
      const toEye = normalize3(eye.map((v, i) => v - p[i]));
      if (u[0] * toEye[0] + u[1] * toEye[1] + u[2] * toEye[2] < 0.5) continue;
      // A hair inside the surface, as the page looks the voxel up.
      const cell = p.map((q, i) => (q - 1e-4 * u[i]) * side);
      if (cell.some((q) => Math.abs(q - Math.floor(q) - 0.5) > 0.4)) continue;
      points.push({ p, voxel: cell.map(Math.floor) });
    }
  return points;
}
const normalize3 = (a) => { const l = Math.hypot(...a); return a.map((v) => v / l); };

test("carved sphere: its surface shows the voxel at each surface point, and a cut shows the slice inside", async () => {
  await resetCuts();
  await setControl("shape", 1);
  const points = await visibleSpherePoints([0.5, 0.5, 0.5], 0.45);
  assert.ok(points.length >= 20, `only ${points.length} points`);
  for (const { p, voxel } of points)
    assert.deepEqual(await colorAt(p), voxelColor(...voxel), `point ${p} voxel ${voxel}`);

  // Cut at z < 3: the flat face at z = 0.6 is a disc of the sphere's inside.
  await setControl("cutZ", 3);
  let checked = 0;
  for (const [x, y] of [[2, 2], [1, 2], [2, 1], [3, 2], [2, 3], [1, 1], [3, 3]]) {
    const p = [c(x), c(y), 0.6];
    if (Math.hypot(p[0] - 0.5, p[1] - 0.5, 0.1) > 0.43) continue;
    assert.deepEqual(await colorAt(p), voxelColor(x, y, 2), `cut face voxel ${[x, y, 2]}`);
    ++checked;
  }
  assert.ok(checked >= 5, `only ${checked} cut points`);
  // Lit, the surface is the voxels darkened, never brightened.
  await setControl("cutZ", side);
  await setControl("shade", true);
  let darker = 0;
  for (const { p, voxel } of points) {
    const drawn = await colorAt(p), bytes = voxelColor(...voxel);
    assert.ok(drawn.every((v, ch) => v <= bytes[ch]), `lit ${drawn} above ${bytes}`);
    if (drawn[1] < bytes[1] - 5) ++darker;
  }
  assert.ok(darker > 0, "lighting changed nothing");
});

test("torus and vase: the torus's hole shows the background, both show the voxels on their surface", async () => {
  await resetCuts();
  await setControl("shape", 2);
  await page.evaluate(() => window.weave.setView(0, 89));
  assert.deepEqual(await colorAt([0.5, 0.5, 0.5]), [32, 32, 32]);
  // The top of the torus tube, at radius 0.3 from the axis, height 0.5 + 0.14.
  const r = 0.3 * Math.SQRT1_2; // at 45 degrees, inside voxels rather than on their borders
  for (const [x, y] of [[0.5 + r, 0.5 + r], [0.5 - r, 0.5 + r], [0.5 - r, 0.5 - r], [0.5 + r, 0.5 - r]]) {
    const voxel = [Math.floor(x * side), Math.floor(y * side), Math.floor(0.639 * side)];
    assert.deepEqual(await colorAt([x, y, 0.64]), voxelColor(...voxel), `torus top ${x} ${y}`);
  }
  await setControl("shape", 3);
  await page.evaluate(() => window.weave.setView(-90, 0));
  // Seen from -y, the vase's middle is its widest part: the point on the
  // surface straight in front of the axis at height 0.36.
  const radius = 0.15 + 0.17 + 0.07 * Math.exp(-(((0.36 - 0.93) / 0.07) ** 2));
  const p = [0.5, 0.5 - radius, 0.36];
  assert.deepEqual(await colorAt(p), voxelColor(2, Math.floor((0.5 - radius + 1e-4) * side), 1));
  assert.deepEqual(await colorAt([0.5, 0.5, 0.99]), [32, 32, 32], "above the vase");
});

// The overlay's pixels that are drawn on (not transparent).
async function overlayInk() {
  return page.evaluate(() => {
    const o = document.getElementById("overlay"), d = o.getContext("2d").getImageData(0, 0, o.width, o.height).data;
    let ink = 0;
    for (let i = 3; i < d.length; i += 4) if (d[i] > 0) ++ink;
    return ink;
  });
}

test("overlay: axis labels can be hidden, and the oblique plane is outlined only when it misses the cube", async () => {
  await resetCuts();
  await setControl("axes", false);
  assert.equal(await overlayInk(), 0);
  await setControl("axes", true);
  assert.ok(await overlayInk() > 50, "no axis labels");
  await setControl("axes", false);
  await setControl("obliqueOn", true);
  await setControl("azimuth", 0);
  await setControl("elevation", 0);
  await setControl("offset", 0.4); // normal +x: the plane x = 0.9 crosses the cube
  assert.equal(await overlayInk(), 0);
  assert.doesNotMatch(await page.textContent("#status"), /misses/);
  await setControl("offset", 0.6); // x = 1.1: outside
  assert.ok(await overlayInk() > 100, "no outline of the missing plane");
  assert.match(await page.textContent("#status"), /misses the cube/);
  await setControl("axes", true);
});

test("resizing: the canvas follows the window and the faces still show their voxels", async () => {
  await resetCuts();
  await page.setViewportSize({ width: 700, height: 500 });
  await page.waitForFunction(() => document.getElementById("view").height === 500);
  const size = await page.evaluate(() => [document.getElementById("view").width, document.getElementById("view").height]);
  assert.ok(size[0] > 200 && size[0] < 700, `canvas ${size}`);
  for (const [axis, voxel] of [[0, [4, 1, 3]], [1, [0, 4, 2]], [2, [1, 2, 4]]])
    assert.deepEqual(await colorAt(plusFace(axis, voxel)), voxelColor(...voxel), `face ${axis} voxel ${voxel}`);
  await page.setViewportSize({ width: 1000, height: 700 });
  await page.waitForFunction(() => document.getElementById("view").height === 700);
});

test("save PNG: the button downloads the view as a PNG of the canvas's size with the drawn colours", async () => {
  await resetCuts();
  await setControl("shape", 1);
  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#savePng")]);
  assert.equal(download.suggestedFilename(), "cut_view.png");
  const png = fs.readFileSync(await download.path());
  assert.deepEqual([...png.subarray(0, 8)], [137, 80, 78, 71, 13, 10, 26, 10]);
  const canvasSize = await page.evaluate(() => [document.getElementById("view").width, document.getElementById("view").height]);
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], canvasSize);
  // The file decoded by the browser shows, at sphere points, what the canvas shows.
  const points = (await visibleSpherePoints([0.5, 0.5, 0.5], 0.45)).slice(0, 8);
  const pixels = points.map(({ p }) => p);
  const [fromFile, fromCanvas] = await page.evaluate(async ([base64, ps]) => {
    const bytes = Uint8Array.from(atob(base64), (ch) => ch.charCodeAt(0));
    const image = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
    const g = Object.assign(document.createElement("canvas"), { width: image.width, height: image.height }).getContext("2d");
    g.drawImage(image, 0, 0);
    const at = ps.map((q) => window.weave.project(q).map(Math.floor));
    return [at.map(([col, row]) => [...g.getImageData(col, row, 1, 1).data.slice(0, 3)]),
            at.map(([col, row]) => window.weave.readPixel(col, row))];
  }, [png.toString("base64"), pixels]);
  assert.deepEqual(fromFile, fromCanvas);
  points.forEach(({ voxel }, i) => assert.deepEqual(fromFile[i], voxelColor(...voxel), `voxel ${voxel}`));
});
