// What the browser tests share: waiting for a condition, and a video played
// in a page until it can play through and its time moves on.
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(what, check, timeout = 20000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(100);
  }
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
