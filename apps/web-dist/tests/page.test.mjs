// The desktop page (index.html, style.css, app.js) in headless Chromium
// against a fake bridge: screens, pollers, errors, a slow bridge, the hand-over
// to the dashboard and the settings panels.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  CSP,
  DASHBOARD,
  DEFAULT_DASHBOARD,
  DOWNLOAD,
  ORIGIN,
  closeBrowser,
  connectivity,
  diagnostics,
  fakeBridgeSource,
  healthyReplies,
  launch,
  openPage,
  readPageFile,
  seedReport,
} from "./harness.mjs";

const BRIDGE_MISSING = "QELN Desktop backend bridge not found. Open this page through the desktop app.";
const POLL_COMMANDS = [
  "desktop_logs",
  "desktop_diagnostics",
  "desktop_seed_status",
  "desktop_get_seed_setup_report",
  "desktop_is_seed_setup_running",
  "desktop_get_connectivity_report",
];
const upnpManual = (port) =>
  `Your router didn't respond to an automatic port-forward request (UPnP). Most home routers support this, but some have it turned off. If your seed never becomes reachable, the remaining manual step is forwarding ${port} in your router's admin page — QELN Desktop cannot reach your router's settings page itself.`;
const UPNP_MANUAL = upnpManual("port 28333");

// Every test has a browser context of its own and the page's time is a fake
// clock per context, so the tests of a group can run side by side.
const PARALLEL = { concurrency: 4 };

before(launch);
after(closeBrowser);

// Runs body with a fresh page and closes it; the page must stay clean.
async function withPage(options, body, clean = {}) {
  const h = await openPage(options);
  try {
    await body(h);
    await h.assertClean(clean);
  } finally {
    await h.close();
  }
}

async function untilLoadingReady(h) {
  await h.untilScreen("loading-screen");
  await h.untilText("#status-subline", "Loading wallet...");
  await h.untilCalled("desktop_logs");
}

describe("document", PARALLEL, () => {
  test("before the script runs every section is hidden and the page is dark", () =>
    withPage({ noScript: true }, async (h) => {
      assert.equal(await h.screen(), "none");
      assert.equal(await h.visible("#details-section"), false);
      const look = await h.page.evaluate(() => {
        const s = getComputedStyle(document.body);
        return [s.backgroundColor, s.margin];
      });
      assert.deepEqual(look, ["rgb(11, 16, 32)", "0px"]);
      await h.screenshot("no-script");
    }, { navigations: [] }));

  test("structure: title, sections in order, the ids, texts and initial states", () =>
    withPage({ noScript: true }, async (h) => {
      const doc = await h.page.evaluate(() => {
        const t = (id) => document.getElementById(id).textContent.trim();
        const shell = document.querySelector("main.shell");
        return {
          lang: document.documentElement.lang,
          charset: document.characterSet,
          title: document.title,
          viewport: document.querySelector('meta[name="viewport"]').content,
          styles: [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.getAttribute("href")),
          lastInBody: document.body.lastElementChild.outerHTML,
          scripts: document.scripts.length,
          sections: [...shell.children].map((c) => [c.id, [...c.classList].sort().join(" ")]),
          headings: [...document.querySelectorAll("h1, h2")].map((x) => x.textContent),
          checkboxes: [...document.querySelectorAll('input[type="checkbox"]')].map((c) => [c.id, c.checked]),
          buttons: [...document.querySelectorAll("button")].map((b) => [b.id, b.textContent, b.classList.contains("ghost-btn"), b.disabled]),
          dashes: [...document.querySelectorAll(".grid .value")].map((v) => [v.id, v.textContent]),
          labels: [...document.querySelectorAll(".grid .label")].map((v) => v.textContent),
          statusLine: t("status-line"),
          subline: t("status-subline"),
          errorLine: [t("error-line"), document.getElementById("error-line").classList.contains("hidden")],
          logBox: [document.getElementById("log-box").tagName, document.getElementById("log-box").getAttribute("aria-label"), t("log-box")],
          spinnerHidden: document.querySelector(".spinner").getAttribute("aria-hidden"),
          steps: [...document.querySelectorAll(".setup-step")].map((s) => [s.id, s.querySelector(".setup-step-icon").textContent, s.querySelector(".setup-step-label").textContent]),
          conn: [...document.querySelectorAll(".connectivity-item")].map((s) => [s.id, s.textContent, !!s.querySelector(".connectivity-dot")]),
          hiddenPanels: ["settings-section", "seed-setup-section", "duckdns-section", "connectivity-section", "seed-dashboard-section", "first-run-reset-section", "setup-online-banner", "setup-cgnat-warning", "setup-manual-fallback", "seed-node-mode-error", "autostart-error", "update-settings-btn", "settings-update-notice"].map((id) => [id, document.getElementById(id).classList.contains("hidden")]),
          duck: [document.getElementById("duckdns-subdomain").type, document.getElementById("duckdns-subdomain").placeholder, document.getElementById("duckdns-token").type, document.getElementById("duckdns-token").placeholder, t("duckdns-status")],
          options: [...document.querySelectorAll(".welcome-option")].map((o) => [o.tagName, o.classList.contains("toggle-row"), o.querySelector("input").id, o.textContent.replace(/\s+/g, " ").trim()]),
          manual: document.getElementById("setup-manual-fallback").textContent.trim(),
          text: document.body.innerText + document.body.textContent,
        };
      });
      assert.equal(doc.lang, "en");
      assert.equal(doc.charset, "UTF-8");
      assert.equal(doc.title, "QELN Desktop");
      assert.equal(doc.viewport, "width=device-width, initial-scale=1.0");
      assert.deepEqual(doc.styles, ["./style.css"]);
      assert.equal(doc.lastInBody, '<script src="./app.js"></script>');
      assert.equal(doc.scripts, 1);
      assert.deepEqual(doc.sections, [
        ["welcome-screen", "card hidden screen welcome"],
        ["loading-screen", "card hidden loader-card screen"],
        ["details-section", "details hidden"],
        ["settings-screen", "hidden screen settings"],
      ]);
      assert.deepEqual(doc.headings, [
        "Welcome to QELN Desktop",
        "QELN Desktop",
        "Diagnostics",
        "QELN Desktop Settings",
        "Settings",
        "Setting Up Your Seed Node",
        "Public Address (optional)",
        "Connectivity",
        "Seed Node Dashboard",
        "First-Time Setup",
      ]);
      assert.deepEqual(doc.checkboxes, [
        ["welcome-seed-mode", false],
        ["welcome-autostart", false],
        ["welcome-testnet", true],
        ["seed-node-mode-toggle", false],
        ["autostart-toggle", false],
      ]);
      assert.deepEqual(doc.buttons, [
        ["welcome-continue-btn", "Continue", false, false],
        ["welcome-skip-btn", "Skip", true, false],
        ["retry-btn", "Retry Start", false, false],
        ["open-btn", "Open Dashboard", false, false],
        ["show-details-btn", "Show Details", true, false],
        ["update-settings-btn", "Settings", true, false],
        ["settings-open-dashboard-btn", "Open Dashboard", false, false],
        ["setup-rerun-btn", "Re-check Now", true, false],
        ["duckdns-save-btn", "Save", false, false],
        ["conn-reset-onion-btn", "Reset Onion Identity", true, false],
        ["run-first-time-setup-again-btn", "Run First-Time Setup Again", true, false],
      ]);
      assert.deepEqual(doc.labels, [
        "App Version", "Node Version", "Commit", "Node Binary", "RPC URL", "Data Dir", "Config Path",
        "Last Error", "Warnings", "Restart Count", "Last Crash",
        "Onion Address", "Public IP",
        "Status", "Peer Count", "Height", "Tip Hash", "Sync Status", "Last Peer", "Uptime", "Public Reachability", "Last Error",
      ]);
      assert.deepEqual(doc.dashes.map(([id]) => id), [
        "diag-app-version", "diag-node-version", "diag-commit", "diag-node-binary", "diag-rpc-url", "diag-data-dir",
        "diag-config-path", "diag-last-error", "diag-warnings", "diag-restart-count", "diag-last-crash",
        "conn-onion-address", "conn-public-ip",
        "seed-running", "seed-peer-count", "seed-height", "seed-tip-hash", "seed-sync-status", "seed-last-peer",
        "seed-uptime", "seed-public-reachability", "seed-last-error",
      ]);
      assert.ok(doc.dashes.every(([, v]) => v === "-"), JSON.stringify(doc.dashes));
      assert.equal(doc.statusLine, "Starting QELN Node...");
      assert.equal(doc.subline, "Connecting...");
      assert.deepEqual(doc.errorLine, ["", true]);
      assert.deepEqual(doc.logBox, ["PRE", "desktop-startup-logs", ""]);
      assert.equal(doc.spinnerHidden, "true");
      assert.deepEqual(doc.steps, [
        ["setup-step-firewall", "…", "Configuring Firewall"],
        ["setup-step-upnp", "…", "Asking your router to forward the network port (UPnP)"],
        ["setup-step-ip", "…", "Detecting your public address"],
      ]);
      assert.deepEqual(doc.conn, [
        ["conn-direct", "Direct Internet (your home network)", true],
        ["conn-tor", "Tor Hidden Service", true],
        ["conn-upnp", "Router Port Forwarding (UPnP)", true],
        ["conn-firewall", "Firewall", true],
        ["conn-reachable", "Reachable from the internet", true],
      ]);
      assert.deepEqual(doc.hiddenPanels, [
        ["settings-section", false],
        ["seed-setup-section", true],
        ["duckdns-section", true],
        ["connectivity-section", true],
        ["seed-dashboard-section", false],
        ["first-run-reset-section", false],
        ["setup-online-banner", true],
        ["setup-cgnat-warning", true],
        ["setup-manual-fallback", true],
        ["seed-node-mode-error", true],
        ["autostart-error", true],
        ["update-settings-btn", true],
        ["settings-update-notice", true],
      ]);
      assert.deepEqual(doc.duck, ["text", "your-subdomain (e.g. qeln-seed1)", "password", "DuckDNS token", "-"]);
      assert.deepEqual(doc.options, [
        ["LABEL", true, "welcome-seed-mode", "Enable Seed Node Mode Turns this computer into an always-on QELN Seed Node — it helps other testnet users find and sync with the network. QELN Desktop automatically handles the Firewall, router port forwarding, and works even behind restrictive networks via Tor. No networking knowledge needed."],
        ["LABEL", true, "welcome-autostart", "Start at login Launches QELN Desktop automatically when you log in, so a Seed Node stays online without you having to remember to open it."],
        ["LABEL", true, "welcome-testnet", "Participate in Testnet QELN is an experimental, pre-mainnet network — testnet coins have no monetary value. This just confirms you understand that before you start mining, sending, or running a node."],
      ]);
      assert.equal(doc.manual, "One step couldn't be fully automated:");
      // Linux names: no page text mentions Windows.
      assert.doesNotMatch(doc.text, /Windows/);
    }));

  test("page texts quoted for the settings panels", () =>
    withPage({ noScript: true }, async (h) => {
      const texts = await h.page.evaluate(() =>
        [...document.querySelectorAll("#settings-screen .hint, #settings-screen .panel-text, #settings-screen .banner, #settings-screen .toggle-title")].map((x) => x.textContent)
      );
      assert.deepEqual(texts, [
        "Enable Seed Node Mode",
        "Turns this computer into an always-on QELN Seed Node. Takes effect immediately — no restart needed.",
        "Start at login",
        "Launches QELN Desktop automatically when you log in. Takes effect immediately.",
        "No commands, no router login, no networking knowledge needed — this runs automatically.",
        "Your QELN Seed Node is Online",
        "Your internet provider uses Carrier-Grade NAT (CGNAT), so direct connections aren't possible — QELN Desktop is automatically using a Tor Hidden Service instead. No further action needed; see the Connectivity section below for your onion address.",
        "Your laptop's internet address can change over time. If you have a free DuckDNS account, paste your subdomain and token below and QELN Desktop will keep it pointed at this computer automatically — no separate updater program to install or run.",
        "-",
        "-",
        "Shows the Welcome screen again on the next launch, so you can re-choose Seed Node Mode, autostart, and testnet participation from scratch.",
      ]);
      const intro = await h.text(".welcome .intro");
      assert.equal(intro, "A few quick choices before you get started. You can change any of these later from the tray icon's Settings menu.");
    }));

  test("design values", () =>
    withPage({ bridge: false }, async (h) => {
      // Computed styles of the elements the look table names.
      const styles = await h.page.evaluate(() => {
        const pick = (sel, props) => {
          const s = getComputedStyle(document.querySelector(sel));
          return Object.fromEntries(props.map((p) => [p, s.getPropertyValue(p)]));
        };
        return {
          body: pick("body", ["font-family", "color", "background-color", "margin-top"]),
          shell: pick(".shell", ["max-width", "row-gap", "padding-top", "justify-content"]),
          card: pick("#loading-screen", ["border-top-width", "border-top-color", "border-top-left-radius", "background-color", "padding-top", "text-align"]),
          welcome: pick("#welcome-screen", ["padding-top", "text-align"]),
          h1: pick("#loading-screen h1", ["font-size", "margin-bottom"]),
          settingsH1: pick("#settings-screen h1", ["text-align"]),
          h2: pick("#details-section h2", ["font-size", "font-weight", "color", "margin-bottom"]),
          status: pick("#status-line", ["font-size", "color"]),
          subline: pick("#status-subline", ["font-size", "color", "margin-top"]),
          error: pick("#error-line", ["font-size", "color", "background-color", "border-top-color", "border-top-left-radius", "padding-top", "padding-left", "max-width", "margin-top"]),
          row: pick("#loading-screen .button-row", ["display", "justify-content", "flex-wrap", "column-gap", "margin-top"]),
          primary: pick("#retry-btn", ["font-size", "color", "background-color", "border-top-color", "border-top-left-radius", "padding-top", "padding-left", "cursor"]),
          ghost: pick("#show-details-btn", ["font-size", "color", "background-color", "border-top-color", "padding-top", "padding-left", "margin-top"]),
          spinner: pick(".spinner", ["width", "height", "border-top-width", "border-top-color", "border-right-color", "animation-duration", "animation-timing-function", "animation-iteration-count", "margin-bottom"]),
          grid: pick("#details-section .grid", ["grid-template-columns", "row-gap", "column-gap", "font-size"]),
          label: pick("#details-section .label", ["color"]),
          value: pick("#diag-app-version", ["color"]),
          log: pick("#log-box", ["min-height", "max-height", "overflow-y", "white-space", "background-color", "padding-top", "margin-top", "font-family", "font-size", "line-height", "color"]),
          checkbox: pick("#welcome-seed-mode", ["width", "height", "margin-top"]),
          option: pick(".welcome-option", ["border-top-color", "padding-top", "padding-left", "margin-top", "background-color"]),
          toggleTitle: pick(".toggle-title", ["font-size", "color"]),
          optionDesc: pick(".welcome-option .option-desc", ["margin-top"]),
          stepIcon: pick(".setup-step-icon", ["width", "height", "background-color", "font-size", "border-top-left-radius"]),
          banner: pick("#setup-online-banner", ["font-weight", "text-align", "color", "background-color", "padding-top", "margin-top"]),
          input: pick("#duckdns-token", ["padding-top", "padding-left", "border-top-color", "background-color", "font-size", "color"]),
          dot: pick(".connectivity-dot", ["width", "height", "background-color"]),
        };
      });
      assert.match(styles.body["font-family"], /^"Segoe UI", Arial, sans-serif$/);
      assert.deepEqual(styles.body, { "font-family": styles.body["font-family"], color: "rgb(226, 232, 240)", "background-color": "rgb(11, 16, 32)", "margin-top": "0px" });
      assert.deepEqual(styles.shell, { "max-width": "900px", "row-gap": "14px", "padding-top": "24px", "justify-content": "center" });
      assert.deepEqual(styles.card, { "border-top-width": "1px", "border-top-color": "rgb(30, 41, 59)", "border-top-left-radius": "8px", "background-color": "rgba(2, 6, 23, 0.95)", "padding-top": "20px", "text-align": "center" });
      assert.deepEqual(styles.welcome, { "padding-top": "28px", "text-align": "left" });
      assert.deepEqual(styles.h1, { "font-size": "30px", "margin-bottom": "8px" });
      assert.deepEqual(styles.settingsH1, { "text-align": "center" });
      assert.deepEqual(styles.h2, { "font-size": "14px", "font-weight": "600", color: "rgb(203, 213, 225)", "margin-bottom": "10px" });
      assert.deepEqual(styles.status, { "font-size": "16px", color: "rgb(219, 234, 254)" });
      assert.deepEqual(styles.subline, { "font-size": "14px", color: "rgb(148, 163, 184)", "margin-top": "8px" });
      assert.deepEqual(styles.error, { "font-size": "13px", color: "rgb(254, 202, 202)", "background-color": "rgba(127, 29, 29, 0.3)", "border-top-color": "rgba(248, 113, 113, 0.4)", "border-top-left-radius": "8px", "padding-top": "10px", "padding-left": "12px", "max-width": "720px", "margin-top": "12px" });
      assert.deepEqual(styles.row, { display: "flex", "justify-content": "center", "flex-wrap": "wrap", "column-gap": "10px", "margin-top": "14px" });
      assert.deepEqual(styles.primary, { "font-size": "14px", color: "rgb(219, 234, 254)", "background-color": "rgb(29, 78, 216)", "border-top-color": "rgb(51, 65, 85)", "border-top-left-radius": "8px", "padding-top": "9px", "padding-left": "14px", cursor: "pointer" });
      assert.deepEqual(styles.ghost, { "font-size": "13px", color: "rgb(148, 163, 184)", "background-color": "rgba(0, 0, 0, 0)", "border-top-color": "rgb(51, 65, 85)", "padding-top": "8px", "padding-left": "14px", "margin-top": "6px" });
      assert.deepEqual(styles.spinner, { width: "46px", height: "46px", "border-top-width": "3px", "border-top-color": "rgb(56, 189, 248)", "border-right-color": "rgba(56, 189, 248, 0.22)", "animation-duration": "0.8s", "animation-timing-function": "linear", "animation-iteration-count": "infinite", "margin-bottom": "14px" });
      assert.deepEqual(styles.grid, { "grid-template-columns": styles.grid["grid-template-columns"], "row-gap": "6px", "column-gap": "8px", "font-size": "12px" });
      assert.match(styles.grid["grid-template-columns"], /^120px (1fr|\d+(\.\d+)?px)$/);
      assert.deepEqual(styles.label, { color: "rgb(148, 163, 184)" });
      assert.deepEqual(styles.value, { color: "rgb(226, 232, 240)" });
      assert.deepEqual(styles.log, { "min-height": "240px", "max-height": "300px", "overflow-y": "auto", "white-space": "pre-wrap", "background-color": "rgb(2, 6, 23)", "padding-top": "12px", "margin-top": "12px", "font-family": 'Consolas, "Courier New", monospace', "font-size": "12px", "line-height": "16.8px", color: "rgb(148, 163, 184)" });
      assert.deepEqual(styles.checkbox, { width: "16px", height: "16px", "margin-top": "3px" });
      assert.deepEqual(styles.option, { "border-top-color": "rgb(30, 41, 59)", "padding-top": "14px", "padding-left": "16px", "margin-top": "12px", "background-color": "rgba(15, 23, 42, 0.5)" });
      assert.deepEqual(styles.toggleTitle, { "font-size": "13px", color: "rgb(226, 232, 240)" });
      assert.deepEqual(styles.optionDesc, { "margin-top": "6px" });
      assert.deepEqual(styles.stepIcon, { width: "20px", height: "20px", "background-color": "rgb(30, 41, 59)", "font-size": "12px", "border-top-left-radius": "50%" });
      assert.deepEqual(styles.banner, { "font-weight": "600", "text-align": "center", color: "rgb(74, 222, 128)", "background-color": "rgba(34, 197, 94, 0.15)", "padding-top": "12px", "margin-top": "12px" });
      assert.deepEqual(styles.input, { "padding-top": "9px", "padding-left": "12px", "border-top-color": "rgb(51, 65, 85)", "background-color": "rgb(15, 23, 42)", "font-size": "13px", color: "rgb(226, 232, 240)" });
      assert.deepEqual(styles.dot, { width: "10px", height: "10px", "background-color": "rgb(71, 85, 105)" });

      // Hover colours of both button kinds.
      await h.page.hover("#retry-btn");
      assert.equal(await h.page.evaluate(() => getComputedStyle(document.getElementById("retry-btn")).backgroundColor), "rgb(30, 64, 175)");
      await h.page.hover("#show-details-btn");
      assert.deepEqual(
        await h.page.evaluate(() => {
          const s = getComputedStyle(document.getElementById("show-details-btn"));
          return [s.color, s.backgroundColor, s.borderTopColor];
        }),
        ["rgb(226, 232, 240)", "rgb(31, 41, 55)", "rgb(71, 85, 105)"]
      );
    }));

  test("state classes: setup steps done and failed, connectivity rows ok and bad", () =>
    withPage({ query: "?view=settings", bridge: false }, async (h) => {
      const looks = await h.page.evaluate(() => {
        const steps = document.querySelectorAll(".setup-step");
        steps[0].classList.add("done");
        steps[1].classList.add("failed");
        const rows = document.querySelectorAll(".connectivity-item");
        rows[0].classList.add("ok");
        rows[1].classList.add("bad");
        const s = (node) => getComputedStyle(node);
        return {
          done: [s(steps[0].firstElementChild).backgroundColor, s(steps[0].firstElementChild).color, s(steps[0].lastElementChild).color],
          failed: [s(steps[1].firstElementChild).backgroundColor, s(steps[1].firstElementChild).color, s(steps[1].lastElementChild).color],
          pending: [s(steps[2].lastElementChild).color],
          ok: [s(rows[0].firstElementChild).backgroundColor, s(rows[0].firstElementChild).boxShadow, s(rows[0]).color],
          bad: [s(rows[1].firstElementChild).backgroundColor, s(rows[1].firstElementChild).boxShadow, s(rows[1]).color],
          plain: [s(rows[2]).color],
        };
      });
      assert.deepEqual(looks, {
        done: ["rgba(34, 197, 94, 0.2)", "rgb(74, 222, 128)", "rgb(226, 232, 240)"],
        failed: ["rgba(248, 113, 113, 0.2)", "rgb(252, 165, 165)", "rgb(226, 232, 240)"],
        pending: ["rgb(148, 163, 184)"],
        ok: ["rgb(74, 222, 128)", "rgba(74, 222, 128, 0.6) 0px 0px 6px 0px", "rgb(226, 232, 240)"],
        bad: ["rgb(248, 113, 113)", "rgba(248, 113, 113, 0.6) 0px 0px 6px 0px", "rgb(226, 232, 240)"],
        plain: ["rgb(148, 163, 184)"],
      });
    }));

  test("the three files carry no inline script or style and load nothing else", async () => {
    const html = readPageFile("/index.html").toString("utf8");
    assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)/i, "inline script");
    assert.doesNotMatch(html, /\son[a-z]+\s*=/i, "inline handler");
    assert.doesNotMatch(html, /<style|\sstyle\s*=/i, "inline style");
    const js = readPageFile("/app.js").toString("utf8");
    assert.doesNotMatch(js, /\b(fetch|XMLHttpRequest|WebSocket|EventSource|importScripts|eval)\s*\(|innerHTML|outerHTML|insertAdjacentHTML|document\.write/);
    const css = readPageFile("/style.css").toString("utf8");
    assert.doesNotMatch(css, /url\(|@import/);
    assert.match(CSP, /script-src 'self'/);
  });
});

describe("choice of screen", PARALLEL, () => {
  const cases = [
    ["first run completed", { value: { first_run_completed: true, seed_node_mode: false, autostart_enabled: false, participate_in_testnet: true } }, "loading-screen", true],
    ["first run not completed", { value: { first_run_completed: false, seed_node_mode: false, autostart_enabled: false, participate_in_testnet: false } }, "welcome-screen", false],
    ["state without first_run_completed", { value: { seed_node_mode: true } }, "welcome-screen", false],
    ["state that is no object", { value: null }, "welcome-screen", false],
    ["onboarding call fails", { error: "desktop runtime busy" }, "loading-screen", true],
  ];
  for (const [name, reply, screen, starts] of cases) {
    test(`${name}: ${screen}${starts ? " and the node starts" : ", no node start"}`, () =>
      withPage({ replies: { desktop_get_onboarding_state: reply, desktop_bootstrap: { hold: true } } }, async (h) => {
        await h.untilScreen(screen);
        await h.advance(3000); // two poll rounds: still the same screen
        assert.equal(await h.screen(), screen);
        assert.equal(await h.count("desktop_bootstrap"), starts ? 1 : 0);
        assert.equal(await h.count("desktop_get_onboarding_state"), 1);
      }));
  }

  test("view=settings: the settings screen, no onboarding check, no node start", () =>
    withPage({ query: "?view=settings" }, async (h) => {
      await h.untilScreen("settings-screen");
      await h.untilCalled("desktop_get_autostart_enabled");
      await h.advance(3000);
      assert.equal(await h.count("desktop_get_onboarding_state"), 0);
      assert.equal(await h.count("desktop_bootstrap"), 0);
      assert.equal(await h.visible("#details-section"), false);
      const names = await h.names();
      assert.ok(names.indexOf("desktop_get_seed_node_mode") < names.indexOf("desktop_get_autostart_enabled"));
    }));

  test("a view other than exactly settings is the normal start", () =>
    withPage({ query: "?view=Settings" }, async (h) => {
      await h.untilScreen("loading-screen");
      await h.untilCalled("desktop_bootstrap");
    }, { navigations: [DASHBOARD] }));
});

describe("no bridge", PARALLEL, () => {
  test("loading screen with the bridge text; controls call nothing; Open Dashboard still navigates", () =>
    withPage({ bridge: false }, async (h) => {
      await h.untilScreen("loading-screen");
      assert.equal(await h.text("#status-line"), BRIDGE_MISSING);
      assert.equal(await h.text("#status-subline"), "Connecting...");
      assert.equal(await h.visible(".spinner"), false, "nothing is under way");
      await h.screenshot("loading-no-bridge");
      await h.page.evaluate(() => (document.getElementById("status-line").textContent = "changed"));
      await h.page.click("#retry-btn");
      assert.equal(await h.text("#status-line"), BRIDGE_MISSING);
      await h.advance(4500);
      for (const id of ["diag-app-version", "diag-last-error", "seed-running", "seed-uptime"]) assert.equal(await h.text("#" + id), "-");
      assert.equal(await h.text("#log-box"), "");
      await h.page.click("#show-details-btn");
      assert.equal(await h.visible("#details-section"), true);
      await h.page.click("#open-btn");
      await h.expectNavigation(DEFAULT_DASHBOARD, "push");
    }, { navigations: [DEFAULT_DASHBOARD] }));

  test("settings view: toggles off and staying off, every value a dash, the reason shown", () =>
    withPage({ query: "?view=settings", bridge: false }, async (h) => {
      await h.untilScreen("settings-screen");
      await h.advance(3000);
      await h.page.click("#seed-node-mode-toggle");
      await h.page.click("label:has(#autostart-toggle)");
      const state = await h.page.evaluate(() => ({
        toggles: [document.getElementById("seed-node-mode-toggle").checked, document.getElementById("autostart-toggle").checked],
        values: [...document.querySelectorAll("#settings-screen .grid .value")].map((v) => v.textContent),
        panels: ["seed-setup-section", "duckdns-section", "connectivity-section"].map((id) => document.getElementById(id).classList.contains("hidden")),
        error: document.getElementById("seed-node-mode-error").textContent,
      }));
      assert.deepEqual(state.toggles, [false, false]);
      assert.ok(state.values.every((v) => v === "-"));
      assert.deepEqual(state.panels, [true, true, true]);
      assert.equal(state.error, BRIDGE_MISSING);
      await h.screenshot("settings-no-bridge");
      await h.page.click("#settings-open-dashboard-btn");
      await h.expectNavigation(DEFAULT_DASHBOARD, "push");
    }, { navigations: [DEFAULT_DASHBOARD] }));
});

describe("welcome screen", PARALLEL, () => {
  const firstRun = { desktop_get_onboarding_state: { value: { first_run_completed: false } } };
  const TRAY_INTRO = "A few quick choices before you get started. You can change any of these later from the tray icon's Settings menu.";
  const WINDOW_INTRO =
    "A few quick choices before you get started. You can change any of these later from Settings in this window's menu (the ☰ button at the top right).";

  const intros = [
    ["with a tray icon", true, TRAY_INTRO],
    ["without a tray icon", false, WINDOW_INTRO],
    ["from a desktop that does not say", undefined, TRAY_INTRO],
  ];
  for (const [name, tray, expected] of intros) {
    test(`the introduction names where the settings are ${name}`, () =>
      withPage({ replies: { desktop_get_onboarding_state: { value: { first_run_completed: false, tray_icon: tray } } } }, async (h) => {
        await h.untilScreen("welcome-screen");
        assert.equal(await h.text("#welcome-intro"), expected);
        if (tray === false) await h.screenshot("welcome-without-tray");
      }));
  }

  test("shows the three choices; the whole card toggles its box", () =>
    withPage({ replies: firstRun }, async (h) => {
      await h.untilScreen("welcome-screen");
      await h.screenshot("welcome");
      await h.page.click("#welcome-screen .welcome-option:nth-of-type(1) .option-desc");
      await h.page.click("#welcome-screen .welcome-option:nth-of-type(3) .toggle-title");
      const boxes = await h.page.evaluate(() => ["welcome-seed-mode", "welcome-autostart", "welcome-testnet"].map((id) => document.getElementById(id).checked));
      assert.deepEqual(boxes, [true, false, false]);
      await h.advance(15000); // no time-out moves it on
      assert.equal(await h.screen(), "welcome-screen");
      assert.equal(await h.count("desktop_bootstrap"), 0);
    }));

  const finishes = [
    ["Continue", "#welcome-continue-btn", "desktop_complete_first_run", { seedNodeMode: true, autostartEnabled: true, participateInTestnet: true }, { value: null }],
    ["Continue with a failing first-run call", "#welcome-continue-btn", "desktop_complete_first_run", { seedNodeMode: true, autostartEnabled: true, participateInTestnet: true }, { error: "Ayarlar dosyasi yazilamadi" }],
    ["Skip", "#welcome-skip-btn", "desktop_skip_first_run", {}, { value: null }],
    ["Skip with a failing call", "#welcome-skip-btn", "desktop_skip_first_run", {}, { error: "Ayarlar dosyasi yazilamadi" }],
  ];
  for (const [name, button, command, args, reply] of finishes) {
    test(`${name}: sends ${command}, then the loading screen starts the node`, () =>
      withPage({ replies: { ...firstRun, [command]: { hold: true }, desktop_bootstrap: { hold: true } } }, async (h) => {
        await h.untilScreen("welcome-screen");
        await h.page.click("#welcome-autostart");
        await h.page.click("#welcome-seed-mode");
        await h.page.click(button);
        await h.untilCalled(command);
        assert.deepEqual(
          await h.page.evaluate(() => [document.getElementById("welcome-continue-btn").disabled, document.getElementById("welcome-skip-btn").disabled]),
          [true, true]
        );
        assert.equal(await h.screen(), "welcome-screen", "waits for the answer");
        await h.release(command, reply);
        await h.untilScreen("loading-screen");
        await h.untilCalled("desktop_bootstrap");
        const sent = (await h.calls()).find((c) => c.name === command);
        assert.deepEqual(sent.args, args);
        assert.equal(await h.text("#status-line"), "Starting QELN Node...");
        assert.equal(await h.text("#status-subline"), "Connecting...");
      }));
  }
});

describe("loading screen", PARALLEL, () => {
  test("starting: status texts while the bootstrap is under way", () =>
    withPage({ replies: { desktop_bootstrap: { hold: true } } }, async (h) => {
      await h.untilScreen("loading-screen");
      await h.untilCalled("desktop_bootstrap");
      await h.advance(1500);
      await h.untilText("#log-box", healthyReplies().desktop_logs.value.join("\n"));
      assert.equal(await h.text("#status-line"), "Starting QELN Node...");
      assert.equal(await h.text("#status-subline"), "Connecting...");
      assert.equal(await h.visible("#error-line"), false);
      assert.equal(await h.visible(".spinner"), true);
      await h.screenshot("loading-started");
      await h.page.click("#show-details-btn");
      assert.equal(await h.text("#show-details-btn"), "Hide Details");
      await h.screenshot("loading-started-details");
    }));

  test("ready: message, diagnostics and logs refreshed, hand-over 1000 ms later by a replacing navigation", () =>
    withPage({}, async (h) => {
      await untilLoadingReady(h);
      assert.equal(await h.text("#status-line"), "Connected to running QELN node.");
      const names = await h.names();
      const boot = names.indexOf("desktop_bootstrap");
      assert.deepEqual(names.slice(boot + 1).filter((n) => n === "desktop_diagnostics" || n === "desktop_logs"), ["desktop_diagnostics", "desktop_logs"]);
      assert.equal(await h.text("#diag-app-version"), "0.4.5");
      await h.screenshot("loading-ready");
      await h.advance(999);
      assert.deepEqual(h.navigations, [], "no navigation");
      await h.advance(1);
      await h.expectNavigation(DASHBOARD, "replace");
    }, { navigations: [DASHBOARD] }));

  test("ready with an empty message: \"QELN node ready.\"; a newer dashboard address from diagnostics wins", () =>
    withPage({
      replies: {
        desktop_bootstrap: { value: { ...healthyReplies().desktop_bootstrap.value, message: "", dashboard_url: "http://127.0.0.1:38333/" } },
        desktop_diagnostics: { value: diagnostics({ dashboard_url: "http://127.0.0.1:38334/" }) },
      },
    }, async (h) => {
      await untilLoadingReady(h);
      assert.equal(await h.text("#status-line"), "QELN node ready.");
      await h.advance(1000);
      await h.expectNavigation("http://127.0.0.1:38334/", "replace");
    }, { navigations: ["http://127.0.0.1:38334/"] }));

  test("a bootstrap result without a dashboard address hands over to the default one", () =>
    withPage({
      replies: {
        desktop_bootstrap: { value: { success: true, message: "ok", update_required: false } },
        desktop_diagnostics: { value: diagnostics({ dashboard_url: "" }) },
      },
    }, async (h) => {
      await untilLoadingReady(h);
      await h.advance(1000);
      await h.expectNavigation(DEFAULT_DASHBOARD, "replace");
    }, { navigations: [DEFAULT_DASHBOARD] }));

  test("Open Dashboard navigates at once (an ordinary navigation), ready or not", () =>
    withPage({ replies: { desktop_bootstrap: { hold: true } } }, async (h) => {
      await h.untilCalled("desktop_bootstrap");
      await h.advance(1500);
      await h.untilText("#diag-app-version", "0.4.5");
      await h.page.click("#open-btn");
      await h.expectNavigation(DASHBOARD, "push");
    }, { navigations: [DASHBOARD] }));

  test("failed: the node's exit text and last log lines at once, diagnostics and logs, Retry Start", () => {
    const exit = [
      "QELN node exited during start (exit code: 1)",
      "last lines of crash.log:",
      "config dosyasi okunamadi: /opt/qeln/config/testnet.toml",
      "thread 'main' panicked",
    ].join("\n");
    const logs = ["[12:00:01] bootstrap requested", "[12:00:02] node child exited: exit code: 1", "[12:00:02] " + exit.split("\n")[2]];
    return withPage({
      replies: {
        desktop_bootstrap: { error: exit },
        desktop_diagnostics: { value: diagnostics({ last_error: exit, last_crash_error: "exit code: 1", restart_count: 2, warnings: ["Last startup error: " + exit.split("\n")[0]] }) },
        desktop_logs: { value: logs },
      },
    }, async (h) => {
      await h.untilText("#status-line", "QELN node failed to start.");
      assert.equal(await h.text("#status-subline"), "Use Retry Start to try again.");
      assert.equal(await h.text("#error-line"), exit);
      assert.equal(await h.visible("#error-line"), true);
      // The lines stay lines on screen.
      assert.equal(await h.page.locator("#error-line").innerText(), exit);
      await h.untilText("#log-box", logs.join("\n"));
      assert.equal(await h.text("#diag-last-crash"), "exit code: 1");
      assert.equal(await h.text("#diag-restart-count"), "2");
      assert.equal(await h.page.isEnabled("#retry-btn"), true);
      assert.equal(await h.visible(".spinner"), false, "the spinner stops with the start");
      await h.page.click("#show-details-btn");
      await h.screenshot("loading-failed");
      await h.advance(6000);
      assert.equal(await h.screen(), "loading-screen");
      assert.deepEqual(h.navigations, [], "no navigation");

      // Retry: the error line empties and hides while the new start runs.
      await h.setReply("desktop_bootstrap", { hold: true });
      await h.setReply("desktop_diagnostics", { value: diagnostics() });
      await h.page.click("#retry-btn");
      await h.untilCalled("desktop_bootstrap", 2);
      assert.equal(await h.text("#status-line"), "Starting QELN Node...");
      assert.equal(await h.text("#status-subline"), "Connecting...");
      assert.deepEqual([await h.text("#error-line"), await h.visible("#error-line")], ["", false]);
      assert.equal(await h.visible(".spinner"), true);
      await h.release("desktop_bootstrap", healthyReplies().desktop_bootstrap);
      await untilLoadingReady(h);
      await h.advance(1000);
      await h.expectNavigation(DASHBOARD, "replace");
    }, { navigations: [DASHBOARD] });
  });

  test("a child that dies while the start still waits: its exit text shows from the next diagnostics", () =>
    withPage({ replies: { desktop_bootstrap: { hold: true } } }, async (h) => {
      await h.untilCalled("desktop_bootstrap");
      await h.setReply("desktop_diagnostics", { value: diagnostics({ last_error: "node exited: signal: 9 (SIGKILL)", last_crash_error: "signal: 9 (SIGKILL)" }) });
      await h.advance(1500);
      await h.untilText("#error-line", "node exited: signal: 9 (SIGKILL)");
      assert.equal(await h.visible("#error-line"), true);
      assert.equal(await h.text("#diag-last-crash"), "signal: 9 (SIGKILL)");
      assert.equal(await h.page.isEnabled("#retry-btn"), true);
      // An empty last error later leaves the line as it is.
      await h.setReply("desktop_diagnostics", { value: diagnostics({ last_error: "" }) });
      await h.advance(1500);
      await h.untilText("#diag-last-error", "-");
      assert.equal(await h.text("#error-line"), "node exited: signal: 9 (SIGKILL)");
    }));

  test("a failure without text still shows something", () =>
    withPage({ replies: { desktop_bootstrap: { error: "" } } }, async (h) => {
      await h.untilText("#status-line", "QELN node failed to start.");
      assert.equal(await h.text("#error-line"), "unknown error");
    }));

  test("Retry Start while a start still waits sends a second bootstrap", () =>
    withPage({ replies: { desktop_bootstrap: { hold: true } } }, async (h) => {
      await h.untilCalled("desktop_bootstrap");
      await h.page.click("#retry-btn");
      await h.untilCalled("desktop_bootstrap", 2);
    }));

  test("Show Details shows and hides the diagnostics panel; a screen change leaves it", () =>
    withPage({ replies: { desktop_get_onboarding_state: { value: { first_run_completed: false } } } }, async (h) => {
      await h.untilScreen("welcome-screen");
      await h.page.evaluate(() => document.getElementById("show-details-btn").click());
      assert.equal(await h.visible("#details-section"), true);
      assert.equal(await h.text("#show-details-btn"), "Hide Details");
      await h.page.click("#welcome-skip-btn");
      await h.untilScreen("loading-screen");
      assert.equal(await h.visible("#details-section"), true);
      await h.page.click("#show-details-btn");
      assert.equal(await h.visible("#details-section"), false);
      assert.equal(await h.text("#show-details-btn"), "Show Details");
    }, { navigations: [DASHBOARD] }));
});

describe("update required", PARALLEL, () => {
  const updateBoot = (url) => ({
    value: {
      success: false,
      message: "Yeni bir QELN sürümü yayınlandı. Devam etmek için güncelleyin.",
      rpc_url: DASHBOARD + "api/status",
      dashboard_url: DASHBOARD,
      started_by_app: false,
      update_required: true,
      update_download_url: url,
    },
  });

  const NOT_STARTED = "QELN node was not started because a newer version is available.";
  const STOPPED = "QELN node was stopped because a newer version is available.";

  // No node ran (the diagnostics say none was stopped) unless `subline` says otherwise.
  async function expectUpdateState(h, url, subline = NOT_STARTED) {
    await h.untilText("#status-line", "Update required.");
    await h.untilText("#status-subline", subline);
    assert.equal(await h.text("#error-line"), "A new QELN version is available. Please update to continue: " + (url || ""));
    assert.equal(await h.visible("#error-line"), true);
    assert.equal(await h.page.isDisabled("#retry-btn"), true);
    assert.equal(await h.text("#open-btn"), "Download Update");
    assert.equal(await h.visible(".spinner"), false);
  }

  test("by the bootstrap result: final state, no hand-over, Download Update opens the download", () =>
    withPage({ replies: { desktop_bootstrap: updateBoot(DOWNLOAD) } }, async (h) => {
      await expectUpdateState(h, DOWNLOAD);
      await h.screenshot("loading-update-required");
      await h.setReply("desktop_diagnostics", { value: diagnostics({ last_error: "a later error" }) });
      await h.advance(6000);
      assert.deepEqual(h.navigations, [], "no navigation");
      await expectUpdateState(h, DOWNLOAD); // a later last error does not hide the notice
      assert.equal(await h.text("#diag-last-error"), "a later error");
      await h.page.click("#open-btn");
      await h.expectNavigation(DOWNLOAD, "push");
    }, { navigations: [DOWNLOAD] }));

  const noAddress = [
    ["no download address", null],
    ["an address that is no web address", "javascript:alert(1)"],
  ];
  for (const [name, url] of noAddress) {
    test(`with ${name}: Download Update does nothing`, () =>
      withPage({ replies: { desktop_bootstrap: updateBoot(url) } }, async (h) => {
        await expectUpdateState(h, url);
        await h.page.click("#open-btn");
        await h.advance(1500);
        assert.deepEqual(h.navigations, [], "no navigation");
      }));
  }

  test("by a diagnostics report within the second before the hand-over: the hand-over is cancelled", () =>
    withPage({ replies: { desktop_bootstrap: { ...healthyReplies().desktop_bootstrap, delay: 1000 } } }, async (h) => {
      // The bootstrap answers at 1 s, its diagnostics at once; the poll at 1.5 s requires an update.
      await h.onceReply("desktop_diagnostics", { value: diagnostics() });
      await h.setReply("desktop_diagnostics", { value: diagnostics({ update_required: true, update_download_url: DOWNLOAD }) });
      await h.advance(1000);
      await untilLoadingReady(h);
      await h.advance(500);
      await expectUpdateState(h, DOWNLOAD);
      await h.advance(6000);
      assert.deepEqual(h.navigations, [], "no navigation");
      assert.equal(await h.text("#diag-app-version"), "0.4.5");
    }, { navigations: [] }));

  const UPDATE_NOTICE =
    "Update required: the QELN node was stopped because a newer version is available. These settings still work without it.";

  test("a node that ran and was stopped for the release is said to be stopped, one never started not", () =>
    withPage({
      replies: {
        desktop_bootstrap: updateBoot(DOWNLOAD),
        desktop_diagnostics: { value: diagnostics({ update_required: true, update_download_url: DOWNLOAD, node_stopped_for_update: true }) },
      },
    }, async (h) => {
      await expectUpdateState(h, DOWNLOAD, STOPPED);
      await h.setReply("desktop_diagnostics", { value: diagnostics({ update_required: true, update_download_url: DOWNLOAD, node_stopped_for_update: false }) });
      await h.advance(1500);
      await expectUpdateState(h, DOWNLOAD, NOT_STARTED);
      assert.deepEqual(h.navigations, [], "no navigation");
    }));

  test("the update screen's Settings opens the settings view", () =>
    withPage({ replies: { desktop_bootstrap: updateBoot(DOWNLOAD) } }, async (h) => {
      await expectUpdateState(h, DOWNLOAD);
      assert.equal(await h.visible("#update-settings-btn"), true);
      await h.page.click("#update-settings-btn");
      await h.expectNavigation(ORIGIN + "/index.html?view=settings", "push");
    }, { navigations: [ORIGIN + "/index.html?view=settings"] }));

  // Start at login, seed mode and the first-time setup work without a node:
  // the view stays, says why the node is gone and offers the download.
  for (const [name, before] of [
    ["reached while the settings view shows", diagnostics()],
    ["already required when the settings view loads", null],
  ]) {
    test(`${name}: the settings view stays, with the notice and Download Update`, () =>
      withPage({ query: "?view=settings" }, async (h) => {
        await h.untilScreen("settings-screen");
        await h.untilCalled("desktop_get_autostart_enabled");
        if (before) {
          await h.advance(1500);
          await h.untilCalled("desktop_diagnostics");
        }
        await h.setReply("desktop_diagnostics", { value: diagnostics({ update_required: true, update_download_url: DOWNLOAD, last_error: "QELN node stopped because a newer version is available.", node_stopped_for_update: true }) });
        await h.advance(1500);
        await h.untilText("#status-line", "Update required.");
        assert.equal(await h.screen(), "settings-screen");
        assert.equal(await h.visible("#settings-update-notice"), true);
        assert.equal(await h.text("#settings-update-notice"), UPDATE_NOTICE);
        assert.equal(await h.text("#settings-open-dashboard-btn"), "Download Update");
        if (!before) await h.screenshot("settings-update-required");
        await h.advance(4500);
        assert.equal(await h.screen(), "settings-screen");
        assert.equal(await h.count("desktop_bootstrap"), 0);

        await h.page.click("#autostart-toggle");
        await h.untilCalled("desktop_set_autostart_enabled");
        const sent = (await h.calls()).filter((c) => c.name === "desktop_set_autostart_enabled").map((c) => c.args);
        assert.deepEqual(sent, [{ enabled: true }]);
        await h.page.click("#settings-open-dashboard-btn");
        await h.expectNavigation(DOWNLOAD, "push");
      }, { navigations: [DOWNLOAD] }));
  }

  test("reached while the welcome screen shows: a later bootstrap shows its message but never hands over", () =>
    withPage({
      replies: {
        desktop_get_onboarding_state: { value: { first_run_completed: false } },
        desktop_diagnostics: { value: diagnostics({ update_required: true, update_download_url: DOWNLOAD }) },
      },
    }, async (h) => {
      await h.untilScreen("welcome-screen");
      await h.advance(1500);
      await h.untilText("#status-line", "Update required.");
      await h.setReply("desktop_diagnostics", { value: diagnostics() });
      await h.page.click("#welcome-continue-btn");
      await h.untilScreen("loading-screen");
      await h.untilText("#status-line", "Connected to running QELN node.");
      await h.advance(5000);
      assert.deepEqual(h.navigations, [], "no navigation");
      assert.equal(await h.page.isDisabled("#retry-btn"), true);
      assert.equal(await h.text("#error-line"), "A new QELN version is available. Please update to continue: " + DOWNLOAD);
      assert.equal(await h.visible("#error-line"), true);
    }));
});

describe("a node that is down", PARALLEL, () => {
  const CRASH = "node process exited unexpectedly: signal: 9 (SIGKILL)";
  const down = (changes = {}) => diagnostics({ rpc_ready: false, last_error: CRASH, last_crash_error: CRASH, restart_count: 2, restart_attempt: 2, ...changes });

  test("a restart under way: when it comes, then that it runs, then the dashboard once the node answers", () =>
    withPage({ replies: { desktop_bootstrap: { error: "QELN node exited during start-up (exit code: 1); last output: dying" } } }, async (h) => {
      await h.untilText("#status-line", "QELN node failed to start.");
      await h.setReply("desktop_diagnostics", { value: down({ restart_in_seconds: 8 }) });
      await h.advance(1500);
      await h.untilText("#status-subline", "QELN Desktop starts it again in 8 s (restart attempt 2).");
      assert.equal(await h.text("#status-line"), "The QELN node stopped.");
      assert.equal(await h.text("#error-line"), CRASH);
      assert.equal(await h.visible(".spinner"), true, "something is under way");
      await h.screenshot("loading-restart-backoff");
      await h.setReply("desktop_diagnostics", { value: down({ restart_in_seconds: 125 }) });
      await h.advance(1500);
      await h.untilText("#status-subline", "QELN Desktop starts it again in 2 min 5 s (restart attempt 2).");
      // That attempt failed: the countdown is to the next one, not yet counted.
      await h.setReply("desktop_diagnostics", { value: down({ restart_in_seconds: 7, restart_attempt: 3 }) });
      await h.advance(1500);
      await h.untilText("#status-subline", "QELN Desktop starts it again in 7 s (restart attempt 3).");
      await h.setReply("desktop_diagnostics", { value: down({ restart_in_seconds: 0 }) });
      await h.advance(1500);
      await h.untilText("#status-subline", "QELN Desktop is starting it again (restart attempt 2)...");
      assert.deepEqual(h.navigations, [], "no navigation while it is down");

      await h.setReply("desktop_diagnostics", { value: diagnostics({ rpc_ready: true, restart_count: 2 }) });
      await h.advance(1500);
      await h.untilText("#status-line", "QELN node is running again.");
      assert.equal(await h.visible("#error-line"), false);
      assert.equal(await h.count("desktop_bootstrap"), 1, "the page started nothing itself");
      await h.advance(999);
      assert.deepEqual(h.navigations, [], "no navigation yet");
      await h.advance(1);
      await h.expectNavigation(DASHBOARD, "replace");
    }, { navigations: [DASHBOARD] }));

  test("a start that keeps failing: the status names its cause while it repeats, not a node that stopped", () => {
    const MISSING = "QELN node binary bulunamadi. scripts/build_desktop ile release binary hazirlayin.";
    const BUSY = "QELN node already running or RPC port is busy.";
    const failing = (cause, changes = {}) =>
      down({ last_error: cause, last_crash_error: null, start_failure: cause, start_failure_repeats: 1, ...changes });
    return withPage({ replies: { desktop_bootstrap: { error: MISSING } } }, async (h) => {
      await h.untilText("#status-line", "QELN node failed to start.");
      assert.equal(await h.text("#error-line"), MISSING);
      await h.setReply("desktop_diagnostics", { value: failing(MISSING, { restart_in_seconds: 4 }) });
      await h.advance(1500);
      await h.untilText("#status-line", "QELN node cannot start: " + MISSING);
      assert.equal(await h.text("#status-subline"), "QELN Desktop tries again in 4 s (restart attempt 2).");
      assert.equal(await h.visible("#error-line"), false, "the status line says it already");
      assert.equal(await h.page.isEnabled("#retry-btn"), true);
      await h.setReply("desktop_diagnostics", { value: failing(MISSING, { restart_in_seconds: 0, start_failure_repeats: 3 }) });
      await h.advance(1500);
      await h.untilText("#status-subline", "It failed the same way 3 times in a row. QELN Desktop is trying again (restart attempt 2)...");
      await h.screenshot("loading-cannot-start");
      // Another cause: it is named instead.
      await h.setReply("desktop_diagnostics", { value: failing(BUSY, { restart_in_seconds: 8, restart_attempt: 3 }) });
      await h.advance(1500);
      await h.untilText("#status-line", "QELN node cannot start: " + BUSY);
      assert.equal(await h.text("#status-subline"), "QELN Desktop tries again in 8 s (restart attempt 3).");
      // A node that ran and died is one that stopped; its error shows.
      await h.setReply("desktop_diagnostics", { value: down({ restart_in_seconds: 2, restart_attempt: 4 }) });
      await h.advance(1500);
      await h.untilText("#status-line", "The QELN node stopped.");
      assert.equal(await h.text("#status-subline"), "QELN Desktop starts it again in 2 s (restart attempt 4).");
      assert.equal(await h.text("#error-line"), CRASH);
      assert.equal(await h.visible("#error-line"), true);
      assert.equal(await h.count("desktop_bootstrap"), 1, "the page started nothing itself");
    });
  });

  test("another program on the RPC port: named while the desktop waits for the port, then the node's first start", () => {
    const HELD = "something other than a QELN node answers on 127.0.0.1:28332";
    return withPage({ replies: { desktop_bootstrap: { error: HELD } } }, async (h) => {
      await h.untilText("#status-line", "QELN node failed to start.");
      await h.setReply("desktop_diagnostics", { value: down({ last_error: HELD, last_crash_error: null, restart_count: 0, start_failure: HELD, start_failure_repeats: 2, waiting_for_port: true }) });
      await h.advance(1500);
      await h.untilText("#status-line", "QELN node cannot start: " + HELD);
      assert.equal(await h.text("#status-subline"), "It failed the same way 2 times in a row. QELN Desktop starts it as soon as the port is free.");
      assert.equal(await h.visible("#error-line"), false, "the status line says it already");
      assert.equal(await h.visible(".spinner"), true, "the desktop waits for the port");
      await h.screenshot("loading-port-held");
      // The port is free: the supervisor's start comes, and it is the node's first.
      await h.setReply("desktop_diagnostics", { value: down({ last_error: null, last_crash_error: null, restart_count: 1, restart_attempt: 1, restart_in_seconds: 2 }) });
      await h.advance(1500);
      await h.untilText("#status-line", "The RPC port is free now.");
      assert.equal(await h.text("#status-subline"), "QELN Desktop starts the node in 2 s.");
      await h.setReply("desktop_diagnostics", { value: down({ last_error: null, last_crash_error: null, restart_count: 1, restart_attempt: 1, restart_in_seconds: 0 }) });
      await h.advance(1500);
      await h.untilText("#status-subline", "QELN Desktop is starting the node...");
      await h.setReply("desktop_diagnostics", { value: diagnostics({ rpc_ready: true, restart_count: 1 }) });
      await h.advance(1500);
      await h.untilText("#status-line", "QELN node started.");
      assert.equal(await h.count("desktop_bootstrap"), 1, "the page started nothing itself");
      await h.advance(1000);
      await h.expectNavigation(DASHBOARD, "replace");
    }, { navigations: [DASHBOARD] });
  });

  test("view=status with the desktop's own node that does not answer: it runs, not gone; the dashboard once it answers", () =>
    withPage({ query: "?view=status", replies: { desktop_diagnostics: { value: down({ last_error: null, last_crash_error: null, restart_count: 0, rpc_silent: true, started_by_app: true }) } } }, async (h) => {
      await h.untilText("#status-line", "QELN node is not answering.");
      assert.equal(await h.text("#status-subline"), "It runs, but does not answer within 2 s. The dashboard opens once it answers.");
      await h.screenshot("status-view-node-not-answering");
      // Something else that does not answer is no node of the desktop's.
      await h.setReply("desktop_diagnostics", { value: down({ last_error: null, last_crash_error: null, restart_count: 0, rpc_silent: true, started_by_app: false }) });
      await h.advance(1500);
      await h.untilText("#status-line", "QELN node is not running.");
      await h.setReply("desktop_diagnostics", { value: diagnostics({ rpc_ready: true }) });
      await h.advance(1500);
      await h.untilText("#status-line", "QELN node is running again.");
      await h.advance(1000);
      await h.expectNavigation(DASHBOARD, "replace");
    }, { navigations: [DASHBOARD] }));

  test("a node that answers while the start still waits is the start's: no second hand-over", () =>
    withPage({ replies: { desktop_bootstrap: { hold: true }, desktop_diagnostics: { value: diagnostics({ rpc_ready: true }) } } }, async (h) => {
      await h.untilCalled("desktop_bootstrap");
      await h.advance(4500);
      assert.equal(await h.text("#status-line"), "Starting QELN Node...");
      assert.deepEqual(h.navigations, [], "no navigation");
    }));

  test("view=status: no start, no onboarding check; says the node is not running; the dashboard once it is back", () =>
    withPage({ query: "?view=status", replies: { desktop_diagnostics: { value: down({ last_error: null, last_crash_error: null, restart_count: 0 }) } } }, async (h) => {
      await h.untilScreen("loading-screen");
      await h.untilText("#status-line", "QELN node is not running.");
      assert.equal(await h.text("#status-subline"), "The dashboard needs a running node: use Retry Start to start it.");
      assert.equal(await h.visible(".spinner"), false);
      assert.equal(await h.page.isEnabled("#retry-btn"), true);
      await h.screenshot("status-view-no-node");
      await h.advance(3000);
      assert.equal(await h.count("desktop_bootstrap"), 0);
      assert.equal(await h.count("desktop_get_onboarding_state"), 0);

      // A restart by the desktop, then the node answers.
      await h.setReply("desktop_diagnostics", { value: down({ restart_in_seconds: 2, restart_count: 1, restart_attempt: 1 }) });
      await h.advance(1500);
      await h.untilText("#status-subline", "QELN Desktop starts it again in 2 s (restart attempt 1).");
      await h.setReply("desktop_diagnostics", { value: diagnostics({ rpc_ready: true }) });
      await h.advance(1500);
      await h.untilText("#status-line", "QELN node is running again.");
      await h.advance(1000);
      await h.expectNavigation(DASHBOARD, "replace");
    }, { navigations: [DASHBOARD] }));

  test("view=status with a node that answers: says so and waits for Open Dashboard", () =>
    withPage({ query: "?view=status", replies: { desktop_diagnostics: { value: diagnostics({ rpc_ready: true }) } } }, async (h) => {
      await h.untilText("#status-line", "QELN node is running.");
      assert.equal(await h.text("#status-subline"), "Open Dashboard shows it.");
      await h.advance(4500);
      assert.deepEqual(h.navigations, [], "no navigation by itself");
      await h.page.click("#open-btn");
      await h.expectNavigation(DASHBOARD, "push");
    }, { navigations: [DASHBOARD] }));

  test("view=status: Retry Start starts the node and hands over", () =>
    withPage({ query: "?view=status", replies: { desktop_diagnostics: { value: down() } } }, async (h) => {
      await h.untilText("#status-line", "QELN node is not running.");
      await h.page.click("#retry-btn");
      await h.untilCalled("desktop_bootstrap");
      await h.setReply("desktop_diagnostics", { value: diagnostics({ rpc_ready: true }) });
      await untilLoadingReady(h);
      await h.advance(1000);
      await h.expectNavigation(DASHBOARD, "replace");
    }, { navigations: [DASHBOARD] }));
});

describe("pollers", PARALLEL, () => {
  test("five pollers every 1500 ms in order, three of them also at once; never status or shutdown", () =>
    withPage({ query: "?view=settings" }, async (h) => {
      await h.untilCalled("desktop_get_autostart_enabled");
      const first = (await h.names()).filter((n) => POLL_COMMANDS.includes(n));
      assert.deepEqual(first, ["desktop_seed_status", "desktop_get_seed_setup_report", "desktop_is_seed_setup_running", "desktop_get_connectivity_report"]);
      for (let round = 1; round <= 3; round++) {
        const before = (await h.names()).length;
        await h.advance(1499);
        assert.equal((await h.names()).length, before, "nothing before 1500 ms");
        await h.advance(1);
        const tick = (await h.names()).slice(before);
        assert.deepEqual(tick, POLL_COMMANDS, `round ${round}`);
      }
      const names = await h.names();
      assert.ok(!names.includes("desktop_status") && !names.includes("desktop_shutdown"));
    }));

  test("pollers keep running on the welcome screen behind it", () =>
    withPage({ replies: { desktop_get_onboarding_state: { value: { first_run_completed: false } } } }, async (h) => {
      await h.untilScreen("welcome-screen");
      await h.advance(3000);
      for (const n of POLL_COMMANDS) assert.equal(await h.count(n), n === "desktop_logs" || n === "desktop_diagnostics" ? 2 : 3, n);
      await h.untilText("#diag-commit", "1a2b3c4");
    }));

  test("slow bridge: at most one call in flight per poller, and the page goes on", () =>
    withPage({
      query: "?view=settings",
      replies: Object.fromEntries(POLL_COMMANDS.map((n) => [n, { ...healthyReplies()[n], delay: 4000 }])),
    }, async (h) => {
      for (let t = 0; t < 24000; t += 500) await h.advance(500);
      const state = await h.page.evaluate(() => ({ max: window.__fake.maxInFlight, calls: window.__fake.names() }));
      for (const n of POLL_COMMANDS) {
        assert.equal(state.max[n], 1, n);
        const count = state.calls.filter((c) => c === n).length;
        assert.ok(count >= 4 && count <= 7, `${n}: ${count} calls`);
      }
      assert.equal(await h.text("#seed-running"), "Running");
      assert.equal(await h.text("#diag-app-version"), "0.4.5");
    }));

  test("a bridge that never answers: one call per poller, however long", () =>
    withPage({
      query: "?view=settings",
      replies: Object.fromEntries(POLL_COMMANDS.map((n) => [n, { hold: true }])),
    }, async (h) => {
      for (let t = 0; t < 15000; t += 1500) await h.advance(1500);
      for (const n of POLL_COMMANDS) assert.equal(await h.count(n), 1, n);
      // Once answered, the next tick calls again.
      await h.release("desktop_logs", { value: ["late"] });
      await h.untilText("#log-box", "late");
      await h.advance(1500);
      assert.equal(await h.count("desktop_logs"), 2);
      assert.equal(await h.count("desktop_diagnostics"), 1);
    }));

  test("the refresh after a bootstrap waits for the poll in flight and then asks afresh", () =>
    withPage({
      replies: {
        desktop_bootstrap: { ...healthyReplies().desktop_bootstrap, delay: 2000 },
        desktop_diagnostics: { value: diagnostics(), delay: 4000 },
      },
    }, async (h) => {
      // The poll at 1.5 s is in flight until 5.5 s; the bootstrap answers at 2 s.
      for (let t = 0; t < 5000; t += 500) await h.advance(500);
      assert.equal(await h.count("desktop_diagnostics"), 1);
      assert.equal(await h.text("#status-line"), "Connected to running QELN node.");
      await h.advance(500);
      await h.untilCalled("desktop_diagnostics", 2);
      const calls = (await h.calls()).filter((c) => c.name === "desktop_diagnostics").map((c) => c.at);
      assert.equal(calls[1] - calls[0], 4000, "asked when the first answered");
      assert.equal(await h.page.evaluate(() => window.__fake.maxInFlight.desktop_diagnostics), 1);
      // That refresh answers at 9.5 s; the hand-over follows one second later.
      await h.advance(4999);
      assert.deepEqual(h.navigations, [], "no navigation");
      await h.advance(1);
      await h.expectNavigation(DASHBOARD, "replace");
    }, { navigations: [DASHBOARD] }));
});

describe("diagnostics and logs", PARALLEL, () => {
  const fields = [
    ["diag-app-version", "app_version"],
    ["diag-node-version", "node_version"],
    ["diag-commit", "commit"],
    ["diag-node-binary", "node_binary_path"],
    ["diag-rpc-url", "rpc_url"],
    ["diag-data-dir", "data_dir"],
    ["diag-config-path", "config_path"],
    ["diag-last-error", "last_error"],
    ["diag-last-crash", "last_crash_error"],
  ];
  const cases = [
    ["a full report", diagnostics({ last_error: "e1", last_crash_error: "exit code: 3", warnings: ["Node RPC is not reachable on configured localhost port."], restart_count: 7 }),
      { values: "fields", warnings: "Node RPC is not reachable on configured localhost port.", restarts: "7" }],
    ["two warnings, restart count 0", diagnostics({ warnings: ["QELN node already running or RPC port is busy.", "Node RPC is not reachable on configured localhost port."] }),
      { warnings: "QELN node already running or RPC port is busy. | Node RPC is not reachable on configured localhost port.", restarts: "0" }],
    ["nulls and empties", diagnostics({ node_binary_path: null, data_dir: null, config_path: null, last_error: "", last_crash_error: null, commit: "", warnings: [], restart_count: null }),
      { values: "dashes-some", warnings: "-", restarts: "-" }],
    ["warnings that are no list", diagnostics({ warnings: "oops", restart_count: "3" }), { warnings: "-", restarts: "-" }],
  ];
  for (const [name, report, want] of cases) {
    test(`grid: ${name}`, () =>
      withPage({ query: "?view=settings", replies: { desktop_diagnostics: { value: report } } }, async (h) => {
        await h.advance(1500);
        await h.untilText("#diag-warnings", want.warnings);
        assert.equal(await h.text("#diag-restart-count"), want.restarts);
        for (const [id, key] of fields) {
          const v = report[key];
          assert.equal(await h.text("#" + id), typeof v === "string" && v !== "" ? v : "-", id);
        }
      }));
  }

  test("values are written as text, never as markup", () =>
    withPage({
      query: "?view=settings",
      replies: {
        desktop_diagnostics: { value: diagnostics({ last_error: '<img src=x id="injected">', node_binary_path: "<b>bold</b>" }) },
        desktop_logs: { value: ['<img src=y id="injected2">', "&amp;"] },
        desktop_seed_status: { value: { ...healthyReplies().desktop_seed_status.value, tip_hash: "<i>x</i>" } },
      },
    }, async (h) => {
      await h.advance(1500);
      await h.untilText("#diag-last-error", '<img src=x id="injected">');
      assert.equal(await h.text("#diag-node-binary"), "<b>bold</b>");
      assert.equal(await h.text("#log-box"), '<img src=y id="injected2">\n&amp;');
      assert.equal(await h.text("#seed-tip-hash"), "<i>x</i>");
      assert.equal(await h.page.evaluate(() => document.querySelectorAll("img, b, i").length), 0);
    }));

  test("a failing diagnostics call names its error in Last Error; a non-object answer is ignored", () =>
    withPage({ query: "?view=settings" }, async (h) => {
      await h.advance(1500);
      await h.untilText("#diag-app-version", "0.4.5");
      await h.setReply("desktop_diagnostics", { value: [1, 2] });
      await h.advance(1500);
      await h.untilCalled("desktop_diagnostics", 2);
      assert.equal(await h.text("#diag-app-version"), "0.4.5");
      await h.setReply("desktop_diagnostics", { error: "diagnostics task panicked: boom" });
      await h.advance(1500);
      await h.untilText("#diag-last-error", "Diagnostics unavailable: diagnostics task panicked: boom");
      assert.equal(await h.text("#diag-app-version"), "0.4.5");
    }));

  test("logs: a list replaces the box oldest first and scrolls to its end; a failure names its error", () => {
    const many = Array.from({ length: 300 }, (_, i) => `[12:00:${String(i % 60).padStart(2, "0")}] line ${i}`);
    return withPage({ query: "?view=settings", replies: { desktop_logs: { value: many } } }, async (h) => {
      await h.page.evaluate(() => document.getElementById("details-section").classList.remove("hidden"));
      await h.advance(1500);
      await h.untilText("#log-box", many.join("\n"));
      const scroll = await h.page.evaluate(() => {
        const b = document.getElementById("log-box");
        return [b.scrollHeight > b.clientHeight, Math.abs(b.scrollTop + b.clientHeight - b.scrollHeight) <= 1, b.getBoundingClientRect().height];
      });
      assert.deepEqual(scroll.slice(0, 2), [true, true]);
      assert.ok(scroll[2] >= 240 && scroll[2] <= 300, `box height ${scroll[2]}`);
      await h.setReply("desktop_logs", { value: { not: "a list" } });
      await h.advance(1500);
      await h.untilCalled("desktop_logs", 2);
      assert.equal(await h.text("#log-box"), many.join("\n"));
      await h.setReply("desktop_logs", { error: "desktop runtime mutex poisoned" });
      await h.advance(1500);
      await h.untilText("#log-box", "Desktop logs unavailable: desktop runtime mutex poisoned");
    });
  });

  test("logs that arrived while the panel was hidden: Show Details opens the box at its end", () => {
    const many = Array.from({ length: 120 }, (_, i) => `[12:00:${String(i % 60).padStart(2, "0")}] line ${i}`);
    return withPage({ replies: { desktop_bootstrap: { hold: true }, desktop_logs: { value: many } } }, async (h) => {
      await h.untilScreen("loading-screen");
      await h.advance(1500);
      await h.untilText("#log-box", many.join("\n"));
      assert.equal(await h.visible("#details-section"), false);
      await h.page.click("#show-details-btn");
      const scroll = await h.page.evaluate(() => {
        const b = document.getElementById("log-box");
        return [b.scrollHeight > b.clientHeight, Math.abs(b.scrollTop + b.clientHeight - b.scrollHeight) <= 1];
      });
      assert.deepEqual(scroll, [true, true]);
      // Hidden and shown again after the user scrolled up: at the end again.
      await h.page.evaluate(() => (document.getElementById("log-box").scrollTop = 0));
      await h.page.click("#show-details-btn");
      await h.page.click("#show-details-btn");
      assert.equal(await h.page.evaluate(() => {
        const b = document.getElementById("log-box");
        return Math.abs(b.scrollTop + b.clientHeight - b.scrollHeight) <= 1;
      }), true);
    });
  });
});

describe("seed-node dashboard", PARALLEL, () => {
  const uptimes = [
    [0, "0h 0m 0s"],
    [59, "0h 0m 59s"],
    [3600, "1h 0m 0s"],
    [3725, "1h 2m 5s"],
    [86401, "24h 0m 1s"],
    [360000 + 59 * 60 + 59, "100h 59m 59s"],
    [null, "-"],
    ["3725", "-"],
  ];
  test("uptime format", () =>
    withPage({ query: "?view=settings" }, async (h) => {
      for (const [seconds, text] of uptimes) {
        await h.setReply("desktop_seed_status", { value: { ...healthyReplies().desktop_seed_status.value, uptime_seconds: seconds } });
        await h.advance(1500);
        await h.untilText("#seed-uptime", text);
      }
    }));

  test("values, a stopped node, and a failing call", () =>
    withPage({ query: "?view=settings" }, async (h) => {
      await h.untilText("#seed-running", "Running");
      const read = () => h.page.evaluate(() => [...document.querySelectorAll("#seed-dashboard-section .value")].map((v) => v.textContent));
      assert.deepEqual(await read(), ["Running", "3", "42", healthyReplies().desktop_seed_status.value.tip_hash, "Online", "127.0.0.1:28333", "1h 2m 5s", "Unknown (not checked)", "-"]);
      await h.setReply("desktop_seed_status", {
        value: { running: false, height: null, tip_hash: null, cumulative_work: null, peer_count: 0, last_peer: null, sync_status: "Offline", uptime_seconds: null, public_reachability: "Unknown (not checked)", last_error: "node stopped", restart_count: 1 },
      });
      await h.advance(1500);
      await h.untilText("#seed-running", "Stopped");
      assert.deepEqual(await read(), ["Stopped", "0", "-", "-", "Offline", "-", "-", "Unknown (not checked)", "node stopped"]);
      await h.setReply("desktop_seed_status", { error: "seed status task panicked: x" });
      await h.advance(1500);
      await h.untilText("#seed-running", "Unavailable: seed status task panicked: x");
      assert.deepEqual((await read()).slice(1), ["0", "-", "-", "Offline", "-", "-", "Unknown (not checked)", "node stopped"]);
    }));
});

describe("seed setup report", PARALLEL, () => {
  // [name, report, running, expected: steps [icon, class, detail], tooltips, banner, cgnat, manual text or null];
  // the connectivity report is `want.conn` (directly reachable unless given).
  const failedUpnp = "Router did not answer the UPnP request";
  const DIRECT = connectivity({ direct_ipv4_ok: true, upnp_ok: true, firewall_ok: true, reachable: true, public_ip: "203.0.113.7" });
  const cases = [
    ["all done", seedReport(), false,
      { steps: [["✓", "done", "Firewall rule for port 28333 present"], ["✓", "done", "Router forwards port 28333 to 192.168.1.20"], ["✓", "done", "203.0.113.7"]], tips: ["Firewall rule for port 28333 present", "Router forwards port 28333 to 192.168.1.20", "203.0.113.7"], banner: true, cgnat: false, manual: null }],
    ["all done but the desktop does not find the node directly reachable: no banner", seedReport(), false,
      { conn: connectivity({ upnp_ok: true, firewall_ok: true, public_ip: "203.0.113.7" }), steps: [["✓", "done"], ["✓", "done"], ["✓", "done"]], banner: false, cgnat: false, manual: null }],
    ["all done but a run in progress", seedReport(), true,
      { steps: [["✓", "done"], ["✓", "done"], ["✓", "done"]], banner: false, cgnat: false, manual: null }],
    ["firewall and router failed", seedReport({ firewall_p2p: "failed", firewall_p2p_detail: "pkexec refused", firewall_rpc: "failed", firewall_rpc_detail: "no ufw", upnp_p2p: "failed", upnp_p2p_detail: failedUpnp }), false,
      { steps: [["!", "failed", "pkexec refused"], ["!", "failed", failedUpnp], ["✓", "done", "203.0.113.7"]], tips: ["pkexec refused", failedUpnp, "203.0.113.7"], banner: false, cgnat: false, manual: "pkexec refused. no ufw. " + UPNP_MANUAL }],
    ["router unsupported: a state of its own, nothing to do by hand; no banner without direct reachability", seedReport({ upnp_p2p: "unsupported", upnp_p2p_detail: "could not determine local IP" }), false,
      { conn: connectivity({ firewall_ok: true, public_ip: "203.0.113.7" }), steps: [["✓", "done"], ["–", "unsupported", "could not determine local IP"], ["✓", "done"]], tips: ["Firewall rule for port 28333 present", "could not determine local IP"], banner: false, cgnat: false, manual: null }],
    ["the RPC rule failed, the P2P rule done: the step and the banner follow the P2P rule", seedReport({ firewall_rpc: "failed", firewall_rpc_detail: "rule for 28332 refused" }), false,
      { steps: [["✓", "done"], ["✓", "done"], ["✓", "done"]], tips: ["Firewall rule for port 28333 present"], banner: true, cgnat: false, manual: "rule for 28332 refused" }],
    ["the RPC port unsupported (loopback only), the P2P rule done", seedReport({ firewall_rpc: "unsupported", firewall_rpc_detail: "not opened: the RPC port 28332 serves on loopback only" }), false,
      { steps: [["✓", "done"], ["✓", "done"], ["✓", "done"]], banner: true, cgnat: false, manual: null }],
    ["the P2P rule failed, the RPC port unsupported", seedReport({ firewall_p2p: "failed", firewall_p2p_detail: "pkexec refused", firewall_rpc: "unsupported" }), false,
      { steps: [["!", "failed"], ["✓", "done"], ["✓", "done"]], tips: ["pkexec refused"], banner: false, cgnat: false, manual: "pkexec refused" }],
    ["the P2P rule unsupported: its manual step is shown", seedReport({ firewall_p2p: "unsupported", firewall_p2p_detail: "nftables is active: allow incoming TCP port 28333 by hand" }), false,
      { steps: [["–", "unsupported", "nftables is active: allow incoming TCP port 28333 by hand"], ["✓", "done"], ["✓", "done"]], banner: false, cgnat: false, manual: "nftables is active: allow incoming TCP port 28333 by hand" }],
    ["a P2P rule to open by hand and a router that did not answer: two sentences", seedReport({ firewall_p2p: "unsupported", firewall_p2p_detail: "nftables is active: allow incoming TCP port 28333 by hand", upnp_p2p: "failed", upnp_p2p_detail: failedUpnp }), false,
      { conn: connectivity({ public_ip: "203.0.113.7" }), steps: [["–", "unsupported"], ["!", "failed", failedUpnp], ["✓", "done"]], banner: false, cgnat: false, manual: "nftables is active: allow incoming TCP port 28333 by hand. " + UPNP_MANUAL }],
    ["no host firewall active: done, and the banner may show", seedReport({ firewall_p2p_detail: "no host firewall active" }), false,
      { steps: [["✓", "done", "no host firewall active"], ["✓", "done"], ["✓", "done"]], banner: true, cgnat: false, manual: null }],
    ["the router failed on another port: the manual step names it", seedReport({ upnp_p2p: "failed", upnp_p2p_detail: failedUpnp, p2p_port: 28444 }), false,
      { conn: connectivity({ firewall_ok: true, public_ip: "203.0.113.7" }), steps: [["✓", "done"], ["!", "failed", failedUpnp], ["✓", "done"]], banner: false, cgnat: false, manual: upnpManual("port 28444") }],
    ["a report without a port: the manual step names none", seedReport({ upnp_p2p: "failed", upnp_p2p_detail: failedUpnp, p2p_port: undefined }), false,
      { conn: connectivity({ firewall_ok: true, public_ip: "203.0.113.7" }), steps: [["✓", "done"], ["!", "failed", failedUpnp], ["✓", "done"]], banner: false, cgnat: false, manual: upnpManual("the node's P2P port") }],
    ["no public address", seedReport({ public_ip: null }), false,
      { steps: [["✓", "done"], ["✓", "done"], ["!", "failed", "no address service answered with an IPv4 address"]], banner: false, cgnat: false, manual: null }],
    ["carrier-grade NAT with failures: notice, no manual box", seedReport({ cgnat_suspected: true, upnp_p2p: "failed", firewall_p2p: "failed", firewall_p2p_detail: "x" }), false,
      { steps: [["!", "failed"], ["!", "failed"], ["✓", "done"]], banner: false, cgnat: true, manual: null }],
  ];

  for (const [name, report, running, want] of cases) {
    test(name, () =>
      withPage({ query: "?view=settings", replies: { desktop_get_seed_setup_report: { value: report }, desktop_is_seed_setup_running: { value: running }, desktop_get_connectivity_report: { value: want.conn || DIRECT } } }, async (h) => {
        await h.untilShown("#seed-setup-section");
        await h.untilCalled("desktop_get_connectivity_report");
        await h.untilText("#conn-public-ip", (want.conn || DIRECT).public_ip || "-");
        const seen = await h.page.evaluate(() => ({
          steps: [...document.querySelectorAll(".setup-step")].map((s) => [s.querySelector(".setup-step-icon").textContent, [...s.classList].filter((c) => c !== "setup-step").join(" "), s.querySelector(".setup-step-detail").textContent]),
          tips: [...document.querySelectorAll(".setup-step")].map((s) => s.title),
          banner: !document.getElementById("setup-online-banner").classList.contains("hidden"),
          cgnat: !document.getElementById("setup-cgnat-warning").classList.contains("hidden"),
          manual: document.getElementById("setup-manual-fallback").classList.contains("hidden") ? null : document.getElementById("setup-manual-fallback-text").textContent,
        }));
        // A step's detail is checked where the case names one.
        assert.deepEqual(seen.steps.map((step, i) => step.slice(0, want.steps[i].length)), want.steps);
        if (want.tips) assert.deepEqual(seen.tips.slice(0, want.tips.length), want.tips);
        assert.equal(seen.banner, want.banner, "online banner");
        assert.equal(seen.cgnat, want.cgnat, "CGNAT notice");
        assert.equal(seen.manual, want.manual, "manual box");
      }));
  }

  test("visibility: hidden without report or run, shown while a run goes, shown with seed mode off", () =>
    withPage({ query: "?view=settings", replies: { desktop_get_connectivity_report: { value: DIRECT } } }, async (h) => {
      await h.untilCalled("desktop_get_autostart_enabled");
      assert.equal(await h.visible("#seed-setup-section"), false);
      await h.setReply("desktop_is_seed_setup_running", { value: true });
      await h.advance(1500);
      await h.untilShown("#seed-setup-section");
      assert.deepEqual(await h.page.evaluate(() => [...document.querySelectorAll(".setup-step-icon")].map((i) => i.textContent)), ["…", "…", "…"]);
      await h.setReply("desktop_is_seed_setup_running", { value: false });
      await h.setReply("desktop_get_seed_setup_report", { value: seedReport({ firewall_p2p_detail: "first detail" }) });
      await h.advance(1500);
      await h.untilShown("#setup-online-banner");
      assert.equal(await h.page.isChecked("#seed-node-mode-toggle"), false);
      // A later detail that is empty keeps the tooltip; a failing call changes nothing.
      await h.setReply("desktop_get_seed_setup_report", { value: seedReport({ firewall_p2p_detail: "" }) });
      await h.advance(1500);
      await h.untilCalled("desktop_get_seed_setup_report", 4);
      assert.equal(await h.page.getAttribute("#setup-step-firewall", "title"), "first detail");
      await h.setReply("desktop_is_seed_setup_running", { error: "x" });
      await h.setReply("desktop_get_seed_setup_report", { value: null });
      await h.advance(1500);
      await h.untilCalled("desktop_get_seed_setup_report", 5);
      assert.equal(await h.visible("#seed-setup-section"), true);
      assert.equal(await h.visible("#setup-online-banner"), true);
      await h.setReply("desktop_is_seed_setup_running", { value: false });
      await h.advance(1500);
      await h.untilShown("#seed-setup-section", false);
    }));

  test("Re-check Now starts a run and reads the report again; a failure shows nothing", () =>
    withPage({ query: "?view=settings", replies: { desktop_get_seed_setup_report: { value: seedReport() } } }, async (h) => {
      await h.untilShown("#seed-setup-section");
      const before = await h.count("desktop_get_seed_setup_report");
      await h.page.click("#setup-rerun-btn");
      await h.untilCalled("desktop_get_seed_setup_report", before + 1);
      const names = await h.names();
      assert.ok(names.lastIndexOf("desktop_rerun_seed_setup") < names.lastIndexOf("desktop_get_seed_setup_report"));
      await h.setReply("desktop_rerun_seed_setup", { error: "busy" });
      await h.page.click("#setup-rerun-btn");
      await h.untilCalled("desktop_rerun_seed_setup", 2);
      assert.equal(await h.count("desktop_get_seed_setup_report"), before + 1);
    }));
});

describe("connectivity", PARALLEL, () => {
  const EXPLAIN = {
    direct: "Your seed node is reachable directly over the internet.",
    tor: "Your home network can't accept direct connections (carrier-grade NAT), so QELN Desktop is using a Tor Hidden Service instead — your seed node is reachable via its onion address with no router or ISP changes needed.",
    boot: "Setting up your Tor Hidden Service automatically — this can take up to a couple of minutes the first time.",
    cgnat: "Carrier-grade NAT detected; waiting for the Tor Hidden Service to finish starting.",
    torFailed: "Carrier-grade NAT detected, but the Tor Hidden Service could not start: ",
    unreachable: "Your seed node is not reachable from the internet yet; the steps above say what is missing.",
    noListener: "Your router forwards the port, but the node does not listen for peers beyond this computer, so it is not reachable from the internet.",
    still: "Still checking your connection...",
    torNoNode: "The Tor Hidden Service is running, but the node is not listening for peers, so your seed node is not reachable until the node runs again.",
    torSilent: "The Tor Hidden Service has stopped responding, so your seed node is not reachable through Tor until it responds again (",
  };
  const torError = "Tor did not finish bootstrapping within 120s (last response: 250 OK)";
  const torSilent = "Tor does not answer: control port read failed: no reply within 1500 ms";
  const onion = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuv.onion";
  const cases = [
    ["nothing yet", connectivity(), EXPLAIN.still, [false, false, false, false, false]],
    ["direct", connectivity({ direct_ipv4_ok: true, upnp_ok: true, firewall_ok: true, reachable: true, public_ip: "203.0.113.7" }), EXPLAIN.direct, [true, false, true, true, true]],
    ["direct wins over Tor", connectivity({ direct_ipv4_ok: true, tor_active: true, reachable: true, onion_address: onion }), EXPLAIN.direct, [true, true, false, false, true]],
    ["Tor", connectivity({ tor_active: true, reachable: true, cgnat_suspected: true, onion_address: onion, public_ip: "100.64.0.9" }), EXPLAIN.tor, [false, true, false, false, true]],
    ["Tor starting", connectivity({ tor_bootstrapping: true, cgnat_suspected: true }), EXPLAIN.boot, [false, false, false, false, false]],
    ["Tor running, the node not", connectivity({ tor_active: true, cgnat_suspected: true, onion_address: onion }), EXPLAIN.torNoNode, [false, true, false, false, false], seedReport({ cgnat_suspected: true })],
    ["Tor running but not answering", connectivity({ tor_active: true, tor_answering: false, cgnat_suspected: true, onion_address: onion, last_error: torSilent }), EXPLAIN.torSilent + torSilent + ").", [false, false, false, false, false], seedReport({ cgnat_suspected: true })],
    ["CGNAT suspected", connectivity({ cgnat_suspected: true, firewall_ok: true }), EXPLAIN.cgnat, [false, false, false, true, false]],
    ["direct without reachable", connectivity({ direct_ipv4_ok: true }), EXPLAIN.still, [true, false, false, false, false]],
    // With a finished seed-setup run (the fifth item) nothing is still being checked.
    ["Tor failed behind carrier-grade NAT", connectivity({ cgnat_suspected: true, last_error: torError }), EXPLAIN.torFailed + torError, [false, false, false, false, false], seedReport({ cgnat_suspected: true })],
    ["checked and not reachable", connectivity({ firewall_ok: true, public_ip: "203.0.113.7" }), EXPLAIN.unreachable, [false, false, false, true, false], seedReport({ upnp_p2p: "failed" })],
    ["mapped, but the node listens on loopback only", connectivity({ upnp_ok: true, firewall_ok: true, public_ip: "203.0.113.7" }), EXPLAIN.noListener, [false, false, true, true, false], seedReport()],
    ["a run still under way", connectivity({ firewall_ok: true }), EXPLAIN.still, [false, false, false, true, false], seedReport(), true],
  ];
  for (const [name, report, explanation, rows, seed = null, running = false] of cases) {
    test(`report: ${name}`, () =>
      withPage({ query: "?view=settings", replies: { desktop_get_connectivity_report: { value: report }, desktop_get_seed_setup_report: { value: seed }, desktop_is_seed_setup_running: { value: running } } }, async (h) => {
        await h.untilText("#conn-explanation", explanation);
        const seen = await h.page.evaluate(() => ({
          rows: [...document.querySelectorAll(".connectivity-item")].map((r) => [r.classList.contains("ok"), r.classList.contains("bad")]),
          onion: document.getElementById("conn-onion-address").textContent,
          ip: document.getElementById("conn-public-ip").textContent,
          reset: !document.getElementById("conn-reset-onion-btn").classList.contains("hidden"),
        }));
        assert.deepEqual(seen.rows, rows.map((ok) => [ok, !ok]));
        assert.equal(seen.onion, report.onion_address || "-");
        assert.equal(seen.ip, report.public_ip || "-");
        assert.equal(seen.reset, !!report.onion_address);
      }));
  }

  test("a Tor that does not answer is shown so in seed mode", () =>
    withPage({
      query: "?view=settings",
      replies: {
        desktop_get_seed_node_mode: { value: true },
        desktop_get_connectivity_report: { value: connectivity({ tor_active: true, tor_answering: false, cgnat_suspected: true, firewall_ok: true, upnp_ok: true, onion_address: onion, last_error: torSilent, public_ip: "100.64.0.9" }) },
        desktop_get_seed_setup_report: { value: seedReport({ cgnat_suspected: true, public_ip: "100.64.0.9" }) },
      },
    }, async (h) => {
      await h.untilText("#conn-explanation", EXPLAIN.torSilent + torSilent + ").");
      await h.screenshot("settings-tor-not-answering");
    }));

  test("a failing report keeps the last state", () =>
    withPage({ query: "?view=settings", replies: { desktop_get_connectivity_report: { value: connectivity({ tor_active: true, reachable: true, onion_address: onion }) } } }, async (h) => {
      await h.untilText("#conn-explanation", EXPLAIN.tor);
      await h.setReply("desktop_get_connectivity_report", { error: "x" });
      await h.advance(1500);
      await h.untilCalled("desktop_get_connectivity_report", 2);
      assert.equal(await h.text("#conn-explanation"), EXPLAIN.tor);
      assert.equal(await h.text("#conn-onion-address"), onion);
    }));

  for (const [name, reply] of [["succeeds", { value: null }], ["fails", { error: "tor control port refused" }]]) {
    test(`Reset Onion Identity ${name}: disabled for 3000 ms after the call ended`, () =>
      withPage({
        query: "?view=settings",
        replies: {
          desktop_get_seed_node_mode: { value: true },
          desktop_get_connectivity_report: { value: connectivity({ tor_active: true, reachable: true, onion_address: onion }) },
          desktop_reset_tor_identity: { ...reply, delay: 700 },
        },
      }, async (h) => {
        await h.untilShown("#conn-reset-onion-btn");
        await h.page.click("#conn-reset-onion-btn");
        assert.equal(await h.page.isDisabled("#conn-reset-onion-btn"), true);
        await h.advance(700); // the call ends
        if ("value" in reply) await h.untilText("#conn-explanation", "Generating a new onion identity — your seed will get a new address.");
        else assert.equal(await h.text("#conn-explanation"), EXPLAIN.tor);
        await h.advance(2999);
        assert.equal(await h.page.isDisabled("#conn-reset-onion-btn"), true);
        await h.advance(1);
        assert.equal(await h.page.isEnabled("#conn-reset-onion-btn"), true);
        assert.equal(await h.count("desktop_reset_tor_identity"), 1);
      }));
  }
});

describe("settings screen", PARALLEL, () => {
  const settings = (replies = {}) => ({ query: "?view=settings", replies });

  test("seed mode on: toggles read, the three seed panels shown, dynamic DNS loaded", () =>
    withPage(settings({
      desktop_get_seed_node_mode: { value: true },
      desktop_get_autostart_enabled: { value: true },
      desktop_get_duckdns_config: { value: { subdomain: "qeln-seed1", has_token: true, last_update_result: "OK" } },
      desktop_get_seed_setup_report: { value: seedReport({ upnp_p2p: "failed", upnp_p2p_detail: "no answer from the router" }) },
      desktop_get_connectivity_report: { value: connectivity({ firewall_ok: true, public_ip: "203.0.113.7" }) },
    }), async (h) => {
      await h.untilText("#duckdns-status", "Configured — last update: OK");
      assert.equal(await h.page.isChecked("#seed-node-mode-toggle"), true);
      assert.equal(await h.page.isChecked("#autostart-toggle"), true);
      for (const id of ["#seed-setup-section", "#duckdns-section", "#connectivity-section"]) assert.equal(await h.visible(id), true, id);
      assert.equal(await h.page.inputValue("#duckdns-subdomain"), "qeln-seed1");
      assert.equal(await h.page.inputValue("#duckdns-token"), "");
      await h.advance(1500);
      await h.untilText("#seed-running", "Running");
      await h.screenshot("settings");
    }));

  test("settings at the window's smallest size", () =>
    withPage({ ...settings({ desktop_get_seed_node_mode: { value: true } }), viewport: { width: 1024, height: 700 } }, async (h) => {
      await h.untilShown("#connectivity-section");
      await h.screenshot("settings-1024x700");
    }));

  test("seed mode off: seed panels hidden; read failures name themselves", () =>
    withPage(settings({
      desktop_get_seed_node_mode: { error: "desktop runtime mutex poisoned" },
      desktop_get_autostart_enabled: { error: "settings unreadable" },
    }), async (h) => {
      await h.untilText("#autostart-error", "Autostart setting unavailable: settings unreadable");
      assert.equal(await h.text("#seed-node-mode-error"), "Seed Node Mode unavailable: desktop runtime mutex poisoned");
      assert.equal(await h.visible("#seed-node-mode-error"), true);
      assert.equal(await h.visible("#autostart-error"), true);
      for (const id of ["#duckdns-section", "#connectivity-section"]) assert.equal(await h.visible(id), false, id);
      assert.equal(await h.count("desktop_get_duckdns_config"), 0);
      await h.screenshot("settings-errors");
    }));

  test("seed-node toggle: on shows the panels and loads dynamic DNS, off hides them, a failure puts it back", () =>
    withPage(settings(), async (h) => {
      await h.untilCalled("desktop_get_autostart_enabled");
      await h.page.click("#seed-node-mode-toggle");
      await h.untilShown("#duckdns-section");
      assert.equal(await h.visible("#connectivity-section"), true);
      assert.equal(await h.visible("#seed-setup-section"), true);
      await h.untilText("#duckdns-status", "Not configured — QELN Desktop will still work without this.");
      await h.page.click("#seed-node-mode-toggle");
      await h.untilShown("#duckdns-section", false);
      assert.equal(await h.visible("#connectivity-section"), false);
      assert.equal(await h.visible("#seed-setup-section"), false);
      const sent = (await h.calls()).filter((c) => c.name === "desktop_set_seed_node_mode").map((c) => c.args);
      assert.deepEqual(sent, [{ enabled: true }, { enabled: false }]);

      await h.setReply("desktop_set_seed_node_mode", { error: "Ayarlar dosyasi yazilamadi: izin yok" });
      await h.page.click("#seed-node-mode-toggle");
      await h.untilText("#seed-node-mode-error", "Could not update Seed Node Mode: Ayarlar dosyasi yazilamadi: izin yok");
      assert.equal(await h.page.isChecked("#seed-node-mode-toggle"), false);
      assert.equal(await h.visible("#seed-node-mode-error"), true);
      assert.equal(await h.visible("#duckdns-section"), false);
      // The next change hides the old error first.
      await h.setReply("desktop_set_seed_node_mode", { hold: true });
      await h.page.click("#seed-node-mode-toggle");
      await h.untilCalled("desktop_set_seed_node_mode", 4);
      assert.equal(await h.visible("#seed-node-mode-error"), false);
    }));

  test("start-at-login toggle: sends its state; a failure puts it back with its text", () =>
    withPage(settings(), async (h) => {
      await h.untilCalled("desktop_get_autostart_enabled");
      await h.page.click("#autostart-toggle");
      await h.untilCalled("desktop_set_autostart_enabled");
      assert.equal(await h.page.isChecked("#autostart-toggle"), true);
      await h.setReply("desktop_set_autostart_enabled", { error: "autostart file not writable" });
      await h.page.click("#autostart-toggle");
      await h.untilText("#autostart-error", "Could not update autostart: autostart file not writable");
      assert.equal(await h.page.isChecked("#autostart-toggle"), true);
      const sent = (await h.calls()).filter((c) => c.name === "desktop_set_autostart_enabled").map((c) => c.args);
      assert.deepEqual(sent, [{ enabled: true }, { enabled: false }]);
    }));

  const duckStates = [
    [{ subdomain: "seed", has_token: true, last_update_result: null }, "Configured"],
    [{ subdomain: "seed", has_token: true, last_update_result: "" }, "Configured"],
    [{ subdomain: "seed", has_token: true, last_update_result: "KO" }, "Configured — last update: KO"],
    [{ subdomain: "", has_token: false, last_update_result: "OK" }, "Not configured — QELN Desktop will still work without this."],
  ];
  test("dynamic DNS status texts", async () => {
    for (const [view, text] of duckStates) {
      await withPage(settings({ desktop_get_seed_node_mode: { value: true }, desktop_get_duckdns_config: { value: view } }), async (h) => {
        await h.untilText("#duckdns-status", text);
        assert.equal(await h.page.inputValue("#duckdns-subdomain"), view.subdomain);
      });
    }
    await withPage(settings({ desktop_get_seed_node_mode: { value: true }, desktop_get_duckdns_config: { error: "locked" } }), async (h) => {
      await h.untilText("#duckdns-status", "Unavailable: locked");
    });
  });

  test("dynamic DNS save: sends the fields as typed, empties the token, reloads 2000 ms later; a failure keeps the fields", () =>
    withPage(settings({ desktop_get_seed_node_mode: { value: true } }), async (h) => {
      await h.untilText("#duckdns-status", "Not configured — QELN Desktop will still work without this.");
      await h.page.fill("#duckdns-subdomain", "  qeln-seed1 ");
      await h.page.fill("#duckdns-token", "tok-123");
      await h.setReply("desktop_get_duckdns_config", { value: { subdomain: "qeln-seed1", has_token: true, last_update_result: "OK" } });
      await h.page.click("#duckdns-save-btn");
      await h.untilText("#duckdns-status", "Saved. Updating now...");
      assert.equal(await h.page.inputValue("#duckdns-token"), "");
      assert.equal(await h.count("desktop_get_duckdns_config"), 1);
      await h.advance(1999);
      assert.equal(await h.count("desktop_get_duckdns_config"), 1);
      await h.advance(1);
      await h.untilText("#duckdns-status", "Configured — last update: OK");
      assert.equal(await h.page.inputValue("#duckdns-subdomain"), "qeln-seed1");

      // An empty token field sends an empty text.
      await h.page.click("#duckdns-save-btn");
      await h.untilCalled("desktop_set_duckdns_config", 2);
      const sent = (await h.calls()).filter((c) => c.name === "desktop_set_duckdns_config").map((c) => c.args);
      assert.deepEqual(sent, [{ subdomain: "  qeln-seed1 ", token: "tok-123" }, { subdomain: "qeln-seed1", token: "" }]);

      await h.setReply("desktop_set_duckdns_config", { error: "subdomain must be letters, digits and '-'" });
      await h.page.fill("#duckdns-subdomain", "bad name!");
      await h.page.fill("#duckdns-token", "tok-456");
      await h.page.click("#duckdns-save-btn");
      await h.untilText("#duckdns-status", "Could not save: subdomain must be letters, digits and '-'");
      assert.equal(await h.page.inputValue("#duckdns-subdomain"), "bad name!");
      assert.equal(await h.page.inputValue("#duckdns-token"), "tok-456");
    }));

  test("Open Dashboard goes to the dashboard address the diagnostics gave", () =>
    withPage(settings(), async (h) => {
      await h.advance(1500);
      await h.untilText("#diag-app-version", "0.4.5");
      await h.page.click("#settings-open-dashboard-btn");
      await h.expectNavigation(DASHBOARD, "push");
    }, { navigations: [DASHBOARD] }));

  test("Run First-Time Setup Again: a failure re-enables it; success reloads the page without the query, which welcomes", () =>
    withPage(settings({ desktop_reset_first_run: { error: "Ayarlar dosyasi yazilamadi" } }), async (h) => {
      await h.untilCalled("desktop_get_autostart_enabled");
      await h.page.click("#run-first-time-setup-again-btn");
      await h.untilCalled("desktop_reset_first_run");
      await h.until("button enabled again", () => !document.getElementById("run-first-time-setup-again-btn").disabled);
      await h.setReply("desktop_reset_first_run", { hold: true });
      await h.page.click("#run-first-time-setup-again-btn");
      await h.untilCalled("desktop_reset_first_run", 2);
      assert.equal(await h.page.isDisabled("#run-first-time-setup-again-btn"), true);
      // The next load's bridge answers that the first run is to be made again.
      await h.page.evaluate(() =>
        sessionStorage.setItem("qeln-fake-replies", JSON.stringify({ desktop_get_onboarding_state: { value: { first_run_completed: false } } }))
      );
      await h.release("desktop_reset_first_run", { value: null });
      await h.expectNavigation(ORIGIN + "/index.html", "push");
      await h.untilScreen("welcome-screen");
      assert.equal(await h.count("desktop_bootstrap"), 0);
    }));
});

describe("bridge world", PARALLEL, () => {
  // The desktop runs app.js in an isolated world holding the bridge. Should
  // the page's own copy run as well (main world, no bridge), the two must not
  // both drive the page.
  async function isolated(h, replies) {
    const cdp = await h.context.newCDPSession(h.page);
    const tree = await cdp.send("Page.getFrameTree");
    const { executionContextId } = await cdp.send("Page.createIsolatedWorld", { frameId: tree.frameTree.frame.id, worldName: "qeln-desktop-bridge" });
    const source = fakeBridgeSource({ ...healthyReplies(), ...replies }) + "\n" + readPageFile("/app.js").toString("utf8");
    const result = await cdp.send("Runtime.evaluate", { expression: source, contextId: executionContextId });
    assert.equal(result.exceptionDetails, undefined, JSON.stringify(result.exceptionDetails));
    const names = async () =>
      (await cdp.send("Runtime.evaluate", { expression: "window.__fake.names()", contextId: executionContextId, returnByValue: true })).result.value;
    return { names, detach: () => cdp.detach() };
  }

  test("page copy first, bridge copy later: the bridge copy drives the page alone", () =>
    withPage({ bridge: false, replies: {} }, async (h) => {
      await h.untilText("#status-line", BRIDGE_MISSING);
      const world = await isolated(h, { desktop_bootstrap: { hold: true } });
      await h.untilText("#status-line", "Starting QELN Node...");
      assert.equal(await h.page.evaluate(() => typeof window.__QELN_DESKTOP__), "undefined", "the main world has no bridge");
      await h.page.click("#show-details-btn");
      assert.equal(await h.visible("#details-section"), true, "one click handler, not two");
      // That world has the browser's own timers: its pollers run in real time.
      await h.untilText("#diag-app-version", "0.4.5");
      assert.ok((await world.names()).includes("desktop_diagnostics"));
      assert.equal(await h.text("#status-line"), "Starting QELN Node...");
      await world.detach();
    }));

  test("bridge copy first, page copy later: the page copy stands aside", () =>
    withPage({ bridge: false, holdScript: true, query: "?view=settings" }, async (h) => {
      await h.page.waitForSelector("#run-first-time-setup-again-btn", { state: "attached" });
      const world = await isolated(h, { desktop_get_autostart_enabled: { value: true } });
      await h.untilScreen("settings-screen");
      await h.until("autostart read", () => document.getElementById("autostart-toggle").checked);
      h.releaseScript();
      await h.loaded;
      await h.advance(1500);
      assert.equal(await h.visible("#seed-node-mode-error"), false, "no bridge-missing text");
      await h.page.click("#autostart-toggle");
      await h.until("one toggle handler", () => !document.getElementById("autostart-toggle").checked);
      await h.advance(100);
      assert.equal(await h.page.isChecked("#autostart-toggle"), false);
      await world.detach();
    }));
});
