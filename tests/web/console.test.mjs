// The console page in headless chromium, against the real service.
// Env: FERNCOT_BINARY (the built service), ARTIFACT_DIR (where the
// screenshot goes).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { launchBrowser, makeBareRepo, sleep, startService, waitFor } from "./harness.mjs";

const TOKEN = "console-test-token";
const STEP = { timeout: 20000 };

let svc, browser, page, github;
let requests = []; // API requests the page sent, in order
const foreign = []; // anything asked of another origin

// Everything the page shows comes from the API; markup in any of it must
// arrive as text. The source path carries markup too, so the fetch error
// that quotes it does as well.
const XSS_NAME = `<img src=x onerror="window.__xss=1">`;

before(async () => {
  // A last guard: whatever hangs, the service must not outlive the test.
  setTimeout(() => {
    console.error("console test: overall time limit reached");
    process.exit(1);
  }, 120000).unref();
  browser = await launchBrowser();
  github = await startGitHub();
  svc = await startService(TOKEN, { FERNCOT_GITHUB_API: github.base, FERNCOT_HTTP_PROXY: github.base });
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  page = await ctx.newPage();
  page.setDefaultTimeout(8000);
  // Timers run at their real pace; the clock only lets a test skip ahead.
  await page.clock.install();
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.origin !== new URL(svc.base).origin && u.protocol !== "data:") foreign.push(r.url());
    if (!u.pathname.startsWith("/api/")) return;
    requests.push({ at: Date.now(), method: r.method(), path: u.pathname + u.search, headers: r.headers(), body: r.postData() });
  });
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  if (github) github.close();
  if (svc) {
    const exit = await svc.stop();
    const log = svc.log();
    fs.rmSync(svc.dir, { recursive: true, force: true });
    if (process.exitCode || exit !== "status 0") console.error(`service log:\n${log}`);
    assert.equal(exit, "status 0", "the service should stop cleanly on SIGTERM");
  }
});

// What the service asks GitHub when it imports an account: the organisation
// "acme" with three repositories, one of them a fork and one archived. The
// service reaches it, and git the imported mirrors, through this server as
// their proxy, which serves the API and refuses everything else, so that
// nothing leaves the machine.
async function startGitHub() {
  const asked = [];
  const repos = ["tool", "forked", "old"].map((name) => ({
    name,
    full_name: `acme/${name}`,
    clone_url: `https://github.com/acme/${name}.git`,
    fork: name === "forked",
    archived: name === "old",
    private: false,
  }));
  const server = http.createServer((req, res) => {
    const u = new URL(req.url, "http://x");
    asked.push(u.pathname + u.search);
    const reply = (status, v) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(v));
    };
    if (u.pathname === "/users/acme") return reply(200, { login: "acme", type: "Organization" });
    if (u.pathname === "/orgs/acme/repos") return reply(200, u.searchParams.get("page") === "1" ? repos : []);
    reply(404, { message: "Not Found" });
  });
  server.on("connect", (req, socket) => socket.end("HTTP/1.1 403 Forbidden\r\n\r\n"));
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { base: `http://127.0.0.1:${server.address().port}`, asked, close: () => server.close() };
}

const text = (sel) => page.locator(sel).innerText();
const exactly = (t) => new RegExp("^" + t.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$");
const rowOf = (name, p = page) => p.locator("#mirrors tr", { has: p.locator(".name", { hasText: exactly(name) }) });

async function toastShows(msg) {
  await page.waitForFunction(
    (m) => {
      const t = document.getElementById("toast");
      return t.textContent === m && t.classList.contains("show");
    },
    msg,
  );
}

async function mirrors() {
  const r = await svc.api("GET", "api/v1/mirrors");
  assert.equal(r.status, 200);
  return r.body.mirrors;
}

// Runs action and waits until the refresh it starts has rebuilt the table:
// the event list is asked for only once the mirror list is on the page.
async function nextRefresh(action, p = page) {
  const events = p.waitForRequest((r) => new URL(r.url()).pathname === "/api/v1/events");
  await action();
  await events;
}

// The refresh a sync starts comes 1.5 s after the click. The 30-second
// timer may add one of its own at any time, so only a refresh in the
// expected window counts. Both times are taken here, when the browser
// reports the requests, and a busy machine delays such reports by up to a
// few hundred milliseconds: the window starts at 1 s, still well clear of a
// refresh that would follow the click at once.
async function delayedRefresh(sync, reqs = () => requests) {
  const reload = await waitFor("the delayed refresh",
    () => reqs().find((r) => r.method === "GET" && r.path === "/api/v1/mirrors" && r.at - sync.at >= 1000), 5000);
  assert.ok(reload.at - sync.at < 3000, `refreshed ${reload.at - sync.at} ms after the sync`);
}

test("a first visit without a token reports it and keeps both regions loading", STEP, async () => {
  const events = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/v1/events");
  await page.goto(svc.base);
  assert.equal((await events).status(), 401);
  await toastShows("Token 无效");
  await sleep(200);
  assert.equal(await text("#mirrors"), "加载中…");
  assert.equal(await text("#events"), "加载中…");
  const gets = requests.filter((r) => r.method === "GET").map((r) => r.path);
  assert.deepEqual(gets.slice(0, 2), ["/api/v1/mirrors", "/api/v1/events?limit=50"]);
  assert.deepEqual(foreign, [], "the page is self-contained");
  for (const r of requests) {
    assert.equal(r.headers["authorization"], undefined, `${r.path} sent Authorization without a token`);
    assert.equal(r.headers["content-type"], "application/json");
  }
});

test("saving the token stores it trimmed and loads the empty lists", STEP, async () => {
  requests = [];
  await page.fill("#token", `  ${TOKEN}  `);
  await nextRefresh(() => page.click("#save"));
  await toastShows("Token 已保存");
  assert.equal(await text("#mirrors"), "暂无镜像，先在上方添加");
  await waitFor("the event list", async () => (await text("#events")) === "暂无事件");
  assert.equal(await page.evaluate(() => localStorage.getItem("ferncot_token")), TOKEN);
  assert.ok(requests.length >= 2);
  for (const r of requests) assert.equal(r.headers["authorization"], `Bearer ${TOKEN}`);
});

let source, mirrorID;

test("the add form creates a mirror and resets itself", STEP, async () => {
  source = "file://" + path.join(svc.dir, "sources", "owner", "repo.git");
  makeBareRepo(path.join(svc.dir, "sources", "owner", "repo.git"));
  requests = [];
  await page.fill("#source", `  ${source} `);
  await page.selectOption("#interval", "3600");
  await page.check("#releases");
  await nextRefresh(() => page.click("#add"));
  await toastShows("已添加");

  const post = requests.find((r) => r.method === "POST" && r.path === "/api/v1/mirrors");
  assert.deepEqual(JSON.parse(post.body), { source_url: source, interval_seconds: 3600, releases_backup: true });

  const [m] = await mirrors();
  assert.equal(m.name, "repo");
  assert.equal(m.source_url, source);
  assert.equal(m.interval_seconds, 3600);
  assert.equal(m.releases_backup, true);
  assert.equal(m.enabled, true);
  mirrorID = m.id;

  const row = rowOf("repo");
  assert.equal(await row.locator(".src").innerText(), source);
  assert.equal(await row.locator("td.c-int").innerText(), "60m");
  assert.deepEqual(await row.locator("button").allInnerTexts(), ["同步", "停用", "删除"]);
  assert.equal(await page.inputValue("#source"), "");
  assert.equal(await page.inputValue("#name"), "");
  assert.equal(await page.isChecked("#releases"), false);
  assert.equal(await page.inputValue("#interval"), "3600");
});

test("adding the same source again shows the service's refusal", STEP, async () => {
  await page.fill("#source", source);
  await page.fill("#name", "again");
  await page.click("#add");
  await toastShows(`添加失败：mirror already exists: ${source}`);
  assert.equal((await mirrors()).length, 1);
  // A failed add keeps what was typed.
  assert.equal(await page.inputValue("#name"), "again");
  await page.fill("#source", "");
  await page.fill("#name", "");
});

test("disable and enable act through the API", STEP, async () => {
  const row = rowOf("repo");
  await nextRefresh(() => row.getByRole("button", { name: "停用" }).click());
  assert.equal((await mirrors())[0].enabled, false);
  assert.equal(await row.locator(".badge").innerText(), "停用");

  await nextRefresh(() => row.getByRole("button", { name: "启用" }).click());
  assert.equal((await mirrors())[0].enabled, true);
  assert.equal(await row.locator(".badge").innerText(), "正常");
  assert.deepEqual(
    requests.filter((r) => r.method === "PATCH").map((r) => [r.path, JSON.parse(r.body)]),
    [[`/api/v1/mirrors/${mirrorID}`, { enabled: false }], [`/api/v1/mirrors/${mirrorID}`, { enabled: true }]],
  );
});

test("sync queues a run and refreshes 1.5 s later", STEP, async () => {
  requests = [];
  await rowOf("repo").getByRole("button", { name: "同步" }).click();
  await toastShows("已排队同步");
  const sync = await waitFor("the sync request", () => requests.find((r) => r.path.endsWith("/sync")));
  assert.equal(sync.path, `/api/v1/mirrors/${mirrorID}/sync`);
  await delayedRefresh(sync);

  // A local bare source and no Gitea: the run succeeds on its own.
  await waitFor("a successful run", async () => (await mirrors())[0].last_ok_at, 15000, 200);
  await nextRefresh(() => page.click("#save"));
  const row = rowOf("repo");
  assert.equal(await row.locator(".badge").innerText(), "正常");
  assert.notEqual(await row.locator("td.c-ok").innerText(), "—");
  assert.equal(await row.locator("td.c-ok .ok").count(), 1);
});

test("markup in names, sources, errors and events is shown as text", STEP, async () => {
  const bad = path.join(svc.dir, "missing", "<i>q</i>", "owner", "gone.git");
  const created = await svc.api("POST", "api/v1/mirrors", { source_url: bad, name: XSS_NAME });
  assert.equal(created.status, 201, JSON.stringify(created.body));
  const id = created.body.id;
  assert.equal((await svc.api("POST", `api/v1/mirrors/${id}/sync`)).status, 202);
  const failed = await waitFor("the failed run's event", async () => {
    const r = await svc.api("GET", "api/v1/events?limit=50");
    return r.body.events.find((e) => e.mirror_id === id && e.level === "error");
  }, 15000, 200);

  // A reload also shows that the saved token survives it.
  await page.reload();
  const row = rowOf(XSS_NAME);
  await row.waitFor();
  assert.equal(await row.locator(".name").innerText(), XSS_NAME);
  assert.equal(await row.locator(".src").innerText(), bad);
  assert.equal(await row.locator(".badge").innerText(), "失败");
  assert.ok((await row.locator(".err").innerText()).length > 0);

  const item = page.locator("#events li", { hasText: `${failed.kind} · #${id}` }).first();
  assert.equal(await item.locator(".ev-msg").innerText(), failed.message);
  assert.equal(await item.locator(".ev-msg.error").count(), 1);

  assert.equal(await page.locator("#mirrors img, #mirrors i, #events i").count(), 0);
  assert.equal(await page.evaluate(() => window.__xss), undefined);

  const dir = process.env.ARTIFACT_DIR || path.join(os.tmpdir(), "ferncot-artifacts");
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, "console.png"), fullPage: true });
});

test("the lists refresh every 30 seconds", STEP, async () => {
  for (const round of [1, 2]) {
    requests = [];
    await page.clock.fastForward(30000);
    await waitFor(`refresh ${round}`, () => requests.some((r) => r.path === "/api/v1/events?limit=50"));
    assert.equal(requests[0].path, "/api/v1/mirrors");
  }
});

test("the interval column is hidden below 820 px", STEP, async () => {
  const th = page.locator("th.c-int");
  await page.setViewportSize({ width: 819, height: 900 });
  assert.equal(await th.isVisible(), false);
  assert.equal(await rowOf("repo").locator("td.c-int").isVisible(), false);
  await page.setViewportSize({ width: 820, height: 900 });
  assert.equal(await th.isVisible(), true);
  await page.setViewportSize({ width: 1280, height: 900 });
});

test("delete asks first and removes only on confirmation", STEP, async () => {
  requests = [];
  const row = rowOf("repo");
  let asked;
  page.once("dialog", (d) => {
    asked = [d.type(), d.message()];
    d.dismiss();
  });
  await row.getByRole("button", { name: "删除" }).click();
  await sleep(300);
  assert.deepEqual(asked, ["confirm", "删除镜像记录？裸仓库数据不会被删除。"]);
  assert.equal(requests.filter((r) => r.method === "DELETE").length, 0);
  assert.ok((await mirrors()).some((m) => m.id === mirrorID));

  page.once("dialog", (d) => d.accept());
  await nextRefresh(() => row.getByRole("button", { name: "删除" }).click());
  assert.deepEqual(requests.filter((r) => r.method === "DELETE").map((r) => r.path), [`/api/v1/mirrors/${mirrorID}`]);
  assert.ok(!(await mirrors()).some((m) => m.id === mirrorID));
  assert.equal(await rowOf("repo").count(), 0);
});

test("an account address offers the import of all its repositories", STEP, async () => {
  const add = page.locator("#add");
  await page.fill("#source", "https://github.com/acme/tool");
  assert.equal(await add.innerText(), "添加");
  await page.fill("#source", " https://github.com/acme/ ");
  assert.equal(await add.innerText(), "导入");
  assert.equal(await page.isDisabled("#name"), true);
  await page.selectOption("#interval", "3600");
  await page.check("#releases");

  // Asked first; nothing happens on cancel.
  requests = [];
  let asked;
  page.once("dialog", (d) => {
    asked = [d.type(), d.message()];
    d.dismiss();
  });
  await add.click();
  await sleep(300);
  assert.deepEqual(asked, ["confirm", "导入该账户的所有仓库？"]);
  assert.equal(requests.filter((r) => r.method === "POST").length, 0);

  page.once("dialog", (d) => d.accept());
  await nextRefresh(() => add.click());
  await toastShows("已导入：新增 1 个，跳过 2 个");
  const post = requests.find((r) => r.method === "POST");
  assert.equal(post.path, "/api/v1/imports");
  assert.deepEqual(JSON.parse(post.body), { source_url: "https://github.com/acme/", interval_seconds: 3600, releases_backup: true });
  assert.deepEqual(github.asked, ["/users/acme", "/orgs/acme/repos?per_page=100&page=1&type=all"]);

  const m = (await mirrors()).find((x) => x.name === "tool");
  assert.equal(m.source_url, "https://github.com/acme/tool.git");
  assert.equal(m.interval_seconds, 3600);
  assert.equal(m.releases_backup, true);
  assert.equal(await rowOf("tool").locator("td.c-int").innerText(), "60m");
  // The form is ready for the next address, in its usual mode.
  assert.equal(await page.inputValue("#source"), "");
  assert.equal(await page.isChecked("#releases"), false);
  assert.equal(await add.innerText(), "添加");
  assert.equal(await page.isDisabled("#name"), false);

  // Again: everything is there or left out; an unknown account is refused.
  for (const [url, msg] of [
    ["https://github.com/acme", "已导入：新增 0 个，跳过 3 个"],
    ["https://github.com/nobody", "导入失败：account not found: nobody"],
  ]) {
    await page.fill("#source", url);
    page.once("dialog", (d) => d.accept());
    await add.click();
    await toastShows(msg);
  }
  assert.equal(await page.inputValue("#source"), "https://github.com/nobody");
  await page.fill("#source", "");
});

// Cases the real service cannot be brought to on demand (intervals below its
// 300 s floor, a disabled mirror that failed, unparsable dates, failing
// replies), answered from fixtures. The page itself still comes from the
// service.
test("rendering rules and failure replies, from fixtures", STEP, async () => {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const p = await ctx.newPage();
  p.setDefaultTimeout(8000);
  await p.addInitScript((t) => localStorage.setItem("ferncot_token", t), TOKEN);
  const seen = [];
  const json = (status, v) => ({ status, contentType: "application/json", body: JSON.stringify(v) });
  const replies = {
    "GET /api/v1/mirrors": () => json(200, { mirrors: [
      { id: 11, name: "a", source_url: "s1", interval_seconds: 5400, enabled: false, last_error: "boom" },
      { id: 12, name: "b", source_url: "s2", interval_seconds: 90, enabled: true, last_error: "", last_ok_at: "2026-01-31T08:15:02Z" },
      { id: 13, name: "c", source_url: "s3", interval_seconds: 1800, enabled: true, last_error: "x", last_ok_at: "not a date" },
    ] }),
    "GET /api/v1/events?limit=50": () => json(200, { events: [
      { id: 3, ts: "2026-01-31T08:15:02Z", level: "error", kind: "fetch_failed", mirror_id: 13, message: "m3" },
      { id: 2, ts: "bogus", level: "info", kind: "k2", mirror_id: 0, message: "m2" },
      { id: 1, ts: "2026-01-31T08:00:00Z", level: "warn", kind: "k1", message: "m1" },
    ] }),
    "POST /api/v1/mirrors/12/sync": () => json(404, { error: "mirror not found" }),
    "POST /api/v1/mirrors": () => ({ status: 500, contentType: "text/plain", body: "oops" }),
    "PATCH /api/v1/mirrors/11": () => json(401, { error: "unauthorized" }),
  };
  await p.route("**/api/**", (route) => {
    const r = route.request();
    const u = new URL(r.url());
    const key = `${r.method()} ${u.pathname}${u.search}`;
    seen.push({ at: Date.now(), method: r.method(), path: u.pathname + u.search });
    const reply = replies[key];
    return reply ? route.fulfill(reply()) : route.fulfill(json(500, { error: `no fixture for ${key}` }));
  });
  try {
    await nextRefresh(() => p.goto(svc.base), p);
    const rows = [
      // name, interval, badge, last ok is a date, error cell, toggle label
      ["a", "90m", "停用", false, "boom", "启用"],
      ["b", "2m", "正常", true, "—", "停用"],
      ["c", "30m", "失败", false, "x", "停用"],
    ];
    for (const [name, interval, badge, okDate, err, toggle] of rows) {
      const row = rowOf(name, p);
      const got = [
        await row.locator("td.c-int").innerText(),
        await row.locator(".badge").innerText(),
        (await row.locator("td.c-ok").innerText()) !== "—",
        await row.locator("td.c-err").innerText(),
        await row.locator("button").nth(1).innerText(),
      ];
      assert.deepEqual(got, [interval, badge, okDate, err, toggle], `row ${name}`);
    }

    await waitFor("the events", async () => (await p.locator("#events li").count()) === 3);
    const items = p.locator("#events li");
    const metas = await items.locator(".ev-meta").allInnerTexts();
    assert.match(metas[0], /^[^—].* · fetch_failed · #13$/);
    assert.equal(metas[1], "— · k2");
    assert.match(metas[2], /^[^—].* · k1$/);
    assert.deepEqual(await items.locator(".ev-msg").evaluateAll((els) => els.map((e) => e.className)),
      ["ev-msg error", "ev-msg info", "ev-msg info"]);

    seen.length = 0;
    await rowOf("b", p).getByRole("button", { name: "同步" }).click();
    await waitFor("the sync toast", () => p.locator("#toast").innerText().then((t) => t === "同步失败：404"));
    await delayedRefresh(seen.find((r) => r.path.endsWith("/sync")), () => seen);

    await p.fill("#source", "https://github.com/o/r.git");
    await p.click("#add");
    await waitFor("the add toast", () => p.locator("#toast").innerText().then((t) => t === "添加失败：500"));

    // A 401 ends the action: its toast only, and no refresh.
    seen.length = 0;
    await rowOf("a", p).getByRole("button", { name: "启用" }).click();
    await waitFor("the 401 toast", () => p.locator("#toast").innerText().then((t) => t === "Token 无效"));
    await sleep(500);
    assert.deepEqual(seen.map((r) => r.method + " " + r.path), ["PATCH /api/v1/mirrors/11"]);
  } finally {
    await ctx.close();
  }
});
