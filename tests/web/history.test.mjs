// The console's view of a mirror's kept history, in headless chromium, with
// the API answered from fixtures. Env: FERNCOT_BINARY (the built service,
// which serves the page).
import { test } from "node:test";
import assert from "node:assert/strict";
import { browserAndService, jsonReply, pageWithToken, waitFor } from "./harness.mjs";

const TOKEN = "history-test-token";
const MARKUP = `<img src=x onerror="window.__xss=1">`;

const env = browserAndService("history", TOKEN);

test("a mirror's kept count opens its kept refs, newest first, as text", { timeout: 20000 }, async () => {
  const p = await pageWithToken(env.browser, TOKEN);
  const kept = "refs/ferncot/overwritten/20260131T081502Z/";
  const replies = {
    "GET /api/v1/mirrors": () => jsonReply({ mirrors: [
      { id: 11, name: "a", source_url: "s1", interval_seconds: 1800, enabled: true, kept_refs: 2 },
      { id: 12, name: "b", source_url: "s2", interval_seconds: 1800, enabled: true, kept_refs: 0 },
      // a service from before kept history
      { id: 13, name: "c", source_url: "s3", interval_seconds: 1800, enabled: true },
    ] }),
    "GET /api/v1/events?limit=50": () => jsonReply({ events: [] }),
    "GET /api/v1/mirrors/11/history": () => jsonReply({ history: [
      { ref: "refs/heads/main", kept_ref: kept + "refs/heads/main", old: "1111111aaaaaaa", new: "2222222bbbbbbb", at: "2026-01-31T08:15:02Z" },
      { ref: "refs/tags/" + MARKUP, kept_ref: kept + "refs/tags/x", old: "3333333ccccccc", new: "", at: "2026-01-30T00:00:00Z" },
    ] }),
    "GET /api/v1/mirrors/12/history": () => jsonReply({ history: [] }),
  };
  const seen = [];
  await p.route("**/api/**", (route) => {
    const r = route.request();
    const u = new URL(r.url());
    const key = `${r.method()} ${u.pathname}${u.search}`;
    seen.push(key);
    const reply = replies[key];
    return reply ? route.fulfill(reply()) : route.fulfill({ status: 500, contentType: "application/json", body: "{}" });
  });
  try {
    await p.goto(env.svc.base);
    const link = (name) => p.locator("#mirrors tr", { has: p.locator(".name", { hasText: new RegExp(`^${name}$`) }) }).locator("a.kept");
    await waitFor("the mirror rows", async () => (await p.locator("#mirrors a.kept").count()) === 3);
    assert.deepEqual(await p.locator("#mirrors a.kept").allInnerTexts(), ["保留的历史 2", "保留的历史 0", "保留的历史 0"]);
    assert.equal(await p.locator("#history-card").isHidden(), true);

    await link("a").click();
    await waitFor("a's kept refs", async () => (await p.locator("#history li").count()) === 2);
    assert.equal(await p.locator("#history-card").isVisible(), true);
    assert.equal(await p.locator("#history-name").innerText(), "a");
    const items = p.locator("#history li");
    const metas = await items.locator(".ev-meta").allInnerTexts();
    assert.match(metas[0], /^[^—].* · refs\/heads\/main$/);
    assert.ok(metas[1].endsWith(" · refs/tags/" + MARKUP), metas[1]);
    assert.deepEqual(await items.locator(".ev-msg").allInnerTexts(), ["1111111 → 2222222", "3333333 → 已删除"]);
    assert.deepEqual(await items.locator(".kept-ref").allInnerTexts(), [kept + "refs/heads/main", kept + "refs/tags/x"]);
    assert.equal(await p.evaluate(() => window.__xss), undefined);
    assert.equal(p.url(), env.svc.base, "the link does not navigate");

    await link("b").click();
    await waitFor("b's empty list", async () => (await p.locator("#history").innerText()) === "没有被覆盖的引用");
    assert.equal(await p.locator("#history-name").innerText(), "b");
    assert.deepEqual(seen.filter((k) => k.endsWith("/history")), ["GET /api/v1/mirrors/11/history", "GET /api/v1/mirrors/12/history"]);
  } finally {
    await p.context().close();
  }
});
