// The console names the node that last ran each mirror (services that share
// a PostgreSQL database), in headless chromium, with the API answered from
// fixtures. Env: FERNCOT_BINARY (the built service, which serves the page).
import { test } from "node:test";
import assert from "node:assert/strict";
import { browserAndService, jsonReply, pageWithToken, waitFor } from "./harness.mjs";

const TOKEN = "nodes-test-token";
const MARKUP = `<img src=x onerror="window.__xss=1">`;

const env = browserAndService("nodes", TOKEN);

test("each mirror's source line names the node that last ran it, as text", { timeout: 20000 }, async () => {
  const p = await pageWithToken(env.browser, TOKEN);
  await p.route("**/api/**", (route) => {
    const u = new URL(route.request().url());
    if (u.pathname === "/api/v1/mirrors") {
      return route.fulfill(jsonReply({ mirrors: [
        { id: 1, name: "a", source_url: "https://h/o/a.git", interval_seconds: 1800, enabled: true, last_node: "mirror-2:8096" },
        { id: 2, name: "b", source_url: "https://h/o/b.git", interval_seconds: 1800, enabled: true, last_node: MARKUP },
        // one node (SQLite), or not run yet
        { id: 3, name: "c", source_url: "https://h/o/c.git", interval_seconds: 1800, enabled: true },
      ] }));
    }
    if (u.pathname === "/api/v1/events") return route.fulfill(jsonReply({ events: [] }));
    return route.fulfill({ status: 404, contentType: "application/json", body: "{}" });
  });
  try {
    await p.goto(env.svc.base);
    await waitFor("the mirror rows", async () => (await p.locator("#mirrors .src").count()) === 3);
    assert.deepEqual(await p.locator("#mirrors .src").allInnerTexts(), [
      "https://h/o/a.git · 节点 mirror-2:8096",
      "https://h/o/b.git · 节点 " + MARKUP,
      "https://h/o/c.git",
    ]);
    assert.equal(await p.locator("#mirrors .node").first().getAttribute("title"), "上次运行此镜像的节点");
    assert.equal(await p.evaluate(() => window.__xss), undefined);
    // The labels of the row stay as they were.
    assert.deepEqual(await p.locator("#mirrors tr").first().locator("button").allInnerTexts(), ["同步", "停用", "删除"]);
  } finally {
    await p.context().close();
  }
});
