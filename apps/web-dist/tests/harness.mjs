// Runs the desktop page in headless Chromium against a fake bridge. The three
// page files are served from disk by a request handler inside the browser
// context (a static server without a port), with a strict content-security
// policy like the desktop's; every other request is answered by a stub or
// refused, so nothing leaves the machine. The page's timers run on the
// browser's fake clock: tests move time on, they never wait for it.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

// The chromium and playwright-core of the node dashboard's browser tests.
import { CHROMIUM, CHROMIUM_FLAGS, chromium } from "../../../qeln-node/tests/ui/browser.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const PAGE_DIR = path.resolve(here, "..");

export const ARTIFACTS = process.env.QELN_UI_ARTIFACT_DIR
  ? path.join(process.env.QELN_UI_ARTIFACT_DIR, "desktop-page")
  : path.join(os.tmpdir(), "qeln-ui-artifacts", "desktop-page");
export const WAIT = 10000;

export const ORIGIN = "http://desktop.test";
export const DEFAULT_DASHBOARD = "http://127.0.0.1:28332/";
export const DASHBOARD = "http://127.0.0.1:38332/";
export const DOWNLOAD = "https://downloads.qeln.test/qeln-0.5.0.tar.gz";
export const CSP =
  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'none'; " +
  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const T0 = Date.UTC(2025, 0, 15, 12, 0, 0);

const TYPES = { ".html": "text/html; charset=utf-8", ".css": "text/css; charset=utf-8", ".js": "text/javascript; charset=utf-8" };
export const PAGE_FILES = ["/index.html", "/style.css", "/app.js"];

// A healthy desktop: node up, seed mode off, no seed report yet.
export function healthyReplies() {
  return {
    desktop_get_onboarding_state: {
      value: { first_run_completed: true, seed_node_mode: false, autostart_enabled: false, participate_in_testnet: true },
    },
    desktop_bootstrap: {
      value: {
        success: true,
        message: "Connected to running QELN node.",
        rpc_url: DASHBOARD + "api/status",
        dashboard_url: DASHBOARD,
        started_by_app: false,
        update_required: false,
        update_download_url: null,
      },
    },
    desktop_diagnostics: { value: diagnostics() },
    desktop_logs: {
      value: [
        "[2025-01-15 12:00:00] desktop started | version=0.4.5",
        `[2025-01-15 12:00:01] bootstrap requested | rpc=${DASHBOARD}api/status dashboard=${DASHBOARD}`,
        "[2025-01-15 12:00:01] Connected to running QELN node.",
      ],
    },
    desktop_seed_status: {
      value: {
        running: true,
        height: 42,
        tip_hash: "00000a1b2c3d4e5f60718293a4b5c6d7e8f90112233445566778899aabbccddee",
        cumulative_work: "1234",
        peer_count: 3,
        last_peer: "127.0.0.1:28333",
        sync_status: "Online",
        uptime_seconds: 3725,
        public_reachability: "Unknown (not checked)",
        last_error: null,
        restart_count: 0,
      },
    },
    desktop_get_seed_setup_report: { value: null },
    desktop_is_seed_setup_running: { value: false },
    desktop_get_connectivity_report: { value: connectivity() },
    desktop_get_seed_node_mode: { value: false },
    desktop_set_seed_node_mode: { value: null },
    desktop_get_autostart_enabled: { value: false },
    desktop_set_autostart_enabled: { value: null },
    desktop_get_duckdns_config: { value: { subdomain: "", has_token: false, last_update_result: null } },
    desktop_set_duckdns_config: { value: null },
    desktop_rerun_seed_setup: { value: null },
    desktop_reset_tor_identity: { value: null },
    desktop_complete_first_run: { value: null },
    desktop_skip_first_run: { value: null },
    desktop_reset_first_run: { value: null },
    desktop_status: { value: { rpc_ready: true } },
    desktop_shutdown: { value: null },
  };
}

export function diagnostics(changes = {}) {
  return {
    app_version: "0.4.5",
    node_version: "0.4.5",
    commit: "1a2b3c4",
    node_binary_path: "/opt/qeln-desktop/resources/bin/qeln-node",
    rpc_url: DASHBOARD.slice(0, -1),
    dashboard_url: DASHBOARD,
    data_dir: "/home/user/.local/share/org.qeln.desktop/node-runtime",
    config_path: "/opt/qeln-desktop/resources/config/testnet.toml",
    desktop_log_path: "/home/user/.local/share/org.qeln.desktop/node-runtime/desktop.log",
    node_log_path: "/home/user/.local/share/org.qeln.desktop/node-runtime/node.log",
    crash_log_path: "/home/user/.local/share/org.qeln.desktop/node-runtime/crash.log",
    last_error: null,
    started_by_app: true,
    warnings: [],
    update_required: false,
    update_download_url: null,
    restart_count: 0,
    last_crash_error: null,
    ...changes,
  };
}

export function connectivity(changes = {}) {
  return {
    direct_ipv4_ok: false,
    upnp_ok: false,
    firewall_ok: false,
    cgnat_suspected: false,
    tor_active: false,
    // As the desktop reports it: a ready Tor answers unless a case says not.
    tor_answering: changes.tor_active === true,
    tor_bootstrapping: false,
    onion_address: null,
    public_ip: null,
    reachable: false,
    last_error: null,
    ...changes,
  };
}

export function seedReport(changes = {}) {
  return {
    local_ip: "192.168.1.20",
    public_ip: "203.0.113.7",
    cgnat_suspected: false,
    upnp_p2p: "done",
    upnp_p2p_detail: "Router forwards port 28333 to 192.168.1.20",
    firewall_p2p: "done",
    firewall_p2p_detail: "Firewall rule for port 28333 present",
    firewall_rpc: "done",
    firewall_rpc_detail: "Firewall rule for port 28332 present",
    p2p_port: 28333,
    ...changes,
  };
}

// The fake bridge, run in the page before app.js (as a string in an isolated
// world, or as an init script). Each command answers by its reply spec:
// { value }, { error }, { hold: true } (until released), with an optional
// { delay } in page milliseconds (fake clock). One-shot specs queued by
// once() go first. Every call is recorded, and so is the most calls of one
// command that were unanswered at the same time.
export function installFakeBridge(replies) {
  const table = { ...replies };
  // Changes that a test left for the next load of the page (same tab).
  const carried = sessionStorage.getItem("qeln-fake-replies");
  if (carried) {
    sessionStorage.removeItem("qeln-fake-replies");
    Object.assign(table, JSON.parse(carried));
  }
  const queues = {};
  const calls = [];
  const inFlight = {};
  const maxInFlight = {};
  const held = [];
  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const fake = {
    calls,
    inFlight,
    maxInFlight,
    set(name, spec) {
      table[name] = spec;
    },
    once(name, spec) {
      (queues[name] = queues[name] || []).push(spec);
    },
    held(name) {
      return held.filter((h) => h.name === name).length;
    },
    // Answers the oldest held call of `name` with `spec` (or its table entry).
    release(name, spec) {
      const i = held.findIndex((h) => h.name === name);
      if (i < 0) throw new Error("no held call of " + name);
      const [h] = held.splice(i, 1);
      h.answer(spec || table[name]);
    },
    names() {
      return calls.map((c) => c.name);
    },
    count(name) {
      return calls.filter((c) => c.name === name).length;
    },
  };
  const invoke = (name, args) => {
    calls.push({ name, args: copy(args), at: Date.now() });
    inFlight[name] = (inFlight[name] || 0) + 1;
    maxInFlight[name] = Math.max(maxInFlight[name] || 0, inFlight[name]);
    const queued = queues[name] && queues[name].length ? queues[name].shift() : null;
    const spec = queued || table[name];
    return new Promise((resolve, reject) => {
      const answer = (s) => {
        inFlight[name] -= 1;
        if (!s) reject(`Command ${name} not found`);
        else if ("error" in s) reject(s.error);
        else resolve(copy(s.value));
      };
      if (spec && spec.hold) held.push({ name, answer: (s) => answer(s && s.hold ? null : s) });
      else if (spec && spec.delay) setTimeout(() => answer(spec), spec.delay);
      else answer(spec);
    });
  };
  window.__QELN_DESKTOP__ = { core: { invoke } };
  window.__fake = fake;
}

export function fakeBridgeSource(replies) {
  return `(${installFakeBridge.toString()})(${JSON.stringify(replies)});`;
}

export function readPageFile(name) {
  return fs.readFileSync(path.join(PAGE_DIR, name.replace(/^\//, "")));
}

let browser;
// Browser tabs, each in a context of its own with the fake clock installed
// and paused; a test borrows a free one and loads the page afresh in it, so
// tests that run side by side never share a tab, and no test pays for
// starting a renderer.
const tabs = [];

export async function launch() {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
  return browser;
}

export async function closeBrowser() {
  await browser?.close();
}

async function newTab() {
  const context = await browser.newContext();
  const tab = { context, page: null, busy: false, run: null };
  await context.route("**/*", async (route) => {
    const run = tab.run;
    const url = new URL(route.request().url());
    run?.requests.push(url.href);
    if (url.origin === ORIGIN && PAGE_FILES.includes(url.pathname)) {
      if (url.pathname === "/app.js" && run?.scriptHeld) await run.scriptHeld;
      return route.fulfill({
        status: 200,
        headers: { "content-type": TYPES[path.extname(url.pathname)], "content-security-policy": CSP },
        // noScript: the page as it stands before its script has run.
        body: url.pathname === "/app.js" && run?.noScript ? "" : readPageFile(url.pathname),
      });
    }
    if (url.href.startsWith("http://127.0.0.1:") || url.href.startsWith(DOWNLOAD)) {
      return route.fulfill({
        status: 200,
        contentType: "text/html",
        body: `<!DOCTYPE html><title>stub ${url.href}</title><p id="stub">${url.href}</p>`,
      });
    }
    return route.abort();
  });
  await context.clock.install({ time: T0 });
  await context.clock.pauseAt(T0 + 1);

  const page = await context.newPage();
  tab.page = page;
  page.setDefaultTimeout(WAIT);
  page.on("pageerror", (err) => tab.run?.errors.push(String(err)));
  page.on("console", (msg) => {
    if (msg.type() === "error") tab.run?.errors.push(msg.text());
  });
  // Navigations the page starts, recorded as they start (the navigate event
  // fires within location.assign/replace), with their kind: push or replace.
  await page.exposeBinding("__qelnNavigated", (_source, url, type) => tab.run?.navigations.push({ url, type }));
  await page.addInitScript(() => {
    navigation.addEventListener("navigate", (e) => window.__qelnNavigated(e.destination.url, e.navigationType));
  });
  await page.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__cspViolations.push(e.violatedDirective));
  });
  return tab;
}

// A fresh load of the page. Options:
//   query: "?view=settings" and the like, replies: changes to the healthy
//   reply table, bridge: false for a page without one, holdScript: keep
//   app.js unanswered until releaseScript() is called, noScript: an empty
//   app.js, viewport: the window's inner size.
export async function openPage({
  query = "",
  replies = {},
  bridge = true,
  noScript = false,
  holdScript = false,
  viewport = { width: 1280, height: 860 },
} = {}) {
  let tab = tabs.find((t) => !t.busy);
  if (!tab) {
    tab = await newTab();
    tabs.push(tab);
  }
  tab.busy = true;
  const { page } = tab;
  // Leave the last test's document (and its timers, calls and storage) behind.
  tab.run = null;
  await page.goto("about:blank");
  const run = { requests: [], errors: [], navigations: [], noScript, scriptHeld: null, releaseScript: null, bridgeScript: null };
  if (holdScript) run.scriptHeld = new Promise((r) => (run.releaseScript = r));
  tab.run = run;
  await page.setViewportSize(viewport);
  if (bridge) run.bridgeScript = await page.addInitScript(installFakeBridge, { ...healthyReplies(), ...replies });
  const loaded = page.goto(ORIGIN + "/index.html" + query, { waitUntil: holdScript ? "commit" : "load" });
  if (!holdScript) await loaded;
  else loaded.catch(() => {});
  return new Harness(tab, run, loaded);
}

export class Harness {
  constructor(tab, run, loaded) {
    this.tab = tab;
    this.run = run;
    this.context = tab.context;
    this.page = tab.page;
    this.requests = run.requests;
    this.errors = run.errors;
    this.navigations = run.navigations;
    this.releaseScript = run.releaseScript;
    this.loaded = loaded;
  }

  // Moves the page's clock on; timers due meanwhile fire in order.
  async advance(ms) {
    await this.page.clock.runFor(ms);
  }

  fake(fn, arg) {
    return this.page.evaluate(fn, arg);
  }

  calls() {
    return this.page.evaluate(() => window.__fake.calls);
  }

  names() {
    return this.page.evaluate(() => window.__fake.names());
  }

  count(name) {
    return this.page.evaluate((n) => window.__fake.count(n), name);
  }

  setReply(name, spec) {
    return this.page.evaluate(([n, s]) => window.__fake.set(n, s), [name, spec]);
  }

  onceReply(name, spec) {
    return this.page.evaluate(([n, s]) => window.__fake.once(n, s), [name, spec]);
  }

  release(name, spec) {
    return this.page.evaluate(([n, s]) => window.__fake.release(n, s), [name, spec]);
  }

  text(selector) {
    return this.page.evaluate((s) => document.querySelector(s).textContent, selector);
  }

  async visible(selector) {
    return this.page.isVisible(selector);
  }

  // Waits for a condition on the page (real time, generous); fails with what
  // was last seen.
  async until(what, fn, arg) {
    let last;
    const deadline = Date.now() + WAIT;
    for (;;) {
      last = await this.page.evaluate(fn, arg);
      if (last === true) return;
      if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}; last seen: ${JSON.stringify(last)}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  async untilText(selector, expected) {
    await this.until(
      `${selector} = ${JSON.stringify(expected)}`,
      ([s, want]) => {
        const t = document.querySelector(s).textContent;
        return t === want ? true : t;
      },
      [selector, expected]
    );
  }

  async untilShown(selector, shown = true) {
    await this.page.locator(selector).waitFor({ state: shown ? "visible" : "hidden" });
  }

  async untilCalled(name, times = 1) {
    await this.until(`${times} call(s) of ${name}`, ([n, k]) => window.__fake.count(n) >= k || window.__fake.names(), [name, times]);
  }

  // The screen that shows: welcome, loading or settings (or none).
  async screen() {
    return this.page.evaluate(() => {
      const shown = ["welcome-screen", "loading-screen", "settings-screen"].filter(
        (id) => !document.getElementById(id).classList.contains("hidden")
      );
      return shown.join(",") || "none";
    });
  }

  async untilScreen(id) {
    await this.until(`screen ${id}`, (want) => {
      const shown = ["welcome-screen", "loading-screen", "settings-screen"].filter(
        (s) => !document.getElementById(s).classList.contains("hidden")
      );
      return shown.join(",") === want ? true : shown.join(",");
    }, id);
  }

  // Waits for the page's next navigation and checks where and how it went.
  async expectNavigation(url, type) {
    const seen = this.navigations.length;
    await this.page.waitForURL(url);
    const last = this.navigations.at(-1);
    assert.ok(last && seen > 0, "navigation recorded");
    assert.deepEqual(last, { url, type });
  }

  async screenshot(name) {
    await this.page.screenshot({ path: path.join(ARTIFACTS, name + ".png"), fullPage: true, animations: "disabled" });
  }

  // No script errors, no policy violations, and nothing fetched but the
  // page's own files and the navigations a test caused.
  async assertClean({ navigations = [] } = {}) {
    assert.deepEqual(this.errors, [], "page errors");
    if (!this.page.isClosed() && new URL(this.page.url()).origin === ORIGIN) {
      assert.deepEqual(await this.page.evaluate(() => window.__cspViolations), [], "policy violations");
    }
    for (const url of this.requests) {
      const u = new URL(url);
      const own = u.origin === ORIGIN && PAGE_FILES.includes(u.pathname);
      assert.ok(own || navigations.includes(url), `unexpected request ${url}`);
    }
  }

  async close() {
    this.run.releaseScript?.();
    await this.run.bridgeScript?.dispose();
    await this.page.evaluate(() => sessionStorage.clear()).catch(() => {});
    this.tab.run = null;
    this.tab.busy = false;
  }
}
