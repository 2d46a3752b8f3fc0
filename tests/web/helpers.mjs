// What the browser tests share: waiting, chromium, ending the command, and
// a video played in a page.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { join } from "node:path";
import puppeteer from "puppeteer-core";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Asks `check` every 100 ms until it gives something true, at most `timeout` ms.
export async function until(what, check, timeout = 20000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(100);
  }
}

// Debian's chromium, headless, with a profile in `work`.
export function launchChromium(work, extra = {}) {
  const chromium = process.env.VEDRANO_CHROMIUM || "/usr/bin/chromium";
  const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--window-size=1280,900"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  return puppeteer.launch({ executablePath: chromium, headless: true, args,
                            userDataDir: join(work, "profile"), ...extra });
}

// SIGINT, and the command must end cleanly within 10 s (else it is killed).
export async function endCommand(child, stderr) {
  if (!child || child.exitCode !== null) return;
  const ended = new Promise((r) => child.on("exit", (code) => r(code)));
  child.kill("SIGINT");
  const code = await Promise.race([ended, sleep(10000).then(() => "still running")]);
  if (code !== 0) child.kill("SIGKILL");
  assert.equal(code, 0, "the command ends cleanly on SIGINT\n" + stderr());
}

// The command serving its dashboard on 127.0.0.1: the child, the page's
// address once it says it, and what it wrote to standard error so far.
export async function serveCommand(command, args) {
  const child = spawn(command, args, { stdio: ["ignore", "ignore", "pipe"] });
  let text = "";
  child.stderr.on("data", (d) => { text += d; });
  const stderr = () => text;
  const base = await until("the dashboard's address", () => {
    const m = /the dashboard is at (http:\/\/127\.0\.0\.1:\d+\/)/.exec(text);
    return m && m[1];
  });
  return { child, base, stderr };
}

// Plays the page's `selector` video: its readyState once it is 4 (or its
// error), and whether its currentTime passed half a second.
export function videoPlays(page, selector) {
  return page.evaluate(async (selector) => {
    const v = document.querySelector(selector);
    if (!v) return { missing: selector };
    const wait = (check, ms) => new Promise((resolve) => {
      const end = Date.now() + ms;
      const tick = () => (check() || Date.now() > end ? resolve(check()) : setTimeout(tick, 50));
      tick();
    });
    await wait(() => v.readyState === 4 || v.error, 15000);
    const ready = v.readyState;
    const error = v.error && (v.error.code + " " + v.error.message);
    await v.play().catch(() => {});
    const advanced = await wait(() => v.currentTime > 0.5, 15000);
    return { ready, error, advanced, time: v.currentTime, duration: v.duration, src: v.src };
  }, selector);
}
