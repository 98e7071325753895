// The dashboard in a real headless Chromium against a real node. The flows
// run in order on one node and one browser: each builds on the chain and the
// profile the previous ones left.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { CHROMIUM, CHROMIUM_FLAGS, chromium } from "./browser.mjs";
import { TestNode, waitUntil } from "./harness.mjs";

const ARTIFACTS = process.env.QELN_UI_ARTIFACT_DIR || path.join(os.tmpdir(), "qeln-ui-artifacts");
// What a page update takes at most: long on a busy two-core machine, where
// a key stretch of another request (several seconds there) holds a core.
// Every wait polls for its state, so a passing run never waits this long.
const WAIT = 60000;
// For what follows a request whose keys the node stretches (sign-up, log-in,
// exports, a password check): 210,000 PBKDF2 rounds a hash, taking turns on
// half the cores, run many times longer than a page update on a busy machine.
const STRETCH_WAIT = 120000;
const USER = "alice";
const PASSWORD = "correct horse";

let node;
let context;
let userDataDir;
let page;
// Every request the main page made, in order, with its reply status.
const requests = [];
const pageErrors = [];

function pathOf(url) {
  return new URL(url).pathname;
}

function countRequests(method, pathname, since = 0) {
  return requests.slice(since).filter((r) => r.method === method && pathOf(r.url) === pathname).length;
}

async function textOf(selector, p = page) {
  return (await p.locator(selector).innerText()).trim();
}

// Polls until the element's text equals (or contains) the expected text.
async function expectText(selector, expected, { contains = false, p = page, timeout = WAIT } = {}) {
  let last = "";
  try {
    await waitUntil(
      async () => {
        last = (await p.locator(selector).first().textContent()) ?? "";
        last = last.trim();
        return contains ? last.includes(expected) : last === expected;
      },
      { timeout, what: selector }
    );
  } catch {
    assert.fail(`${selector}: expected ${contains ? "to contain" : ""} ${JSON.stringify(expected)}, got ${JSON.stringify(last)}`);
  }
}

async function expectVisible(selector, visible = true, p = page, timeout = WAIT) {
  await p.locator(selector).first().waitFor({ state: visible ? "visible" : "hidden", timeout });
}

async function logText(p = page) {
  return (await p.locator("#logs").textContent()) ?? "";
}

async function openTab(name, p = page) {
  await p.locator(".tab-btn", { hasText: name }).click();
}

async function search(query) {
  await openTab("Explorer");
  await page.fill("#explorerSearchInput", query);
  await page.click("#explorerSearchBtn");
}

async function newPage() {
  const p = await context.newPage();
  p.on("pageerror", (err) => pageErrors.push(String(err)));
  return p;
}

async function signUp(p, username, password, confirm = password) {
  await openTab("Profile", p);
  await p.click("#showSignupBtn");
  await p.fill("#signupUsername", username);
  await p.fill("#signupPassword", password);
  await p.fill("#signupPasswordConfirm", confirm);
  await p.click("#createProfileBtn");
}

async function acknowledgeRecovery(p = page) {
  await expectVisible("#recoveryModal", true, p, STRETCH_WAIT);
  await p.check("#recoveryAckCheckbox");
  await p.click("#recoveryAcknowledgeBtn");
  await expectVisible("#recoveryModal", false, p);
}

async function logIn(p, username, password) {
  await openTab("Profile", p);
  await p.click("#showLoginBtn");
  await p.fill("#loginUsername", username);
  await p.fill("#loginPassword", password);
  await p.click("#loginProfileBtn");
  await expectVisible("#logoutBtn", true, p, STRETCH_WAIT);
}

async function height() {
  return Number(await textOf("#height"));
}

// Visible hash links, full hashes and badges drawn on more than one line.
async function wrappedPieces(p) {
  return p.evaluate(() => {
    const found = [];
    for (const node of document.querySelectorAll("a.tx-link, .badge, code.hash, .status-pill")) {
      if (!node.offsetParent) continue;
      const lines = new Set(Array.from(node.getClientRects(), (r) => Math.round(r.top)));
      const style = getComputedStyle(node);
      const lineHeight = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.6;
      const frame = ["paddingTop", "paddingBottom", "borderTopWidth", "borderBottomWidth"]
        .reduce((sum, side) => sum + parseFloat(style[side]), 0);
      const content = node.getBoundingClientRect().height - frame;
      if (lines.size > 1 || content > lineHeight * 1.5) found.push(node.textContent);
    }
    return found;
  });
}

async function mineOnce() {
  await openTab("Mining");
  const before = await height();
  await page.locator("#mineBtn:not([disabled])").waitFor({ timeout: WAIT });
  await page.click("#mineBtn");
  await waitUntil(async () => (await height()) === before + 1, { timeout: WAIT, what: "the mined block" });
}

before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  node = await new TestNode().configure();
  await node.start();
  userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "qeln-ui-chromium-"));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1280, height: 900 },
  });
  page = context.pages()[0] ?? (await context.newPage());
  page.on("pageerror", (err) => pageErrors.push(String(err)));
  page.on("request", (r) => requests.push({ method: r.method(), url: r.url() }));
  page.setDefaultTimeout(WAIT);
});

after(async () => {
  await context?.close();
  if (userDataDir) fs.rmSync(userDataDir, { recursive: true, force: true });
  await node?.cleanup();
});

describe("dashboard", () => {
  test("assets: page, style and scripts are served with their types; other static paths are not", async () => {
    const cases = [
      ["/", 200, "text/html; charset=utf-8"],
      ["/dashboard", 200, "text/html; charset=utf-8"],
      ["/dashboard/", 200, "text/html; charset=utf-8"],
      ["/static/style.css", 200, "text/css; charset=utf-8"],
      ["/static/app.js?v=1", 200, "application/javascript; charset=utf-8"],
      ["/static/qeln-explorer-core.js", 200, "application/javascript; charset=utf-8"],
      ["/static/other.js", 404, "application/json"],
      ["/dashboard/x", 404, "application/json"],
    ];
    for (const [target, status, type] of cases) {
      const reply = await fetch(node.origin + target);
      assert.equal(reply.status, status, target);
      assert.equal(reply.headers.get("content-type"), type, target);
    }
    const page1 = await (await fetch(node.origin + "/")).text();
    assert.match(page1, /<title>QELN Node Dashboard<\/title>/);
    assert.match(page1, /\/static\/qeln-explorer-core\.js\?v=20260626a[\s\S]*\/static\/app\.js\?v=20260603c/);
  });

  test("a page file in the data directory replaces the built-in one until removed", async () => {
    const override = node.data("ui/static/style.css");
    fs.mkdirSync(path.dirname(override), { recursive: true });
    fs.writeFileSync(override, "body{color:red}");
    try {
      assert.equal(await (await fetch(node.origin + "/static/style.css")).text(), "body{color:red}");
      fs.writeFileSync(override, Buffer.from([0xff, 0xfe, 0x00]));
      assert.match(await (await fetch(node.origin + "/static/style.css")).text(), /--accent: #f7931a/, "non-UTF-8 copy skipped");
    } finally {
      fs.rmSync(path.join(node.dataDir, "ui"), { recursive: true, force: true });
    }
    assert.match(await (await fetch(node.origin + "/static/style.css")).text(), /--accent: #f7931a/);
  });

  test("load: node online at height 0, empty mempool, genesis in the explorer", async () => {
    await page.goto(node.origin + "/");
    await expectText("#nodeStatus", "Node online");
    await expectText("#height", "0");
    await expectText("#mempoolTable", "Mempool empty");
    await expectText("#blocksTable tr:first-child td:first-child", "0");
    await openTab("Explorer");
    await expectText("#explorerBlocksTable tr:first-child td:first-child", "0");
    assert.match(await textOf("#explorerBlocksTable tr:first-child td:nth-child(3)"), /^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d GMT[+-]\d+(:\d\d)?$/);
    await openTab("Dashboard");
    assert.match(await textOf("#testReceiverAddress"), /^tqeln1/, "test receiver address");
    const foreign = requests.filter((r) => !r.url.startsWith(node.origin));
    assert.deepEqual(foreign, [], "the page talks to its own node only");
  });

  test("logged out, the mining tab offers a log-in instead of dead buttons", async () => {
    await openTab("Mining");
    await expectVisible("#miningLoginNote");
    await expectText("#miningLoginNote", "Log in to mine.", { contains: true });
    await expectVisible("#mineBtn", false);
    await page.click("#miningLoginBtn");
    await expectVisible("#loginForm");
    assert.equal(await page.evaluate(() => document.activeElement.id), "loginUsername");
    await page.click("#showSignupBtn");
    await openTab("Dashboard");
  });

  test("accessibility: tabs with roles and arrow keys, a labelled search field, announced messages", async () => {
    const roles = await page.evaluate(() =>
      Array.from(document.querySelectorAll(".tab-btn"), (b) => {
        const panel = document.getElementById(b.getAttribute("aria-controls"));
        return [b.getAttribute("role"), panel && panel.getAttribute("role"), panel && panel.getAttribute("aria-labelledby") === b.id];
      })
    );
    assert.deepEqual(roles, Array(4).fill(["tab", "tabpanel", true]));
    await page.focus("#tab-dashboardTab");
    for (const [key, tab] of [["ArrowRight", "miningTab"], ["ArrowRight", "profileTab"], ["End", "explorerTab"],
                              ["ArrowRight", "dashboardTab"], ["ArrowLeft", "explorerTab"], ["Home", "dashboardTab"]]) {
      await page.keyboard.press(key);
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute("data-tab")), tab, key);
      await expectVisible("#" + tab);
      assert.equal(await page.getAttribute("#tab-" + tab, "aria-selected"), "true");
      assert.equal(await page.getAttribute("#tab-" + tab, "tabindex"), "0");
    }
    assert.equal(await page.locator("label[for=explorerSearchInput]").count(), 1);
    const live = await page.evaluate(() =>
      Array.from(document.querySelectorAll(".message, #nodeStatus, #offlineNotice"), (n) => n.getAttribute("aria-live") || n.getAttribute("role"))
    );
    assert.ok(live.length >= 9 && live.every((v) => v === "polite" || v === "alert" || v === "status"), String(live));
  });

  test("explorer core: short forms, block times by time zone, the reply contract", async () => {
    const p = await newPage();
    await p.goto(node.origin + "/");
    const shorts = await p.evaluate(() =>
      ["a".repeat(10) + "b".repeat(50) + "cdef", "12345678901234", "123456789012345", "", 0, null, undefined].map((v) =>
        window.QelnExplorerCore.shortHash(v)
      )
    );
    assert.deepEqual(shorts, ["aaaaaaaaaa...cdef", "12345678901234", "1234567890...2345", "-", "-", "-", "-"]);

    const cdp = await context.newCDPSession(p);
    const zones = [
      ["Europe/Istanbul", "14.12.2025 09:05:07 GMT+3"],
      ["Asia/Kolkata", "14.12.2025 11:35:07 GMT+5:30"],
      ["America/New_York", "14.12.2025 01:05:07 GMT-5"],
      ["UTC", "14.12.2025 06:05:07 GMT+0"],
    ];
    for (const [zone, expected] of zones) {
      await cdp.send("Emulation.setTimezoneOverride", { timezoneId: zone });
      assert.equal(await p.evaluate(() => window.QelnExplorerCore.formatTimestamp(1765692307)), expected, zone);
    }
    const dashes = await p.evaluate(() => [0, -5, "x", undefined, Infinity].map((v) => window.QelnExplorerCore.formatTimestamp(v)));
    assert.deepEqual(dashes, ["-", "-", "-", "-", "-"]);

    const replies = [
      ["/fake/404", { status: 404, contentType: "application/json", body: '{"error":"not found"}' }, "error: not found"],
      ["/fake/502", { status: 502, contentType: "text/html", body: "<html>bad gateway</html>" }, "error: HTTP 502"],
      ["/fake/503", { status: 503, contentType: "application/json", body: "{}" }, "error: HTTP 503"],
      ["/fake/200-error", { status: 200, contentType: "application/json", body: '{"error":"tx not found"}' }, "error: tx not found"],
      ["/fake/200-html", { status: 200, contentType: "text/html", body: "<html>" }, "error: Invalid JSON response"],
      ["/fake/200-empty", { status: 200, contentType: "application/json", body: "" }, "ok: {}"],
      ["/fake/200-ok", { status: 200, contentType: "application/json", body: '{"height":3}' }, 'ok: {"height":3}'],
    ];
    for (const [url, reply] of replies) await p.route("**" + url, (route) => route.fulfill(reply));
    await p.route("**/fake/stall", () => {});
    const outcome = (url, timeout) =>
      p.evaluate(
        ([u, t]) =>
          window.QelnExplorerCore.fetchExplorerJson(u, t).then(
            (d) => "ok: " + JSON.stringify(d),
            (e) => "error: " + e.message
          ),
        [url, timeout]
      );
    for (const [url, , expected] of replies) assert.equal(await outcome(url, 5000), expected, url);
    const started = Date.now();
    assert.equal(await outcome("/fake/stall", 400), "error: HTTP request timed out");
    assert.ok(Date.now() - started < 5000);
    await p.close();
  });

  test("sign-up refuses a short password, a mismatch and an empty name before any request", async () => {
    const cases = [
      ["", "abcd", "abcd", "Username is required."],
      [USER, "abc", "abc", "Password must be at least 4 characters."],
      [USER, "abcd", "abce", "Passwords do not match."],
    ];
    const mark = requests.length;
    for (const [name, password, confirm, message] of cases) {
      await signUp(page, name, password, confirm);
      await expectText("#authMessage", message);
    }
    assert.equal(countRequests("POST", "/api/profile/signup", mark), 0);
  });

  test("sign-up opens the recovery dialog, OK only after acknowledging, then the wallet", async () => {
    await signUp(page, USER, PASSWORD);
    await expectVisible("#recoveryModal", true, page, STRETCH_WAIT);
    assert.equal((await textOf("#recoveryPhraseValue")).split(" ").length, 12);
    assert.equal(await page.isDisabled("#recoveryAcknowledgeBtn"), true);
    await page.check("#recoveryAckCheckbox");
    assert.equal(await page.isDisabled("#recoveryAcknowledgeBtn"), false);
    await page.uncheck("#recoveryAckCheckbox");
    assert.equal(await page.isDisabled("#recoveryAcknowledgeBtn"), true);
    // The dialog holds the focus until it is closed.
    const inDialog = () => page.evaluate(() => document.getElementById("recoveryModal").contains(document.activeElement));
    assert.ok(await inDialog(), "focus moves into the dialog");
    await page.check("#recoveryAckCheckbox");
    for (const key of ["Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab"]) {
      await page.keyboard.press(key);
      assert.ok(await inDialog(), key);
    }
    assert.equal(await page.evaluate(() => document.querySelector(".container").inert), true);
    await page.uncheck("#recoveryAckCheckbox");
    await acknowledgeRecovery();
    assert.equal(await page.evaluate(() => document.querySelector(".container").inert), false);
    await expectVisible("#logoutBtn");
    await expectVisible("#authPanel", false);
    await expectText("#walletAddress", "tqeln", { contains: true });
    await expectText("#walletBalance", "0.00000000 QELN");
    await expectText("#latestTxTable", "No profile transactions yet");
    assert.ok((await logText()).includes(`Profile created: ${USER}`));
    const shot = path.join(ARTIFACTS, "dashboard-after-signup.png");
    await page.screenshot({ path: shot, fullPage: true });
    await openTab("Dashboard");
    await page.screenshot({ path: path.join(ARTIFACTS, "dashboard-overview.png"), fullPage: true });
  });

  test("mining: one block per click, double click included; auto-mining starts and stops", async () => {
    await openTab("Mining");
    let mark = requests.length;
    await page.dblclick("#mineBtn");
    await expectText("#height", "1");
    await expectText("#mineMessage", "Block mined successfully.");
    await expectText("#miningLastHeight", "1");
    assert.equal(await page.isDisabled("#mineBtn"), true, "cooldown after a block");
    await page.click("#mineBtn", { force: true });
    assert.equal(countRequests("POST", "/api/mine-one", mark), 1);

    await page.locator("#mineBtn:not([disabled])").waitFor({ timeout: WAIT });
    await page.click("#mineBtn");
    await expectText("#height", "2");

    mark = requests.length;
    await page.click("#startMiningBtn");
    await expectText("#miningState", "Running");
    assert.equal(await page.isDisabled("#mineBtn"), true);
    await waitUntil(async () => (await height()) >= 4, { timeout: WAIT, what: "auto-mined blocks" });
    await page.click("#stopMiningBtn");
    await expectText("#miningState", "Stopped");
    await expectText("#mineMessage", "Mining stopped.");
    const posted = countRequests("POST", "/api/mine-one", mark);
    assert.ok(Number(await textOf("#miningTotalBlocks")) >= 2);
    await page.waitForTimeout(2600);
    assert.equal(countRequests("POST", "/api/mine-one", mark), posted, "no request after stop");
  });

  test("spendable leaves out the reward not yet mature and says when it matures", async () => {
    await openTab("Profile");
    const tip = await height();
    await expectText("#immatureNote", `becomes spendable at block ${tip + 1}`, { contains: true });
    const confirmed = Number((await textOf("#walletBalance")).split(" ")[0]);
    const immature = Number((await textOf("#immatureNote")).split(" ")[0]);
    assert.ok(immature > 0);
    const spendable = Number((await textOf("#walletTable .sub >> nth=0")).match(/Spendable (\S+)/)[1]);
    assert.equal(spendable.toFixed(8), (confirmed - immature).toFixed(8));
    // More than spendable but within the balance: refused by the page, saying why.
    const mark = requests.length;
    await page.fill("#txTo", await textOf("#testReceiverAddress"));
    await page.fill("#txAmount", (confirmed - immature / 2).toFixed(8));
    await page.click("#sendTxBtn");
    await expectText("#sendMessage", `becomes spendable at block ${tip + 1}`, { contains: true });
    assert.equal(countRequests("POST", "/api/profile/send-tx", mark), 0);
  });

  let sentTxid = "";

  test("send: the transfer is pending in the mempool, then confirmed after a block", async () => {
    await openTab("Profile");
    await waitUntil(async () => Number((await textOf("#walletBalance")).split(" ")[0]) > 0, { timeout: WAIT, what: "a mature balance" });
    await page.click("#useTestReceiverBtn");
    assert.equal(await page.inputValue("#txTo"), await textOf("#testReceiverAddress"));

    // The page's own checks first: nothing is sent for them.
    const mark = requests.length;
    for (const [amount, message] of [["0", "Gecerli bir miktar girin."], ["99999999", "Yetersiz bakiye. En fazla"]]) {
      await page.fill("#txAmount", amount);
      await page.click("#sendTxBtn");
      await expectText("#sendMessage", message, { contains: true });
    }
    // A mistyped recipient would burn the coins.
    const good = await page.inputValue("#txTo");
    const typos = [
      [good.slice(0, -1) + (good.endsWith("q") ? "p" : "q"), "the address checksum does not match"],
      ["qeln1" + good.slice(6), "the address does not start with tqeln1"],
      [good.slice(0, 40), "the address is not 44 characters long"],
      [good.slice(0, 10) + "b" + good.slice(11), "the address holds a character that no address has"],
    ];
    await page.fill("#txAmount", "1.5");
    for (const [to, why] of typos) {
      await page.fill("#txTo", to);
      await page.click("#sendTxBtn");
      await expectText("#sendMessage", "invalid recipient address: " + why);
    }
    assert.equal(countRequests("POST", "/api/profile/send-tx", mark), 0);

    await page.fill("#txTo", good);
    await page.fill("#txAmount", "1.5");
    await page.click("#sendTxBtn");
    await expectText("#sendMessage", "Islem mempool'a eklendi. TXID: ", { contains: true });
    const shownTxid = (await textOf("#sendMessage")).split("TXID: ")[1];
    assert.match(shownTxid, /^[0-9a-f]{64}$/);
    await openTab("Dashboard");
    await expectText("#mempoolTable tr:first-child td:nth-child(2)", "1.50000000 QELN");
    await expectText("#mempoolTable tr:first-child td:nth-child(3)", "Pending");
    sentTxid = await page.getAttribute("#mempoolTable tr:first-child a", "data-explorer-query");
    assert.equal(sentTxid, shownTxid);

    // A txid link in the mempool table opens the pending transaction.
    await page.click("#mempoolTable tr:first-child a");
    await expectText("#explorerResultTitle", "Transaction Result");
    await expectText("#explorerResult", "Pending", { contains: true });

    await mineOnce();
    await openTab("Dashboard");
    await expectText("#mempoolTable", "Mempool empty");
    await search(sentTxid);
    await expectText("#explorerResultTitle", "Transaction Result");
    await expectText("#explorerResult", "Confirmed", { contains: true });
    await openTab("Profile");
    await expectText("#latestTxTable", "Confirmed", { contains: true });
    await expectText("#latestTxTable tr:first-child td:nth-child(2)", "Send 1.50000000 QELN");
  });

  test("explorer searches: height, block hash, txid, address, unknown value, empty field", async () => {
    await openTab("Explorer");
    await expectText("#explorerBlocksTable tr:first-child td:first-child", String(await height()));
    const blockHash = await page.getAttribute("#explorerBlocksTable tr:last-child td:nth-child(2) a", "data-explorer-query");
    const address = await page.getAttribute("#walletAddress a", "data-explorer-query");
    const cases = [
      ["1", "Block Result", "Previous Hash"],
      [blockHash, "Block Result", blockHash],
      [sentTxid.toUpperCase(), "Transaction Result", "Outputs"],
      [address, "Address Result", "Address Transactions"],
      ["abc", "Explorer Result", "No result found."],
    ];
    for (const [query, title, body] of cases) {
      await search(query);
      await expectText("#explorerResultTitle", title);
      await expectText("#explorerResult", body, { contains: true });
    }
    await expectText("#explorerMessage", "tx not found");
    // One date formatter for a whole table, not one per row.
    await page.evaluate(() => {
      const Original = Intl.DateTimeFormat;
      window.formattersBuilt = 0;
      Intl.DateTimeFormat = function (...args) {
        window.formattersBuilt += 1;
        return new Original(...args);
      };
      Intl.DateTimeFormat.prototype = Original.prototype;
    });
    await search(address);
    await expectText("#explorerResultTitle", "Address Result");
    const rows = await page.locator("#explorerResult tbody tr").count();
    assert.ok(rows >= 5, `address rows: ${rows}`);
    // The poll may draw the block list meanwhile: one more at most.
    const built = await page.evaluate(() => window.formattersBuilt);
    assert.ok(built >= 1 && built <= 2, `formatters built for ${rows} rows: ${built}`);
    await search("   ");
    await expectText("#explorerMessage", "Search value is required.");
    // A height link in a result opens that block.
    await search(sentTxid);
    await expectText("#explorerResultTitle", "Transaction Result");
    await page.click("#explorerResult .card a.tx-link >> nth=0");
    await expectText("#explorerResultTitle", "Block Result");
  });

  test("phone width and long hashes: tabs all reachable, no hash wrapped, no badge split", async () => {
    const p = await newPage();
    await p.setViewportSize({ width: 390, height: 844 });
    await p.goto(node.origin + "/");
    await expectText("#nodeStatus", "Node online", { p });
    await logIn(p, USER, PASSWORD);
    // A pending transfer, so the Pending badges show.
    await p.fill("#txTo", await textOf("#testReceiverAddress", p));
    await p.fill("#txAmount", "0.01");
    await p.click("#sendTxBtn");
    await expectText("#sendMessage", "Islem mempool'a eklendi.", { contains: true, p });
    const fits = () =>
      p.evaluate(() => ({
        page: document.documentElement.scrollWidth <= window.innerWidth,
        tabs: Array.from(document.querySelectorAll(".tab-btn"), (b) => {
          const r = b.getBoundingClientRect();
          return r.left >= 0 && r.right <= window.innerWidth && r.height > 0;
        }),
      }));
    for (const [tab, prepare] of [
      ["Dashboard", async () => expectText("#mempoolTable", "Pending", { contains: true, p })],
      ["Profile", async () => expectText("#latestTxTable", "Pending", { contains: true, p })],
      ["Mining", async () => {}],
      ["Explorer", async () => {
        await p.fill("#explorerSearchInput", sentTxid);
        await p.click("#explorerSearchBtn");
        await expectText("#explorerResultTitle", "Transaction Result", { p });
      }],
    ]) {
      await openTab(tab, p);
      await prepare();
      assert.deepEqual(await fits(), { page: true, tabs: [true, true, true, true] }, tab);
      assert.deepEqual(await wrappedPieces(p), [], `${tab}: hashes or badges drawn over several lines`);
      await p.screenshot({ path: path.join(ARTIFACTS, `phone-390-${tab.toLowerCase()}.png`), fullPage: true });
    }
    // Full hashes are cut to fit but keep the whole value to hover and copy.
    const hash = p.locator("#explorerResult code.hash").first();
    assert.equal(await hash.getAttribute("title"), sentTxid);
    assert.equal(await hash.textContent(), sentTxid);
    await p.close();

    // At desktop width the input and output tables of a transaction keep
    // their hashes on one line too.
    await search(sentTxid);
    await expectText("#explorerResultTitle", "Transaction Result");
    assert.deepEqual(await wrappedPieces(page), []);
    await page.screenshot({ path: path.join(ARTIFACTS, "desktop-1280-transaction.png"), fullPage: true });
  });

  test("exports: a wrong password is refused; the secret hides on a tab switch", async () => {
    await openTab("Profile");
    const cases = [
      ["#exportPassword", "#exportKeyBtn", "#privateKeyOutput", "#exportKeyMessage", "Private key export basarili.", /^[0-9a-f]{64}$/],
      ["#exportRecoveryPassword", "#exportRecoveryBtn", "#recoveryExportOutput", "#exportRecoveryMessage", "Recovery phrase export basarili.", /^(\S+ ){11}\S+$/],
    ];
    for (const [field, button, output, message, success, shape] of cases) {
      await page.click(button);
      await expectText(message, "Sifre gerekli.");
      await page.fill(field, "wrong password");
      await page.click(button);
      await expectText(message, "invalid password", { contains: true, timeout: STRETCH_WAIT });
      await expectVisible(output, false);
      await page.fill(field, PASSWORD);
      await page.click(button);
      await expectText(message, success, { timeout: STRETCH_WAIT });
      await expectVisible(output);
      assert.match(await textOf(output), shape);
      await openTab("Dashboard");
      await openTab("Profile");
      await expectVisible(output, false);
      assert.equal(await page.locator(output).textContent(), "");
    }
  });

  test("an exported secret hides by itself after 45 seconds", async () => {
    // A page of its own with a controlled clock. The clock is the browser
    // context's: it runs in real time for the other flows, and is stopped
    // here only from the export on, so that the page's 45 s run from its
    // reply whatever the key stretch and this test's own steps take.
    const p = await newPage();
    await p.clock.install();
    await p.goto(node.origin + "/dashboard");
    await expectText("#nodeStatus", "Node online", { p });
    await logIn(p, USER, PASSWORD);
    try {
      await p.clock.pauseAt(await p.evaluate(() => Date.now() + 1000));
      await p.fill("#exportPassword", PASSWORD);
      await p.click("#exportKeyBtn");
      await expectText("#exportKeyMessage", "Private key export basarili.", { p, timeout: STRETCH_WAIT });
      await expectVisible("#privateKeyOutput", true, p);
      await p.clock.runFor(44000);
      await expectVisible("#privateKeyOutput", true, p);
      await p.clock.runFor(1500);
      await expectVisible("#privateKeyOutput", false, p);
      assert.equal(await p.locator("#privateKeyOutput").textContent(), "");
      assert.equal(await p.inputValue("#exportPassword"), "");
      await expectText("#exportKeyMessage", "", { p });
    } finally {
      await p.clock.resume();
    }
    await p.close();
  });

  test("amount shortcuts keep the fee back; the log box holds the newest 250 lines", async () => {
    await openTab("Profile");
    // What can be spent now: the balance less pooled spends and young rewards.
    const spendable = Number((await textOf("#walletTable .sub >> nth=0")).match(/Spendable (\S+)/)[1]);
    assert.ok(spendable > 0.01, String(spendable));
    await page.click(".shortcut[data-percent='100']");
    assert.equal(await page.inputValue("#txAmount"), (spendable - 0.0001).toFixed(8));
    const spendableNow = async () =>
      Number((await textOf("#walletTable .sub >> nth=0")).match(/Spendable (\S+)/)[1]);
    const before = await spendableNow();
    await page.click(".shortcut[data-percent='50']");
    // The page halves the unrounded figure: the last digit may differ. A
    // reward maturing meanwhile refreshes the figure, so half of what was
    // shown before or after the click.
    const half = Number(await page.inputValue("#txAmount"));
    const after = await spendableNow();
    assert.ok([before, after].some((s) => Math.abs(half - ((s - 0.0001) * 50) / 100) <= 1.5e-8),
              `${half} of ${before} or ${after}`);
    await page.evaluate(() => {
      const button = document.querySelector(".shortcut[data-percent='25']");
      for (let i = 0; i < 300; i += 1) button.click();
    });
    const lines = (await logText()).split("\n");
    assert.equal(lines.length, 250);
    assert.match(lines[0], /^\[.+\] Amount set to \d+\.\d{8} QELN$/);
    assert.ok(!(await logText()).includes("Dashboard initialized."), "the oldest lines are dropped");
  });

  test("bad replies: error objects and non-JSON from every route, slow replies without duplicate mining", async () => {
    const failure = { status: 200, contentType: "application/json", body: '{"error":"injected failure"}' };
    try {
      // Each action shows its route's error in its own box.
      await openTab("Profile");
      await page.fill("#txTo", await textOf("#testReceiverAddress"));
      const actions = [
        ["/api/profile/send-tx", "Profile", async () => {
          await page.fill("#txAmount", "0.1");
          await page.click("#sendTxBtn");
        }, "#sendMessage"],
        ["/api/profile/export-key", "Profile", async () => {
          await page.fill("#exportPassword", PASSWORD);
          await page.click("#exportKeyBtn");
        }, "#exportKeyMessage"],
        ["/api/profile/change-password", "Profile", async () => {
          await page.fill("#changePasswordOld", PASSWORD);
          await page.fill("#changePasswordNew", "another one");
          await page.click("#changePasswordBtn");
        }, "#changePasswordMessage"],
        ["/api/mine-one", "Mining", async () => {
          await page.locator("#mineBtn:not([disabled])").waitFor();
          await page.click("#mineBtn");
        }, "#mineMessage"],
        ["/api/explorer/block/1", "Explorer", () => search("1"), "#explorerMessage"],
      ];
      for (const [route, tab, act, box] of actions) {
        await page.route("**" + route, (r) => r.fulfill(failure));
        await openTab(tab);
        await act();
        await expectText(box, "injected failure");
        await page.unroute("**" + route);
      }
      // Automatic mining says why a block failed, not a bare "Node error.".
      await page.route("**/api/mine-one", (r) => r.fulfill(failure));
      await openTab("Mining");
      await page.locator("#startMiningBtn:not([disabled])").waitFor();
      await page.click("#startMiningBtn");
      await expectText("#mineMessage", "Auto mining error: injected failure");
      await page.click("#stopMiningBtn");
      await page.unroute("**/api/mine-one");

      // Every API route answers with an error, with a failure status: the
      // wallet keeps its last figures, marked as not refreshed.
      await openTab("Profile");
      const balance = await textOf("#walletBalance");
      await page.route("**/api/**", (route) => route.fulfill({ ...failure, status: 500 }));
      await page.click("#refreshBtn");
      await expectText("#nodeStatus", "Node offline");
      await expectText("#blocksTable", "Failed to load blocks");
      await expectText("#mempoolTable", "Failed to load mempool");
      await expectText("#explorerBlocksTable", "Failed to load explorer blocks");
      await page.locator(".card.wallet-view.stale #walletBalance").waitFor();
      assert.equal(await textOf("#walletBalance"), balance);
      for (const line of ["Status error: injected failure", "Wallet summary error: injected failure", "Wallet activity error: injected failure"]) {
        assert.ok((await logText()).includes(line), line);
      }
      await page.unroute("**/api/**");
    } finally {
      await page.unrouteAll();
    }

    // A 200 status reply that is not JSON.
    await page.route("**/api/status", (route) => route.fulfill({ status: 200, contentType: "text/html", body: "<html>" }));
    await openTab("Profile");
    await page.click("#refreshBtn");
    await expectText("#nodeStatus", "Node offline");
    await waitUntil(async () => (await logText()).includes("Status error: Invalid JSON response"), { what: "the log line" });
    await page.unroute("**/api/status");
    await page.click("#refreshBtn");
    await expectText("#nodeStatus", "Node online");
  });

  test("slow replies: one mining request at a time whatever is clicked, no request left open", async () => {
    const pending = new Set();
    const opened = (r) => pending.add(r);
    const closed = (r) => pending.delete(r);
    page.on("request", opened);
    page.on("requestfinished", closed);
    page.on("requestfailed", closed);
    let inFlight = 0;
    let maxInFlight = 0;
    await page.route("**/api/mine-one", async (route) => {
      inFlight += 1;
      maxInFlight = Math.max(maxInFlight, inFlight);
      await new Promise((r) => setTimeout(r, 1200));
      try {
        await route.continue();
      } finally {
        inFlight -= 1;
      }
    });
    let start = 0;
    let mined = 0;
    try {
      await openTab("Mining");
      start = await height();
      const mark = requests.length;
      await page.locator("#mineBtn:not([disabled])").waitFor({ timeout: WAIT });
      await page.click("#mineBtn");
      await expectText("#mineBtn", "Mining...");
      await page.click("#mineBtn", { force: true });
      await page.click("#startMiningBtn");
      await waitUntil(async () => (await height()) >= start + 3, { timeout: WAIT, what: "slow blocks" });
      await page.click("#stopMiningBtn");
      await waitUntil(() => inFlight === 0, { what: "the last mining request" });
      assert.equal(maxInFlight, 1, "never two mining requests at once");
      await page.waitForTimeout(300);
      mined = (await height()) - start;
      assert.equal(countRequests("POST", "/api/mine-one", mark), mined, "one request per block");
      await page.unroute("**/api/mine-one");
      // Slow replies on every view: the page catches up and keeps no request hanging.
      await page.route("**/api/**", async (route) => {
        await new Promise((r) => setTimeout(r, 600));
        await route.continue();
      });
      await openTab("Profile");
      await page.click("#refreshBtn");
      await page.click("#refreshBtn");
      await expectText("#height", String(mined + start));
      await waitUntil(() => pending.size === 0, { timeout: WAIT, what: "no request left open" });
    } finally {
      await page.unrouteAll();
      page.off("request", opened);
      page.off("requestfinished", closed);
      page.off("requestfailed", closed);
    }
  });

  test("node away and back: offline, then online; a reload after the restart logs out", async () => {
    // A reload in the same tab keeps the session; legacy storage is cleared.
    const token = await page.evaluate(() => {
      localStorage.setItem("qeln_profile_v1", "old");
      return sessionStorage.getItem("qeln_profile_session_v2");
    });
    assert.match(token, /^[0-9a-f]{64}$/);
    await page.reload();
    await openTab("Profile");
    await expectVisible("#logoutBtn");
    assert.equal(await page.evaluate(() => localStorage.getItem("qeln_profile_v1")), null);

    await openTab("Profile");
    await expectText("#walletBalance", "QELN", { contains: true });
    const shownHeight = await textOf("#height");
    const shownBalance = await textOf("#walletBalance");
    await node.stop();
    await page.click("#refreshBtn");
    await expectText("#nodeStatus", "Node offline");
    await expectText("#blocksTable", "Failed to load blocks");
    // Stale marks, not lost funds: the last figures stay and say so.
    await expectVisible("#offlineNotice");
    await expectText("#offlineNotice", "Node offline. The figures shown are from", { contains: true });
    await page.locator(".card.status-view.stale #height").waitFor({ state: "attached" });
    await page.locator(".card.wallet-view.stale #walletBalance").waitFor();
    assert.equal(await textOf("#height"), shownHeight);
    assert.equal(await textOf("#walletBalance"), shownBalance);
    assert.notEqual(await textOf("#latestTxTable"), "No profile transactions yet");
    // Sending and mining wait for the node.
    assert.equal(await page.isDisabled("#sendTxBtn"), true);
    await expectText("#sendTxBtn", "Node offline");
    await openTab("Mining");
    assert.equal(await page.isDisabled("#mineBtn"), true);
    assert.equal(await page.isDisabled("#startMiningBtn"), true);
    await expectText("#mineBtn", "Node offline");
    await page.screenshot({ path: path.join(ARTIFACTS, "dashboard-node-offline.png"), fullPage: true });

    await node.start();
    await openTab("Profile");
    await page.click("#refreshBtn");
    await expectText("#nodeStatus", "Node online");
    await expectVisible("#offlineNotice", false);
    // The restarted node forgot its sessions: the log-in form, with the reason.
    await expectVisible("#authPanel");
    await expectVisible("#loginForm");
    await expectText("#authMessage", "Your session has ended: the node was restarted", { contains: true });
    assert.equal(await page.inputValue("#loginUsername"), USER);
    assert.equal(await page.locator(".stale").count(), 0);
    await page.screenshot({ path: path.join(ARTIFACTS, "dashboard-session-ended.png"), fullPage: true });
    await page.reload();
    await expectText("#nodeStatus", "Node online");
    await openTab("Profile");
    await expectVisible("#authPanel");
    await logIn(page, USER, PASSWORD);
  });

  test("a user name holding markup is shown as text", async () => {
    const p = await newPage();
    const name = "<img src=x onerror=window.x=1>";
    await p.goto(node.origin + "/dashboard");
    await expectText("#nodeStatus", "Node online", { p });
    await signUp(p, name, PASSWORD);
    await acknowledgeRecovery(p);
    await expectText("#logs", `Profile created: ${name}`, { contains: true, p });
    assert.equal(await p.evaluate(() => window.x), undefined);
    assert.equal(await p.locator("img").count(), 0);
    await p.close();
  });

  test("recovery: a chain.json link to a file that is gone names the cause and offers no reset", async () => {
    const chain = node.data("chain.json");
    const kept = chain + ".kept";
    fs.renameSync(chain, kept);
    fs.symlinkSync(path.join(node.dataDir, "unmounted-drive", "chain.json"), chain);
    try {
      await page.reload();
      await expectText("#nodeStatus", "Chain file missing");
      await expectVisible("#chainRecoveryPanel");
      await expectText("#chainRecoveryMessage", "The node's chain file (chain.json), or the file its link points to, is not there.", { contains: true });
      await expectText("#chainRecoveryResult", "Local chain could not be loaded. No such file or directory (os error 2)");
      await expectVisible("#resetLocalChainBtn", false);
      await page.screenshot({ path: path.join(ARTIFACTS, "dashboard-chain-missing.png"), fullPage: true });
      assert.equal(fs.lstatSync(chain).isSymbolicLink(), true);
    } finally {
      fs.rmSync(chain, { force: true });
      fs.renameSync(kept, chain);
    }
    await page.reload();
    await expectText("#nodeStatus", "Node online");
    await expectVisible("#chainRecoveryPanel", false);
  });

  test("recovery: a corrupt chain asks for a reset; after it the profile still logs in", async () => {
    fs.writeFileSync(node.data("chain.json"), "{ not a chain");
    await page.reload();
    await expectText("#nodeStatus", "Needs local chain reset");
    await expectVisible("#chainRecoveryPanel");
    await expectText("#chainRecoveryResult", "Local testnet chain is incompatible with current consensus rules.");
    // Declining the confirmation changes nothing.
    page.once("dialog", (d) => d.dismiss());
    const mark = requests.length;
    await page.click("#resetLocalChainBtn");
    await page.waitForTimeout(200);
    assert.equal(countRequests("POST", "/api/admin/reset-local-testnet-chain", mark), 0);

    page.once("dialog", (d) => {
      assert.equal(d.message(), "Backup old chain and start fresh? Your wallet profile will be preserved.");
      d.accept();
    });
    await page.click("#resetLocalChainBtn");
    await expectText("#nodeStatus", "Node online");
    await expectText("#height", "0");
    // What was done stays in view after the refresh, until the user moves on.
    await page.waitForTimeout(500);
    await expectVisible("#chainRecoveryPanel");
    await expectText("#chainRecoveryResult", "Reset complete. Backup: ", { contains: true });
    await expectVisible("#resetLocalChainBtn", false);
    await openTab("Explorer");
    await openTab("Dashboard");
    await expectVisible("#chainRecoveryPanel", false);
    assert.ok(fs.readdirSync(node.dataDir).some((f) => f.startsWith("chain.json.backup-")));
    // The session outlives the reset; lock, then log in again.
    await openTab("Profile");
    await page.click("#logoutBtn");
    await expectVisible("#authPanel");
    await logIn(page, USER, PASSWORD);
    await expectText("#walletBalance", "0.00000000 QELN");
  });

  test("no script errors on any page", () => {
    assert.deepEqual(pageErrors, []);
  });
});
