// Event clips through the vedrano command: every frame an event covers is in
// its clip (ffprobe counts them), the clip plays in Debian's chromium, and a
// clip being written when SIGTERM arrives is whole or absent.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, readdirSync, readFileSync, statSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, basename } from "node:path";
import puppeteer from "puppeteer-core";
import { sleep, videoPlays } from "./helpers.mjs";

const command = process.env.VEDRANO_COMMAND;
const sample = process.env.VEDRANO_CLIP || "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
const chromium = process.env.VEDRANO_CHROMIUM || "/usr/bin/chromium";
const work = mkdtempSync(join(tmpdir(), "vedrano-clips-"));

// 3 s of the empty first frame, 4 s of people walking, 6 s empty again, at
// 10 frames a second, as MJPEG: the event starts and ends inside the file.
const scene = join(work, "scene.avi");

function run(args, timeout = 60000) {
  return new Promise((resolve) => {
    const child = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"] });
    let out = "", err = "";
    child.stdout.on("data", (d) => { out += d; });
    child.stderr.on("data", (d) => { err += d; });
    const timer = setTimeout(() => child.kill("SIGKILL"), timeout);
    child.on("exit", (code) => { clearTimeout(timer); resolve({ code, out, err }); });
  });
}

function lines(text) {
  return text.split("\n").filter((l) => l.startsWith("{")).map((l) => JSON.parse(l));
}

function probe(path) {
  const text = execFileSync("ffprobe", ["-v", "error", "-count_frames", "-select_streams", "v:0",
                                        "-show_entries", "stream=codec_name,pix_fmt,width,nb_read_frames",
                                        "-of", "json", path]).toString();
  return JSON.parse(text).streams[0];
}

let server, base, clipFile;

before(async () => {
  assert.ok(command, "VEDRANO_COMMAND names the command");
  execFileSync("ffmpeg", ["-v", "error", "-y", "-i", sample, "-filter_complex",
    "[0]split=3[a][b][c];" +
    "[a]trim=start_frame=0:end_frame=1,loop=loop=29:size=1,setpts=N/10/TB[s1];" +
    "[b]trim=start_frame=1:end_frame=41,setpts=N/10/TB[m];" +
    "[c]trim=start_frame=0:end_frame=1,loop=loop=59:size=1,setpts=N/10/TB[s2];" +
    "[s1][m][s2]concat=n=3:v=1:a=0,setpts=N/10/TB[o]",
    "-map", "[o]", "-r", "10", "-c:v", "mjpeg", "-q:v", "3", scene]);
  // The clips folder over loopback, with byte ranges as a browser asks for them.
  server = createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, "http://x").pathname.slice(1));
    if (name === "") {
      res.writeHead(200, { "Content-Type": "text/html" });
      res.end(`<!doctype html><video muted playsinline src="clip.mp4"></video>`);
      return;
    }
    if (name !== "clip.mp4" || !clipFile) { res.writeHead(404); res.end(); return; }
    const body = readFileSync(clipFile);
    const range = /bytes=(\d+)-(\d*)/.exec(req.headers.range || "");
    if (range) {
      const from = Number(range[1]);
      const to = range[2] ? Math.min(Number(range[2]), body.length - 1) : body.length - 1;
      res.writeHead(206, { "Content-Type": "video/mp4", "Accept-Ranges": "bytes",
                           "Content-Range": `bytes ${from}-${to}/${body.length}`,
                           "Content-Length": to - from + 1 });
      res.end(body.subarray(from, to + 1));
    } else {
      res.writeHead(200, { "Content-Type": "video/mp4", "Accept-Ranges": "bytes",
                           "Content-Length": body.length });
      res.end(body);
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  base = `http://127.0.0.1:${server.address().port}/`;
});

after(() => {
  if (server) server.close();
  rmSync(work, { recursive: true, force: true });
});

test("a file run's clip holds every frame from the pre-roll to the post-roll", async () => {
  const dir = join(work, "clips");
  // Pre- and post-roll off the frame grid, so that no frame sits on an edge.
  const r = await run(["--json", "--no-realtime", "--min-cells", "3", "--clip-dir", dir,
                       "--pre", "1.05", "--post", "1.05", scene]);
  assert.equal(r.code, 0, r.err);
  const all = lines(r.out);
  const frames = all.filter((l) => l.type === "frame");
  const events = all.filter((l) => l.type === "event" && l.kind.startsWith("motion_"));
  assert.deepEqual(events.map((e) => e.kind), ["motion_start", "motion_end"], r.out);
  const [start, end] = events;
  assert.equal(start.clip, end.clip);
  assert.ok(start.clip.endsWith(".mp4"));
  // The README's clip: from --pre seconds before the start to --post after the end.
  const covered = frames.filter((f) => f.time >= start.time - 1.05 && f.time <= end.time + 1.05);
  assert.ok(end.time + 1.05 < frames.at(-1).time, "the post-roll ends inside the file");
  const s = probe(start.clip);
  assert.equal(s.codec_name, "h264");
  assert.equal(s.pix_fmt, "yuv420p");
  assert.equal(Number(s.nb_read_frames), covered.length);
  assert.doesNotMatch(r.err, /left out of clips/);
  // Only the clip: no temporary left behind.
  assert.deepEqual(readdirSync(dir), [basename(start.clip)]);
  clipFile = start.clip;
});

test("the clip plays in chromium", async () => {
  assert.ok(clipFile, "the file run made a clip");
  const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--autoplay-policy=no-user-gesture-required"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({ executablePath: chromium, headless: true, args,
                                           userDataDir: join(work, "profile") });
  try {
    const page = await browser.newPage();
    await page.goto(base, { waitUntil: "domcontentloaded" });
    const played = await videoPlays(page, "video");
    assert.equal(played.error, null, JSON.stringify(played));
    assert.equal(played.ready, 4, JSON.stringify(played));
    assert.ok(played.advanced, JSON.stringify(played));
    assert.ok(played.duration > 5, JSON.stringify(played));
  } finally {
    await browser.close();
  }
});

test("a clip being written when SIGTERM arrives is whole or absent", async () => {
  const dir = join(work, "cut");
  // The sample plays at its own rate, so the clip is still open when the signal comes.
  const child = spawn(command, ["--json", "--realtime", "--clip-dir", dir, "--pre", "1",
                                "--post", "1", sample], { stdio: ["ignore", "pipe", "pipe"] });
  let out = "", err = "";
  child.stdout.on("data", (d) => { out += d; });
  child.stderr.on("data", (d) => { err += d; });
  const ended = new Promise((r) => child.on("exit", (code) => r(code)));
  const end = Date.now() + 20000;
  while (!/"motion_start"/.test(out) && Date.now() < end) await sleep(50);
  const started = lines(out).find((l) => l.type === "event" && l.kind === "motion_start");
  assert.ok(started, "an event started\n" + err);
  await sleep(1500);
  const signalled = Date.now();
  child.kill("SIGTERM");
  const code = await Promise.race([ended, sleep(5000).then(() => "still running")]);
  if (code !== 0) child.kill("SIGKILL");
  assert.equal(code, 0, err);
  assert.ok(Date.now() - signalled < 2000, "ended soon after the signal");
  const names = readdirSync(dir);
  // Nothing half written under a final name or left hidden.
  for (const n of names) assert.ok(!n.startsWith("."), "a temporary was left: " + n);
  if (names.includes(basename(started.clip))) {
    assert.ok(statSync(started.clip).size > 0);
    const s = probe(started.clip);
    assert.equal(s.codec_name, "h264");
    assert.ok(Number(s.nb_read_frames) >= 10, JSON.stringify(s));
  }
});
