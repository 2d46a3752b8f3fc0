// The dashboard's event timeline in Debian's chromium, against the vedrano
// command on two scenes made with ffmpeg (one H.264, one MJPEG): each motion
// event listed with its duration and cells, its clip played in place, the
// activity plot with its light change; the event files served only with the
// token, by number, with byte ranges; the page on a phone's width.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { request } from "node:http";
import { randomBytes } from "node:crypto";
import { mkdtempSync, readFileSync, writeFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { endCommand, launchChromium, sleep, until, videoPlays } from "./helpers.mjs";

const command = process.env.VEDRANO_COMMAND;
const sample = process.env.VEDRANO_CLIP || "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
const shot = process.env.VEDRANO_TIMELINE_SHOT; // where to keep a screenshot, if anywhere
const work = mkdtempSync(join(tmpdir(), "vedrano-timeline-"));
const token = randomBytes(16).toString("hex");
const tokenFile = join(work, "token");

// At 10 frames a second: 3 s of the empty first frame, 3 s of people
// walking, 4 s empty, 3 s of others walking, 4 s empty, then 3 s of the
// empty frame much darker: two motion events and a light change.
function makeScene(path, codec) {
  const still = (n) => `trim=start_frame=0:end_frame=1,loop=loop=${n - 1}:size=1`;
  const graph = "[0]split=6[a][b][c][d][e][f];" +
    `[a]${still(30)},setpts=N/10/TB[s1];[b]trim=start_frame=1:end_frame=31,setpts=N/10/TB[m1];` +
    `[c]${still(40)},setpts=N/10/TB[s2];[d]trim=start_frame=100:end_frame=130,setpts=N/10/TB[m2];` +
    `[e]${still(40)},setpts=N/10/TB[s3];[f]${still(30)},lutyuv=y=val*0.45,setpts=N/10/TB[s4];` +
    "[s1][m1][s2][m2][s3][s4]concat=n=6:v=1:a=0,setpts=N/10/TB[o]";
  execFileSync("ffmpeg", ["-v", "error", "-y", "-i", sample, "-filter_complex", graph, "-map", "[o]",
                          "-r", "10", ...codec, path]);
}

// The command on `source` until its file has ended and it only serves:
// every clip is whole by then.
async function serve(name, source) {
  const dir = join(work, name);
  const child = spawn(command, ["--serve", "127.0.0.1:0", "--token-file", tokenFile, "--no-realtime",
                                "--json", "--min-cells", "3", "--clip-dir", join(dir, "clips"),
                                "--snapshot-dir", join(dir, "snaps"), source],
                      { stdio: ["ignore", "pipe", "pipe"] });
  const run = { child, out: "", err: "" };
  child.stdout.on("data", (d) => { run.out += d; });
  child.stderr.on("data", (d) => { run.err += d; });
  run.base = await until("the dashboard's address", () => {
    const m = /the dashboard is at (http:\/\/127\.0\.0\.1:\d+\/)/.exec(run.err);
    return m && m[1];
  });
  await until("the end of " + source, () => /the run has ended/.test(run.err), 60000);
  run.lines = run.out.split("\n").filter((l) => l.startsWith("{")).map((l) => JSON.parse(l));
  run.events = run.lines.filter((l) => l.type === "event");
  return run;
}

// A GET with the path sent as it is (fetch would resolve its dot segments).
function get(base, path, headers = {}) {
  const url = new URL(base);
  return new Promise((resolve, reject) => {
    const req = request({ host: url.hostname, port: url.port, path, headers }, (res) => {
      const parts = [];
      res.on("data", (d) => parts.push(d));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }));
    });
    req.on("error", reject);
    req.setTimeout(10000, () => req.destroy(new Error("no answer to " + path)));
    req.end();
  });
}
const bearer = { Authorization: "Bearer " + token };

let browser;
const runs = {};

before(async () => {
  assert.ok(command, "VEDRANO_COMMAND names the command");
  writeFileSync(tokenFile, token + "\n", { mode: 0o600 });
  const scenes = [["h264", join(work, "scene.mp4"), ["-c:v", "libx264", "-pix_fmt", "yuv420p"]],
                  ["mjpeg", join(work, "scene.avi"), ["-c:v", "mjpeg", "-q:v", "3"]]];
  for (const [, path, codec] of scenes) makeScene(path, codec);
  const served = await Promise.all(scenes.map(([name, path]) => serve(name, path)));
  scenes.forEach(([name], k) => { runs[name] = served[k]; });
  browser = await launchChromium(work, { defaultViewport: { width: 1280, height: 1000 } });
});

after(async () => {
  if (browser) await browser.close();
  for (const run of Object.values(runs)) await endCommand(run.child, () => run.err);
  rmSync(work, { recursive: true, force: true });
});

// A page logged in with the token, noting what the browser refused or threw.
async function open(run, viewport, prepare) {
  const page = await browser.newPage();
  if (viewport) await page.setViewport(viewport);
  page.problems = [];
  page.on("pageerror", (e) => page.problems.push("error: " + e.message));
  await page.exposeFunction("reportViolation", (text) => page.problems.push("refused: " + text));
  await page.evaluateOnNewDocument(() => document.addEventListener("securitypolicyviolation",
    (e) => window.reportViolation(e.violatedDirective + " " + e.blockedURI)));
  if (prepare) await prepare(page);
  await page.goto(run.base + "?token=" + token, { waitUntil: "domcontentloaded" });
  return page;
}

// The motion events of a run's --json lines, start paired with end.
function motionEvents(run) {
  const pairs = [];
  for (const e of run.events) {
    if (e.kind === "motion_start") pairs.push({ start: e });
    else if (e.kind === "motion_end") pairs.at(-1).end = e;
  }
  return pairs;
}

const cardsShown = (page) => page.$$eval("#timeline-list .event", (cards) => cards.map((c) => ({
  seq: Number(c.dataset.seq),
  duration: c.querySelector(".duration").textContent,
  cells: Number(c.querySelector(".ncells").textContent),
  outlined: c.querySelectorAll(".thumb .grid div.on").length,
  grid: c.querySelectorAll(".thumb .grid div").length,
  thumbnail: c.querySelector(".thumb img").getAttribute("src"),
}))); 

for (const name of ["h264", "mjpeg"]) {
  test(`${name}: the timeline lists the events with their durations, and a clip plays in place`, async () => {
    const run = runs[name];
    const pairs = motionEvents(run);
    assert.equal(pairs.length, 2, run.out);
    const page = await open(run);
    try {
      await until("both events, ended, with their clips", async () => {
        const cards = await cardsShown(page);
        return cards.length === 2 && cards.every((c) => c.duration.endsWith(" s")) &&
               (await page.$$eval(".event .play:not([disabled])", (b) => b.length)) === 2;
      });
      // Newest first, each as the --json lines have it.
      const expected = pairs.reverse().map(({ start, end }) => ({
        seq: start.seq,
        duration: (end.time - start.time).toFixed(1) + " s",
        cells: end.cells.length,
        outlined: end.cells.length,
        grid: 48,
        thumbnail: `/api/events/${end.seq}/snapshot`,
      }));
      assert.deepEqual(await cardsShown(page), expected);

      const lights = run.events.filter((e) => e.kind === "light_change").length;
      assert.equal(lights, 1, run.out);
      await until("the plot with its light change", () => page.$eval("#plot-note",
        (n) => n.dataset.lights === "1" && typeof Chart !== "undefined" &&
               Chart.getChart(document.getElementById("plot-run")).data.datasets[0].data.length > 10));

      const seq = expected[1].seq;
      await page.click(`#event-${seq} .play`);
      // The click alone starts it, in the snapshot's place.
      await until("the clip to play", () => page.$eval(`#event-${seq} .thumb`,
        (t) => !t.querySelector("img") && t.querySelector("video") && !t.querySelector("video").paused));
      const played = await videoPlays(page, `#event-${seq} .thumb video`);
      assert.equal(played.error, null, JSON.stringify(played));
      assert.equal(played.ready, 4, JSON.stringify(played));
      assert.ok(played.advanced, JSON.stringify(played));
      assert.ok(played.src.endsWith(`/api/events/${seq}/clip`), JSON.stringify(played));
      assert.deepEqual(page.problems, []);
      if (shot && name === "mjpeg") {
        await sleep(1200);
        await page.screenshot({ path: shot, fullPage: true });
      }
    } finally {
      await page.close();
    }
  });
}

test("an event's files come only with the token, by its number, in byte ranges", async () => {
  const run = runs.mjpeg;
  const [first] = motionEvents(run);
  const clip = readFileSync(first.start.clip);
  const snapshot = readFileSync(first.end.snapshot);
  const clipPath = `/api/events/${first.start.seq}/clip`;
  const snapshotPath = `/api/events/${first.end.seq}/snapshot`;

  for (const path of [clipPath, snapshotPath, "/api/timeline", "/api/activity"])
    assert.equal((await get(run.base, path)).status, 401, path);
  const whole = await get(run.base, clipPath, bearer);
  assert.equal(whole.status, 200);
  assert.equal(whole.headers["content-type"], "video/mp4");
  assert.equal(whole.headers["accept-ranges"], "bytes");
  assert.ok(whole.body.equals(clip));
  const picture = await get(run.base, snapshotPath, bearer);
  assert.equal(picture.headers["content-type"], "image/jpeg");
  assert.ok(picture.body.equals(snapshot));

  // A player's ranges, against the file on disk.
  const n = clip.length;
  for (const [range, from, to] of [["bytes=100-199", 100, 199], [`bytes=${n - 10}-`, n - 10, n - 1],
                                   ["bytes=-50", n - 50, n - 1], [`bytes=${n - 5}-${n + 500}`, n - 5, n - 1]]) {
    const part = await get(run.base, clipPath, { ...bearer, Range: range });
    assert.equal(part.status, 206, range);
    assert.equal(part.headers["content-range"], `bytes ${from}-${to}/${n}`, range);
    assert.ok(part.body.equals(clip.subarray(from, to + 1)), range);
  }
  assert.equal((await get(run.base, clipPath, { ...bearer, Range: `bytes=${n}-` })).status, 416);

  // No name from the client reaches the file system.
  const outside = ["/api/events/1/../../../../etc/passwd", "/api/events/%2e%2e%2f%2e%2e%2fetc%2fpasswd/clip",
                   "/api/events/1/clip/../../../etc/passwd", "/api/events/..%2F..%2Fetc%2Fpasswd",
                   "/api/events/-1/clip", "/api/events/99/clip", "/api/events/1/clip%00.mp4",
                   `/api/events/${first.start.seq}/${first.start.clip}`];
  for (const path of outside) {
    const res = await get(run.base, path, bearer);
    assert.ok(res.status === 404 || res.status === 400, path + " " + res.status);
    assert.ok(!res.body.includes("root:"), path);
  }
});

test("at a phone's width the page scrolls only down, in either colour scheme", async () => {
  for (const [scheme, dark] of [["light", false], ["dark", true]]) {
    const page = await open(runs.h264, { width: 390, height: 844, isMobile: true, hasTouch: true },
                            (p) => p.emulateMediaFeatures([{ name: "prefers-color-scheme", value: scheme }]));
    try {
      await until("the events", async () => (await cardsShown(page)).length === 2);
      await until("the thumbnails", () => page.$$eval(".thumb img", (is) => is.every((i) => i.complete)));
      const sizes = await page.evaluate(() => ({
        scroll: document.documentElement.scrollWidth,
        width: window.innerWidth,
        header: Math.max(...[...document.querySelectorAll("header > *")].map((e) => e.getBoundingClientRect().right)),
        background: getComputedStyle(document.body).backgroundColor,
      }));
      assert.equal(sizes.width, 390, JSON.stringify(sizes));
      assert.ok(sizes.scroll <= 390, JSON.stringify(sizes));
      assert.ok(sizes.header <= 390, JSON.stringify(sizes));
      const [r, g, b] = sizes.background.match(/\d+/g).map(Number);
      assert.equal((r + g + b) / 3 < 80, dark, scheme + " " + sizes.background);
      assert.deepEqual(page.problems, []);
    } finally {
      await page.close();
    }
  }
});

test("without the plot's script the page says so and the timeline still works", async () => {
  const page = await open(runs.h264, null, async (p) => {
    await p.setRequestInterception(true);
    p.on("request", (req) => (new URL(req.url()).pathname === "/chart.js"
      ? req.respond({ status: 404, contentType: "application/json", body: '{"error":"missing"}' })
      : req.continue()));
  });
  try {
    await until("the events", async () => (await cardsShown(page)).length === 2);
    await until("the note", () => page.$eval("#plot-note", (n) => /libjs-chart\.js/.test(n.textContent)));
    assert.equal(await page.$eval("#plots", (p) => p.hidden), true);
    assert.equal(statSync(runs.h264.events[0].clip).isFile(), true);
    assert.equal(await page.$$eval(".event .play:not([disabled])", (b) => b.length), 2);
  } finally {
    await page.close();
  }
});
