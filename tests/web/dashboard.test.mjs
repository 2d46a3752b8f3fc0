// The dashboard page in a real headless browser: Debian's chromium driven by
// puppeteer-core, against the vedrano command serving the sample clip.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { endCommand, launchChromium, serveCommand, sleep, until } from "./helpers.mjs";

const command = process.env.VEDRANO_COMMAND;
const clip = process.env.VEDRANO_CLIP || "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
const shot = process.env.VEDRANO_DASHBOARD_SHOT; // where to keep a screenshot, if anywhere

const work = mkdtempSync(join(tmpdir(), "vedrano-browser-"));
const configPath = join(work, "vedrano.toml");
const configText = `# The hall camera
[detection]
# tuned on the first night
delta = 30
threshold = 0.05 # a twentieth of a cell

[outputs]
# heatmap = "hall.png"
`;

let vedrano, browser, page, base;
let stderr = () => "";

async function state() {
  const res = await fetch(base + "api/state");
  assert.equal(res.status, 200);
  return res.json();
}

before(async () => {
  assert.ok(command, "VEDRANO_COMMAND names the command");
  writeFileSync(configPath, configText);
  ({ child: vedrano, base, stderr } = await serveCommand(
    command, ["--serve", "127.0.0.1:0", "--config", configPath, "--loop", "--no-realtime", "--fps",
              "15", clip]));
  browser = await launchChromium(work, { defaultViewport: { width: 1280, height: 900 } });
  page = await browser.newPage();
  await page.goto(base, { waitUntil: "domcontentloaded" });
});

after(async () => {
  if (browser) await browser.close();
  await endCommand(vedrano, stderr);
  rmSync(work, { recursive: true, force: true });
});

const frameShown = () => page.$eval("#frame", (e) => Number(e.textContent) || -1);
const cellsShown = () => page.$$eval("#cells div", (ds) =>
  ds.map((d) => (d.classList.contains("on") ? "#" : ".") + (d.dataset.level || "")).join(""));

test("the picture moves and the cells follow the frames", async () => {
  await until("the 8x6 cells", async () => (await page.$$("#cells div")).length === 48);
  const first = await until("a frame", async () => { const f = await frameShown(); return f >= 0 && f + 1; }) - 1;
  await until("the picture", () => page.$eval("#pic", (i) => i.complete && i.naturalWidth > 0));
  const dims = await page.$eval("#pic", (i) => [i.naturalWidth, i.naturalHeight]);
  assert.deepEqual(dims, [768, 576]);
  const pic = await page.$("#pic");
  const a = await pic.screenshot();
  const cellsBefore = await cellsShown();
  await until("a later frame", async () => (await frameShown()) > first + 10);
  await until("the picture to change", async () => !a.equals(await pic.screenshot()));
  await until("the cells to change", async () => (await cellsShown()) !== cellsBefore);
});

test("moving the delta slider changes the settings of the next frames", async () => {
  const slider = await page.$("#delta");
  const box = await slider.boundingBox();
  const before = await frameShown();
  await page.mouse.click(box.x + box.width * 0.6, box.y + box.height / 2);
  const value = Number(await page.$eval("#delta", (e) => e.value));
  assert.notEqual(value, 30);
  await until("the server to take the new delta", async () =>
    (await state()).settings.delta === value);
  // The page is told from which frame on the new value holds, and frames go on.
  const since = await until("the page to show the frame the change holds from", async () => {
    const t = Number(await page.$eval("#settings-frame", (e) => e.textContent));
    return t > before && t;
  });
  const st = await state();
  assert.equal(st.settings_frame, since);
  assert.equal(st.settings.delta, value);
  await until("frames after the change", async () => (await frameShown()) > since);
  assert.equal(await page.$eval("#delta-out", (e) => e.textContent), String(value));
});

test("clicking a cell masks it", async () => {
  const cell = await page.$('#cells div[data-col="2"][data-row="1"]');
  await cell.click();
  await until("the cell to be drawn masked", () =>
    page.$eval('#cells div[data-col="2"][data-row="1"]', (d) => d.classList.contains("masked")));
  const st = await state();
  assert.deepEqual(st.settings.masked, [[2, 1]]);
});

test("save rewrites the config file and keeps its comments", async () => {
  const delta = (await state()).settings.delta;
  await page.click("#save");
  await until("the page to say it saved", () =>
    page.$eval("#message", (e) => e.textContent.startsWith("saved to")));
  const text = readFileSync(configPath, "utf8");
  for (const kept of ["# The hall camera", "# tuned on the first night", "# a twentieth of a cell",
                      '# heatmap = "hall.png"'])
    assert.ok(text.includes(kept), kept + " kept in\n" + text);
  assert.match(text, new RegExp(`^delta = ${delta}$`, "m"));
  assert.match(text, /^masked = \{ grid = "8x6", cells = \[\[2, 1\]\] \}$/m);
  if (shot) {
    await sleep(1500);
    await page.screenshot({ path: shot });
  }
});

test("typing into a field across refreshes keeps what was typed", async () => {
  const field = await page.$("#grid");
  await field.click({ clickCount: 3 });
  await page.keyboard.press("Backspace");
  // Slower than the page's refresh, so several come while the field is typed in.
  for (const key of "12x9") {
    await page.keyboard.type(key);
    await sleep(900);
  }
  assert.equal(await page.$eval("#grid", (e) => e.value), "12x9");
  await page.keyboard.press("Enter");
  await until("the server to take the grid", async () => (await state()).settings.grid === "12x9");
  await sleep(2500);
  assert.equal(await page.$eval("#grid", (e) => e.value), "12x9");
  // Back to the grid the other tests and the saved file expect.
  await page.click("#grid", { clickCount: 3 });
  await page.keyboard.type("8x6");
  await page.keyboard.press("Enter");
  await until("the grid back", async () => (await state()).settings.grid === "8x6");
});

test("ten steps of a slider move its value by ten", async () => {
  const start = (await state()).settings.delta;
  await page.focus("#delta");
  for (let k = 0; k < 10; ++k) await page.keyboard.press("ArrowRight");
  await until("the server to take the tenth step", async () =>
    (await state()).settings.delta === start + 10);
  await sleep(2500); // refreshes and late answers must not move it back
  assert.equal((await state()).settings.delta, start + 10);
  assert.equal(Number(await page.$eval("#delta", (e) => e.value)), start + 10);
});

test("each field shows its help from the settings table", async () => {
  const schema = await (await fetch(base + "api/schema")).json();
  const shown = await page.$$eval("input[id], select[id]", (els) =>
    Object.fromEntries(els.map((e) => [e.id, [e.title, e.closest("label")?.title]])));
  for (const row of schema.settings) {
    if (!(row.key in shown)) continue;
    assert.ok(row.help.length > 0, row.key);
    assert.deepEqual(shown[row.key], [row.help, row.help], row.key);
  }
  // Every live setting with a field of its own has its help there.
  for (const key of ["grid", "delta", "threshold", "channel", "learn", "hold", "light_change", "shake"])
    assert.ok(key in shown && shown[key][0], key + " has a help text");
});
