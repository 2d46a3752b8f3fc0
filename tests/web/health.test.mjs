// The page of a camera whose source goes down and comes back: an MJPEG
// stream from ffmpeg on loopback, killed and started again, and the banner
// in Debian's chromium.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { endCommand, launchChromium, serveCommand, until } from "./helpers.mjs";

const command = process.env.VEDRANO_COMMAND;
const work = mkdtempSync(join(tmpdir(), "vedrano-health-"));
let vedrano, stream, browser, page, base, streamUrl;
let stderr = () => "";

const freePort = () => new Promise((resolve) => {
  const s = createServer();
  s.listen(0, "127.0.0.1", () => { const { port } = s.address(); s.close(() => resolve(port)); });
});

function startStream() {
  stream = spawn("ffmpeg", ["-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                            "testsrc=size=160x120:rate=25", "-t", "120", "-f", "mpjpeg", "-q:v", "5",
                            "-listen", "1", streamUrl], { stdio: "ignore" });
}

// ffmpeg's "-listen 1" serves one client only, so no probe may connect:
// its socket is looked for among the kernel's listening ones instead.
function listening(url) {
  const port = Number(new URL(url).port).toString(16).toUpperCase().padStart(4, "0");
  const table = readFileSync("/proc/net/tcp", "utf8");
  return table.split("\n").some((line) => {
    const f = line.trim().split(/\s+/);
    return f[1] && f[1].endsWith(":" + port) && f[3] === "0A";
  });
}

function stopStream() {
  const ended = new Promise((r) => stream.on("exit", r));
  stream.kill("SIGKILL");
  return ended;
}

const banner = () => page.$eval("#banner", (b) => (b.hidden ? "" : b.textContent));

before(async () => {
  assert.ok(command, "VEDRANO_COMMAND names the command");
  streamUrl = `http://127.0.0.1:${await freePort()}/`;
  startStream();
  await until("the stream to listen", () => listening(streamUrl));
  ({ child: vedrano, base, stderr } = await serveCommand(
    command, ["--serve", "127.0.0.1:0", "--timeout", "2", "--reconnect-for", "60", "--learn", "0",
              streamUrl]));
  browser = await launchChromium(work);
  page = await browser.newPage();
  await page.goto(base, { waitUntil: "domcontentloaded" });
});

after(async () => {
  if (browser) await browser.close();
  if (stream && stream.exitCode === null) await stopStream();
  await endCommand(vedrano, stderr);
  rmSync(work, { recursive: true, force: true });
});

test("the page says when the camera is down, and stops saying it when it is back", async () => {
  // A fixed reference: testsrc's moving parts keep some cells active.
  await until("frames with motion", async () =>
    Number(await page.$eval("#active", (e) => e.textContent)) > 0);
  assert.equal(await banner(), "");
  await stopStream();
  const said = await until("the banner", banner, 15000);
  assert.match(said, /down/);
  assert.match(said, /source_lost/);
  assert.equal(await page.$eval("#active", (e) => e.textContent), "0", "no motion while down");
  startStream();
  await until("the banner to go", async () => (await banner()) === "", 20000);
  await until("frames again", async () =>
    Number(await page.$eval("#frame", (e) => e.textContent)) > 0);
});
