// What the console test stands on: the real service binary in a temporary
// directory on a loopback port, Debian's chromium driven by playwright-core,
// and a few small waits.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { before, after } from "node:test";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn until it returns a truthy value; fails with what with the last value seen.
export async function waitFor(what, fn, timeoutMs = 10000, everyMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    await sleep(everyMs);
  }
}

function onPath(name) {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    if (!dir) continue;
    const p = path.join(dir, name);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch {}
  }
  return null;
}

export async function launchBrowser() {
  const exe = onPath("chromium");
  if (!exe) {
    throw new Error("chromium not found on PATH: install Debian's chromium package (scripts/deps.sh test)");
  }
  return chromium.launch({
    executablePath: exe,
    headless: true,
    args: [
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
}

// A fixture reply for page.route: v as a JSON body.
export const jsonReply = (v, status = 200) => ({ status, contentType: "application/json", body: JSON.stringify(v) });

// A page of a browser context of its own with the token already stored, as
// a user who saved it earlier; actions wait up to 8 s.
export async function pageWithToken(browser, token, { width = 1280 } = {}) {
  const ctx = await browser.newContext({ viewport: { width, height: 900 } });
  const page = await ctx.newPage();
  page.setDefaultTimeout(8000);
  await page.addInitScript((t) => localStorage.setItem("ferncot_token", t), token);
  return page;
}

// The browser and a service of the test file's own, started before its
// tests and stopped after them; the service must then stop cleanly on
// SIGTERM. Whatever hangs, the whole file ends after limitMs. The returned
// object's browser and svc are set once started.
export function browserAndService(name, token, limitMs = 60000) {
  const env = { browser: null, svc: null };
  before(async () => {
    setTimeout(() => {
      console.error(`${name} test: overall time limit reached`);
      process.exit(1);
    }, limitMs).unref();
    env.browser = await launchBrowser();
    env.svc = await startService(token);
  });
  after(async () => {
    if (env.browser) await env.browser.close().catch(() => {});
    if (env.svc) {
      const exit = await env.svc.stop();
      fs.rmSync(env.svc.dir, { recursive: true, force: true });
      assert.equal(exit, "status 0", "the service should stop cleanly on SIGTERM");
    }
  });
  return env;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A bare repository with one commit at dir, usable as a file:// source.
export function makeBareRepo(dir) {
  const work = dir + ".work";
  const git = (...args) =>
    execFileSync("git", args, {
      stdio: "pipe",
      env: { ...process.env, GIT_CONFIG_NOSYSTEM: "1", HOME: path.dirname(dir) },
    });
  git("init", "-q", "-b", "main", work);
  fs.writeFileSync(path.join(work, "README"), "hello\n");
  git("-C", work, "add", "README");
  git("-C", work, "-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "init");
  fs.mkdirSync(path.dirname(dir), { recursive: true });
  git("clone", "-q", "--bare", work, dir);
  fs.rmSync(work, { recursive: true, force: true });
}

// The service with a fresh database and data directory, no Gitea, the given
// API token and any further settings in env. stop() ends it with SIGTERM
// and answers how it exited; it is also killed if this process exits first.
export async function startService(token, env = {}) {
  const binary = process.env.FERNCOT_BINARY;
  if (!binary || !fs.existsSync(binary)) {
    throw new Error(`FERNCOT_BINARY must name the built service (got ${JSON.stringify(binary)})`);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "ferncot-web-"));
  let lastError;
  // The port was free a moment ago; another process can take it before the
  // service binds it, so a start that ends at once is tried again.
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const svc = spawnService(binary, dir, port, token, env);
    try {
      await waitFor("the service's health route", async () => {
        if (svc.exited) throw new Error(`service exited (${svc.exited}):\n${svc.log()}`);
        try {
          const res = await fetch(`${svc.base}api/v1/health`);
          return res.status === 200 && (await res.json()).ok === true;
        } catch {
          return false;
        }
      }, 15000);
      return svc;
    } catch (e) {
      lastError = e;
      await svc.stop();
    }
  }
  throw lastError;
}

function spawnService(binary, dir, port, token, settings) {
  const env = {
    ...settings,
    PATH: process.env.PATH,
    HOME: dir,
    FERNCOT_DB: path.join(dir, "db", "ferncot.db"),
    FERNCOT_DATA_DIR: path.join(dir, "data"),
    FERNCOT_ADDR: `127.0.0.1:${port}`,
    FERNCOT_AUTH_TOKEN: token,
  };
  // Sanitizer settings reach a sanitized build of the service.
  for (const k of ["ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"]) {
    if (process.env[k]) env[k] = process.env[k];
  }
  const child = spawn(binary, [], { cwd: dir, env, stdio: ["ignore", "ignore", "pipe"] });
  const lines = [];
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (d) => lines.push(d));
  const killNow = () => { try { child.kill("SIGKILL"); } catch {} };
  process.on("exit", killNow);
  const svc = {
    dir,
    base: `http://127.0.0.1:${port}/`,
    exited: null,
    log: () => lines.join(""),
    async stop() {
      process.off("exit", killNow);
      if (!svc.exited) {
        const done = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        const timer = setTimeout(killNow, 10000);
        await done;
        clearTimeout(timer);
      }
      return svc.exited;
    },
    // One API call with the token, answering the status and the parsed body.
    async api(method, p, body) {
      const res = await fetch(svc.base + p, {
        method,
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await res.text();
      return { status: res.status, body: text ? JSON.parse(text) : null };
    },
  };
  child.once("exit", (code, sig) => { svc.exited = sig || `status ${code}`; });
  return svc;
}

// Main-thread events that count as the page's script work: running script
// (timers, events, promise continuations such as the code after a fetch,
// compiling), the HTML parsing that setting innerHTML does, and garbage
// collection. Style, layout and paint are not script, unless script forces
// them, and then they lie inside a script event and count with it.
const SCRIPT_EVENTS = new Set([
  "FunctionCall", "EvaluateScript", "v8.run", "v8.callFunction", "v8.compile", "v8.compileModule", "v8.evaluateModule",
  "TimerFire", "EventDispatch", "RunMicrotasks", "FireAnimationFrame", "FireIdleCallback", "XHRReadyStateChange", "XHRLoad",
  "ParseHTML", "MinorGC", "MajorGC", "V8.GC_MC_INCREMENTAL", "V8.GCScavenger", "V8.GCFinalizeMC", "BlinkGC.AtomicPhase",
  "CppGC.IncrementalSweep",
]);
const RENDER_EVENTS = new Set(["UpdateLayoutTree", "Layout", "PrePaint", "Paint", "Layerize"]);

// The length of the union of [start, end) spans, so that nested events count once.
function unionLength(spans) {
  spans.sort((a, b) => a[0] - b[0]);
  let total = 0, start = 0, end = -Infinity;
  for (const [s, e] of spans) {
    if (s > end) {
      if (end > start) total += end - start;
      start = s;
      end = e;
    } else if (e > end) end = e;
  }
  if (end > start) total += end - start;
  return total;
}

// Runs action (which waits for what it sets off) under a DevTools trace, and answers
// the renderer main thread's time in script events in milliseconds: wall
// time (what DevTools shows) and thread time (which a busy machine inflates
// less), and the wall time of style, layout and paint. Where several
// renderer main threads show up, the busiest is taken.
export async function traceScript(page, action) {
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on("Tracing.dataCollected", (d) => events.push(...d.value));
  const complete = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
  await cdp.send("Tracing.start", {
    transferMode: "ReportEvents",
    traceConfig: { includedCategories: ["devtools.timeline", "v8", "v8.execute", "disabled-by-default-v8.gc"] },
  });
  try {
    await action();
  } finally {
    await cdp.send("Tracing.end");
    await complete;
    await cdp.detach().catch(() => {});
  }
  const mains = new Set();
  for (const e of events) {
    if (e.ph === "M" && e.name === "thread_name" && e.args.name === "CrRendererMain") mains.add(`${e.pid}:${e.tid}`);
  }
  const threads = new Map();
  for (const e of events) {
    const key = `${e.pid}:${e.tid}`;
    if (!mains.has(key) || e.ph !== "X") continue;
    if (!threads.has(key)) threads.set(key, { wall: [], cpu: [], renderMs: 0 });
    const t = threads.get(key);
    if (RENDER_EVENTS.has(e.name)) t.renderMs += e.dur / 1000;
    if (!SCRIPT_EVENTS.has(e.name)) continue;
    t.wall.push([e.ts, e.ts + e.dur]);
    if (e.tts !== undefined) t.cpu.push([e.tts, e.tts + e.tdur]);
  }
  let best = { scriptMs: 0, cpuMs: 0, renderMs: 0 };
  for (const t of threads.values()) {
    const scriptMs = unionLength(t.wall) / 1000;
    if (scriptMs > best.scriptMs) best = { scriptMs, cpuMs: unionLength(t.cpu) / 1000, renderMs: t.renderMs };
  }
  return best;
}
