// The console with 5,000 mirrors: the filter, the table that holds only the
// rows in view, and the script time of one refresh in a DevTools trace. The
// page comes from the real service; the mirror and event lists are answered
// from fixtures, so every refresh can be made to change what it must.
// Env: FERNCOT_BINARY (the built service).
import { test } from "node:test";
import assert from "node:assert/strict";
import { browserAndService, jsonReply, pageWithToken, sleep, traceScript, waitFor } from "./harness.mjs";

const TOKEN = "scale-test-token";
const COUNT = 5000;
const STEP = { timeout: 60000 };
// What one refresh may cost in main-thread script time. Measured on a
// shared 15-core machine under load it is a fraction of this (the report in
// the test output has the figures); the median of a few refreshes is
// compared, so one refresh that a busy machine stretches does not decide.
const BUDGET_MS = 100;

// Mirror i: "proj-i" from team-(i mod 40); every 50th disabled, every other
// 20th failing. round moves every mirror's times and errors, so that each
// refresh changes every row; changed lists mirrors that look different from
// round 0 when round is left at 0.
function mirrorList(round = 0, changed = new Set()) {
  const minute = String(round % 60).padStart(2, "0");
  const mirrors = [];
  for (let i = 1; i <= COUNT; i++) {
    const failing = i % 20 === 0 || changed.has(i);
    const m = {
      id: i,
      source_url: `https://github.com/team-${i % 40}/proj-${i}.git`,
      host: "github.com",
      owner: `team-${i % 40}`,
      repo: `proj-${i}`,
      name: `proj-${i}`,
      interval_seconds: 1800,
      releases_backup: i % 3 === 0,
      enabled: i % 50 !== 0,
      local_path: `/var/lib/ferncot/mirrors/proj-${i}.git`,
      last_fetch_at: `2026-01-31T08:${minute}:02Z`,
      last_ref_count: 40 + (i % 200),
      next_run_at: "2026-01-31T09:00:02Z",
      created_at: "2026-01-01T00:00:00Z",
    };
    if (failing) m.last_error = `git: fetch https://github.com/team-${i % 40}/proj-${i}.git (round ${round}): exit status 128`;
    else m.last_ok_at = `2026-01-31T08:${minute}:02Z`;
    mirrors.push(m);
  }
  return { mirrors };
}

const eventList = {
  events: Array.from({ length: 50 }, (_, k) => ({
    id: 50 - k, ts: "2026-01-31T08:15:02Z", level: k % 7 ? "info" : "error", kind: k % 7 ? "recovered" : "fetch_failed",
    mirror_id: k + 1, message: `event ${k}`,
  })),
};

const env = browserAndService("scale", TOKEN, 150000);

// A page with the stored token whose API answers come from fixtures:
// lists.mirrors() is called for every mirror listing. hold() keeps the next
// listing back until the returned function is called.
async function openConsole({ width = 1280, hash = "" } = {}) {
  const page = await pageWithToken(env.browser, TOKEN, { width });
  await page.clock.install();
  const lists = { mirrors: () => mirrorList(), gate: null };
  const at = (p) => (url) => url.pathname === p;
  await page.route(at("/api/v1/mirrors"), async (route) => {
    const body = jsonReply(lists.mirrors());
    const gate = lists.gate;
    lists.gate = null;
    if (gate) await gate;
    await route.fulfill(body);
  });
  await page.route(at("/api/v1/events"), (route) => route.fulfill(jsonReply(eventList)));
  lists.hold = () => {
    let release;
    lists.gate = new Promise((r) => (release = r));
    return release;
  };
  await refreshOf(page, () => page.goto(env.svc.base + hash));
  return { ctx: page.context(), page, lists };
}

// Runs action and waits until the refresh it starts has shown both lists,
// and a little longer for what the page does after it (rows measured once
// laid out, their spacers corrected).
async function refreshOf(page, action) {
  const events = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/v1/events");
  await action();
  await events;
  await page.waitForFunction(() => !document.querySelector("#events li.empty"));
  await sleep(300);
}

const names = (page) => page.locator("#mirrors tr .name").allInnerTexts();
const stateButtons = (page) => page.locator(".states button").allInnerTexts();
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (r) => `${r.scriptMs.toFixed(1)} ms script (${r.cpuMs.toFixed(1)} ms on the thread), ${r.renderMs.toFixed(1)} ms style/layout/paint`;

test("a refresh of 5,000 mirrors stays within the script budget", STEP, async (t) => {
  const { ctx, page, lists } = await openConsole();
  try {
    // The first load: the listing is held until the trace runs.
    const firsts = [];
    for (let k = 0; k < 3; k++) {
      const release = lists.hold();
      const listed = page.waitForRequest((r) => new URL(r.url()).pathname === "/api/v1/mirrors");
      await page.reload({ waitUntil: "commit" });
      await listed;
      await page.waitForLoadState("load");
      firsts.push(await traceScript(page, () => refreshOf(page, release)));
      assert.equal(await page.locator("#mirrors tr .name").first().innerText(), "proj-1");
    }
    // The 30-second refresh, with every mirror changed each time.
    const refreshes = [];
    for (let round = 1; round <= 5; round++) {
      lists.mirrors = () => mirrorList(round);
      await page.evaluate(() => document.querySelectorAll("#mirrors tr").forEach((tr) => (tr.__before = true)));
      refreshes.push(await traceScript(page, () => refreshOf(page, () => page.clock.fastForward(30000))));
      const kept = await page.locator("#mirrors tr:not(.pad)").evaluateAll((trs) => trs.filter((tr) => tr.__before).length);
      assert.equal(kept, 0, "every row shows the new list");
    }
    for (const r of firsts) t.diagnostic(`first load: ${fmt(r)}`);
    for (const r of refreshes) t.diagnostic(`refresh: ${fmt(r)}`);
    const first = median(firsts.map((r) => r.scriptMs));
    const refresh = median(refreshes.map((r) => r.scriptMs));
    t.diagnostic(`medians: first load ${first.toFixed(1)} ms, refresh ${refresh.toFixed(1)} ms; budget ${BUDGET_MS} ms`);
    assert.ok(first <= BUDGET_MS, `first load took ${first.toFixed(1)} ms of script`);
    assert.ok(refresh <= BUDGET_MS, `a refresh took ${refresh.toFixed(1)} ms of script`);
  } finally {
    await ctx.close();
  }
});

// Wide and narrow (where each mirror is a block, not a table row), the
// table holds a few dozen rows and reaches every mirror by scrolling.
for (const width of [1280, 400]) {
  test(`only rows in view are in the page, and scrolling reaches every mirror (${width} px)`, STEP, async () => {
    const { ctx, page } = await openConsole({ width });
    try {
      const rows = () => page.locator("#mirrors tr:not(.pad)").count();
      assert.ok((await rows()) < 80, `${await rows()} rows in the page`);
      const wrap = page.locator("#table-wrap");
      const inView = async (name) => {
        const row = page.locator("#mirrors tr", { has: page.locator(".name", { hasText: new RegExp(`^${name}$`) }) });
        // The row may leave the page between the two looks.
        const [r, w] = [await row.boundingBox({ timeout: 1000 }).catch(() => null), await wrap.boundingBox()];
        return r !== null && r.y >= w.y - 1 && r.y + r.height <= w.y + w.height + 1;
      };
      assert.ok(await inView("proj-1"));

      const scrollTo = (f) => wrap.evaluate((el, f) => { el.scrollTop = (el.scrollHeight - el.clientHeight) * f; }, f);
      await scrollTo(1);
      // Heights learnt on the way move the end; scrolling again settles it.
      await waitFor("the last mirror in view", async () => (await inView(`proj-${COUNT}`)) || (await scrollTo(1), false), 5000);
      assert.ok((await rows()) < 80);

      await scrollTo(0.5);
      await waitFor("rows in the middle", async () => {
        const shown = (await names(page)).map((n) => Number(n.slice("proj-".length)));
        const mid = shown[Math.floor(shown.length / 2)];
        if (!(mid > COUNT * 0.4 && mid < COUNT * 0.6)) return false;
        // Consecutive, in the order of the reply.
        return shown.every((n, k) => k === 0 || n === shown[k - 1] + 1);
      }, 5000);
      assert.ok((await rows()) < 80);
    } finally {
      await ctx.close();
    }
  });
}

test("a refresh rebuilds only the rows whose mirror changed", STEP, async () => {
  const { ctx, page, lists } = await openConsole();
  try {
    await page.evaluate(() => document.querySelectorAll("#mirrors tr").forEach((tr) => (tr.__before = true)));
    lists.mirrors = () => mirrorList(0, new Set([3]));
    await refreshOf(page, () => page.clock.fastForward(30000));
    const rows = await page.locator("#mirrors tr:not(.pad)").evaluateAll((trs) =>
      trs.map((tr) => [tr.querySelector(".name").textContent, tr.__before === true, tr.querySelector(".badge").textContent]));
    assert.ok(rows.length > 5);
    for (const [name, kept, badge] of rows) {
      if (name === "proj-3") assert.deepEqual([kept, badge], [false, "失败"], "the changed mirror's row is rebuilt");
      else assert.equal(kept, true, `${name} was rebuilt without a change`);
    }
  } finally {
    await ctx.close();
  }
});

test("the filter narrows by text and state, keeps through refreshes and reloads", STEP, async () => {
  const { ctx, page } = await openConsole();
  try {
    assert.deepEqual(await stateButtons(page), ["全部 5000", "正常 4700", "失败 200", "停用 100"]);
    assert.equal(await page.getAttribute("#q", "placeholder"), "名称或源地址");

    // text, state -> the state counts among the text's matches, and a
    // predicate every row shown must meet.
    const cases = [
      ["proj-4999", "", [1, 1, 0, 0], (n) => n === 4999],
      ["PROJ-49", "", [111, 105, 4, 2], (n) => String(n).startsWith("49")],
      ["PROJ-49", "failing", [111, 105, 4, 2], (n) => [4920, 4940, 4960, 4980].includes(n)],
      ["team-10/", "disabled", [125, 100, 0, 25], (n) => n % 40 === 10 && n % 50 === 0],
      ["team-7/  proj-47", "", [3, 3, 0, 0], (n) => [47, 4727, 4767].includes(n)],
      ["", "disabled", [5000, 4700, 200, 100], (n) => n % 50 === 0],
    ];
    for (const [q, state, counts, fits] of cases) {
      await page.fill("#q", q);
      await page.locator(`.states button[data-state="${state}"]`).click();
      const label = `filter ${JSON.stringify(q)} ${state || "all"}`;
      const got = (await stateButtons(page)).map((s) => Number(s.split(" ")[1]));
      assert.deepEqual(got, counts, label);
      const shown = (await names(page)).map((n) => Number(n.slice("proj-".length)));
      assert.ok(shown.length > 0 && shown.every(fits), `${label}: ${shown}`);
      const pressed = await page.locator('.states button[aria-pressed="true"]').getAttribute("data-state");
      assert.equal(pressed, state, label);
    }

    await page.fill("#q", "PROJ-49");
    await page.locator('.states button[data-state="failing"]').click();
    assert.equal(new URL(page.url()).hash, "#q=PROJ-49&state=failing");
    const failing = ["proj-4920", "proj-4940", "proj-4960", "proj-4980"];
    assert.deepEqual(await names(page), failing);
    await refreshOf(page, () => page.clock.fastForward(30000));
    assert.deepEqual(await names(page), failing, "after a refresh");
    await refreshOf(page, () => page.reload());
    assert.deepEqual(await names(page), failing, "after a reload");
    assert.equal(await page.inputValue("#q"), "PROJ-49");
    assert.equal(await page.getAttribute('.states button[data-state="failing"]', "aria-pressed"), "true");

    // An address with another filter, typed or from history, applies it.
    await page.evaluate(() => { location.hash = "#q=proj-3333%20team-13%2F&state=ok"; });
    await waitFor("the filter from the address", async () => (await page.inputValue("#q")) === "proj-3333 team-13/");
    assert.deepEqual(await names(page), ["proj-3333"]);
    assert.equal(await page.getAttribute('.states button[data-state="ok"]', "aria-pressed"), "true");

    await page.locator('.states button[data-state=""]').click();
    await page.fill("#q", "no such mirror");
    assert.equal(await page.locator("#mirrors").innerText(), "没有匹配的镜像");
    assert.deepEqual(await stateButtons(page), ["全部 0", "正常 0", "失败 0", "停用 0"]);
    await page.fill("#q", "");
    assert.equal(new URL(page.url()).hash, "", "an empty filter leaves the address bare");
    assert.equal((await names(page))[0], "proj-1");
  } finally {
    await ctx.close();
  }
});
