// QELN node dashboard. A thin client of the node's own HTTP API: everything
// shown comes from it, and the only thing kept in the browser is the session
// token (session storage, so it ends with the tab). Text from the node or the
// user is always inserted as text, never parsed as HTML.
(function () {
  "use strict";

  var core = window.QelnExplorerCore;

  var SESSION_KEY = "qeln_profile_session_v2";
  var LEGACY_STORAGE_KEYS = ["qeln_profile_v1", "qeln_profiles_v1", "qeln_wallets_v1", "qeln_profile_unlocked_v1"];
  var MAX_NODE_LOG_LINES = 250;
  var POLL_INTERVAL_MS = 8000;
  var DEFAULT_FEE_QELN = 0.0001;
  var BALANCE_EPSILON = 1e-9;
  var MINE_UI_COOLDOWN_SECONDS = 1.5;
  var AUTO_MINING_INTERVAL_MS = 2000;
  var EXPORT_VISIBLE_MS = 45000;
  // Polled views give up on a stalled node after this long, so a hung
  // connection turns into "Node offline" instead of a silent freeze.
  var VIEW_TIMEOUT_MS = 20000;

  var PANEL_MESSAGE_IDS = [
    "mineMessage",
    "sendMessage",
    "exportKeyMessage",
    "exportRecoveryMessage",
    "changePasswordMessage",
    "chainRecoveryResult",
  ];
  var EXPORTS = {
    key: { output: "privateKeyOutput", password: "exportPassword", message: "exportKeyMessage" },
    recovery: { output: "recoveryExportOutput", password: "exportRecoveryPassword", message: "exportRecoveryMessage" },
  };
  var TABS = ["dashboardTab", "miningTab", "profileTab", "explorerTab"];

  var state = {
    sessionToken: readStoredToken(),
    profileStatus: { logged_in: false },
    logLines: [],
    activeTab: null,
    walletSummary: null,
    walletActivity: null,
    testReceiverAddress: "",
    cooldownUntil: 0,
    cooldownTimer: null,
    exportTimers: { key: null, recovery: null },
    views: {},
    explorerSeq: 0,
    // null before the first status reply; false while the node does not answer.
    nodeOnline: null,
    lastUpdate: "",
    profileSeq: 0,
    resetNotice: "",
    mining: {
      running: false,
      pending: false,
      requestInFlight: false,
      manualPending: false,
      timer: null,
      count: 0,
      lastHeight: "-",
      lastHash: "-",
    },
  };

  // ---------------------------------------------------------------- DOM

  function $(id) {
    return document.getElementById(id);
  }

  // el("td", {className: "x", attrs: {...}}, [child, "text", ...])
  function el(tag, props, children) {
    var node = document.createElement(tag);
    props = props || {};
    if (props.className) node.className = props.className;
    if (props.attrs) {
      Object.keys(props.attrs).forEach(function (name) {
        node.setAttribute(name, props.attrs[name]);
      });
    }
    if (props.colSpan) node.colSpan = props.colSpan;
    appendChildren(node, children);
    return node;
  }

  function appendChildren(node, children) {
    if (children === undefined || children === null) return;
    if (!Array.isArray(children)) children = [children];
    children.forEach(function (child) {
      if (child === undefined || child === null) return;
      node.appendChild(typeof child === "object" ? child : document.createTextNode(String(child)));
    });
  }

  function replaceContent(node, children) {
    while (node.firstChild) node.removeChild(node.firstChild);
    appendChildren(node, children);
  }

  function setText(id, text) {
    $(id).textContent = text === undefined || text === null ? "-" : String(text);
  }

  function setNode(id, child) {
    replaceContent($(id), child);
  }

  function setHidden(node, hidden) {
    node.classList.toggle("hidden", hidden);
  }

  function tableMessage(tbodyId, text) {
    var cols = $(tbodyId).closest("table").querySelectorAll("thead th").length || 1;
    replaceContent($(tbodyId), el("tr", {}, el("td", { className: "empty", colSpan: cols }, text)));
  }

  function tableRows(tbodyId, rows, emptyText) {
    if (!rows.length) {
      tableMessage(tbodyId, emptyText);
      return;
    }
    replaceContent($(tbodyId), rows);
  }

  function row(cells) {
    return el(
      "tr",
      {},
      cells.map(function (cell) {
        return el("td", {}, cell);
      })
    );
  }

  // ---------------------------------------------------------------- forms of values

  function shortHash(value) {
    return core.shortHash(value);
  }

  function numberOr0(value) {
    var n = Number(value === undefined || value === null ? 0 : value);
    return isFinite(n) ? n : 0;
  }

  function coinAmount(value) {
    return numberOr0(value).toFixed(8) + " QELN";
  }

  function satAmount(value) {
    return numberOr0(value).toLocaleString() + " sat";
  }

  function orDash(value) {
    return value === undefined || value === null ? "-" : String(value);
  }

  function statusBadge(status) {
    var text = status === undefined || status === null ? "" : String(status);
    var lower = text.toLowerCase();
    if (lower === "confirmed") return el("span", { className: "badge good" }, "Confirmed");
    if (lower === "pending") return el("span", { className: "badge warn" }, "Pending");
    return el("span", { className: "badge bad" }, text || "Unknown");
  }

  // Short forms show the full value on hover; a whole hash shown in full is
  // cut with an ellipsis where it does not fit (selecting it still copies all).
  function explorerLink(query, label) {
    var q = String(query);
    var text = label === undefined ? shortHash(q) : String(label);
    return el(
      "a",
      {
        className: "tx-link explorer-query" + (text.length > 20 ? " hash" : ""),
        attrs: { href: "#", "data-explorer-query": q, title: q },
      },
      text
    );
  }

  function code(text) {
    var value = String(text);
    return el("code", { className: "mono hash", attrs: { title: value } }, value);
  }

  // ---------------------------------------------------------------- addresses

  var BECH32_CHARS = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  var ADDRESS_PREFIX = "tqeln1";
  var ADDRESS_LENGTH = 44;

  function bech32Polymod(values) {
    var generator = [0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3];
    var chk = 1;
    values.forEach(function (v) {
      var top = chk >>> 25;
      chk = ((chk & 0x1ffffff) << 5) ^ v;
      for (var i = 0; i < 5; i += 1) if ((top >>> i) & 1) chk ^= generator[i];
    });
    return chk;
  }

  // Why a recipient is not an address of this network, in the node's own
  // words, or "" when it is one. Coins sent to a typo are lost, so the page
  // says so before anything is sent (the node checks again).
  function addressProblem(text) {
    if (!text) return "the address is empty";
    if (text.indexOf(ADDRESS_PREFIX) !== 0) return "the address does not start with " + ADDRESS_PREFIX;
    if (text.length !== ADDRESS_LENGTH) return "the address is not " + ADDRESS_LENGTH + " characters long";
    var hrp = ADDRESS_PREFIX.slice(0, -1);
    var values = [];
    for (var i = 0; i < hrp.length; i += 1) values.push(hrp.charCodeAt(i) >> 5);
    values.push(0);
    for (var j = 0; j < hrp.length; j += 1) values.push(hrp.charCodeAt(j) & 31);
    for (var k = ADDRESS_PREFIX.length; k < text.length; k += 1) {
      var v = BECH32_CHARS.indexOf(text.charAt(k));
      if (v < 0) return "the address holds a character that no address has";
      values.push(v);
    }
    return bech32Polymod(values) === 1 ? "" : "the address checksum does not match";
  }

  function encodePathParam(value) {
    return encodeURIComponent(String(value)).replace(/%2F/gi, "/");
  }

  // ---------------------------------------------------------------- requests

  function hasHeader(headers, name) {
    return Object.keys(headers).some(function (k) {
      return k.toLowerCase() === name;
    });
  }

  // The page's request contract is the explorer's (a 2xx reply with an
  // `error` member is a failure too, since the node reports "not found" and
  // load failures so); a reply that is no object reads as an empty one.
  function fetchJson(url, options, timeoutMs) {
    options = options || {};
    var headers = Object.assign({}, options.headers || {});
    var init = Object.assign({}, options, { headers: headers });
    if (options.body !== undefined && options.body !== null && !hasHeader(headers, "content-type")) {
      headers["content-type"] = "application/json";
    }
    return core.fetchJsonWithTimeout(url, init, timeoutMs).then(function (data) {
      return data !== null && typeof data === "object" ? data : {};
    });
  }

  function errorText(err) {
    return err && err.message ? err.message : String(err);
  }

  function withSession(headers) {
    var h = Object.assign({}, headers || {});
    if (state.sessionToken) h["x-qeln-session"] = state.sessionToken;
    return h;
  }

  function postJson(url, body, useSession) {
    var options = { method: "POST", headers: useSession ? withSession({}) : {} };
    if (body !== undefined) options.body = JSON.stringify(body);
    return fetchJson(url, options);
  }

  // One view's load: the poll never stacks a second request on a view that
  // is still waiting, and only the newest request of a view may draw it.
  function runView(name, fromPoll, load, render, fail) {
    var view = state.views[name] || (state.views[name] = { seq: 0, inflight: 0 });
    if (fromPoll && view.inflight > 0) return Promise.resolve();
    var seq = ++view.seq;
    view.inflight += 1;
    return Promise.resolve()
      .then(load)
      .then(function (data) {
        // A reply of an unexpected shape makes render throw: that fails the
        // view like a failed request.
        if (seq === view.seq) render(data);
      })
      .catch(function (err) {
        if (seq === view.seq) fail(err);
      })
      .catch(function () {
        // Drawing the failure itself failed; the next load tries again.
      })
      .then(function () {
        view.inflight -= 1;
      });
  }

  // ---------------------------------------------------------------- storage

  function readStoredToken() {
    try {
      return window.sessionStorage.getItem(SESSION_KEY) || "";
    } catch (e) {
      return "";
    }
  }

  function storeToken(token) {
    state.sessionToken = token ? String(token) : "";
    try {
      if (state.sessionToken) window.sessionStorage.setItem(SESSION_KEY, state.sessionToken);
      else window.sessionStorage.removeItem(SESSION_KEY);
    } catch (e) {
      // The token still lives in memory for this page.
    }
  }

  // ---------------------------------------------------------------- log and messages

  function log(message) {
    var time = new Date().toLocaleTimeString();
    state.logLines.unshift("[" + time + "] " + message);
    if (state.logLines.length > MAX_NODE_LOG_LINES) state.logLines.length = MAX_NODE_LOG_LINES;
    var box = $("logs");
    if (box) {
      box.textContent = state.logLines.join("\n");
      box.scrollTop = 0;
    }
  }

  function showPanelMessage(id, message, kind) {
    var box = $(id);
    if (!box) return;
    if (!message) {
      box.textContent = "";
      box.classList.remove("success", "error");
      setHidden(box, true);
      return;
    }
    box.textContent = String(message);
    box.classList.toggle("success", kind === "success");
    box.classList.toggle("error", kind !== "success");
    setHidden(box, false);
  }

  function showAuthMessage(message, kind) {
    showPanelMessage("authMessage", message, kind);
  }

  function clearAllMessages() {
    showAuthMessage("");
    PANEL_MESSAGE_IDS.forEach(function (id) {
      showPanelMessage(id, "");
    });
    if (state.resetNotice) {
      state.resetNotice = "";
      setHidden($("chainRecoveryPanel"), true);
    }
  }

  function hideExport(which, expired) {
    var cfg = EXPORTS[which];
    if (state.exportTimers[which] !== null) clearTimeout(state.exportTimers[which]);
    state.exportTimers[which] = null;
    var out = $(cfg.output);
    out.textContent = "";
    setHidden(out, true);
    $(cfg.password).value = "";
    if (expired) showPanelMessage(cfg.message, "");
  }

  function showExport(which, secret) {
    var cfg = EXPORTS[which];
    var out = $(cfg.output);
    out.textContent = String(secret);
    setHidden(out, false);
    if (state.exportTimers[which] !== null) clearTimeout(state.exportTimers[which]);
    state.exportTimers[which] = setTimeout(function () {
      hideExport(which, true);
    }, EXPORT_VISIBLE_MS);
  }

  function clearAlertsAndSecrets() {
    clearAllMessages();
    hideExport("key", false);
    hideExport("recovery", false);
  }

  // ---------------------------------------------------------------- tabs

  function showTab(tabId) {
    var changed = state.activeTab !== tabId;
    document.querySelectorAll(".tab-btn").forEach(function (btn) {
      var active = btn.getAttribute("data-tab") === tabId;
      btn.classList.toggle("active", active);
      btn.setAttribute("aria-selected", active ? "true" : "false");
      // One tab stop for the bar; the arrow keys move between tabs.
      btn.setAttribute("tabindex", active ? "0" : "-1");
    });
    TABS.forEach(function (id) {
      var panel = $(id);
      panel.classList.toggle("active", id === tabId);
      setHidden(panel, id !== tabId);
    });
    state.activeTab = tabId;
    if (changed) {
      clearAlertsAndSecrets();
      closeRecoveryModal();
    }
  }

  function onTabKey(event) {
    var buttons = Array.prototype.slice.call(document.querySelectorAll(".tab-btn"));
    var at = buttons.indexOf(event.currentTarget);
    var next = -1;
    if (event.key === "ArrowRight") next = (at + 1) % buttons.length;
    else if (event.key === "ArrowLeft") next = (at - 1 + buttons.length) % buttons.length;
    else if (event.key === "Home") next = 0;
    else if (event.key === "End") next = buttons.length - 1;
    if (next < 0) return;
    event.preventDefault();
    showTab(buttons[next].getAttribute("data-tab"));
    buttons[next].focus();
  }

  // ---------------------------------------------------------------- node views

  function setPill(text, online) {
    var pill = $("nodeStatus");
    pill.textContent = text;
    pill.classList.toggle("online", online);
    pill.classList.toggle("offline", !online);
  }

  // A fetch the browser could not complete: the node is not answering.
  function isUnreachable(err) {
    return err instanceof TypeError || errorText(err) === "HTTP request timed out";
  }

  // Figures that could not be refreshed keep their last value, marked so.
  function markStale(selector, stale) {
    document.querySelectorAll(selector).forEach(function (node) {
      node.classList.toggle("stale", stale);
      if (stale) node.setAttribute("title", "Not refreshed" + (state.lastUpdate ? " since " + state.lastUpdate : ""));
      else node.removeAttribute("title");
    });
  }

  function setNodeOnline(online) {
    var was = state.nodeOnline;
    state.nodeOnline = online;
    document.body.classList.toggle("node-offline", !online);
    var notice = $("offlineNotice");
    if (online) {
      setHidden(notice, true);
    } else {
      notice.textContent =
        "Node offline. The figures shown are from " +
        (state.lastUpdate || "before it stopped answering") +
        " and may be out of date; sending and mining wait until the node answers again.";
      setHidden(notice, false);
      if (state.mining.running) {
        stopAutoMining(false);
        showPanelMessage("mineMessage", "Mining stopped: Node offline.");
      }
    }
    if (was !== online) renderProfileGate();
  }

  function loadNodeStatus(fromPoll) {
    return runView(
      "status",
      fromPoll,
      function () {
        return fetchJson("/api/status", {}, VIEW_TIMEOUT_MS).catch(function (err) {
          if (!isChainLoadFailure(err)) throw err;
          // Why it does not load decides what the page offers.
          return loadChainDiagnostic().then(function (diagnostic) {
            var failure = err instanceof Error ? err : new Error(errorText(err));
            failure.chainDiagnostic = diagnostic;
            throw failure;
          });
        });
      },
      function (data) {
        setText("height", orDash(data.height));
        setText("supply", data.circulating_supply === undefined ? "-" : satAmount(data.circulating_supply));
        setText("utxos", orDash(data.utxo_count));
        setText("mempool", orDash(data.mempool_size));
        setText("peers", orDash(data.peer_count));
        if (data.tip_hash) setNode("tipHash", explorerLink(orDash(data.height), String(data.tip_hash)));
        else setText("tipHash", "-");
        setPill("Node online", true);
        state.lastUpdate = new Date().toLocaleTimeString();
        markStale(".status-view", false);
        setNodeOnline(true);
        showRecoveryOutcome();
      },
      function (err) {
        var message = errorText(err);
        markStale(".status-view", true);
        if (isChainLoadFailure(err)) {
          setNodeOnline(true);
          state.resetNotice = "";
          showChainProblem(err.chainDiagnostic || null, message);
        } else {
          setPill("Node offline", false);
          setHidden($("chainRecoveryPanel"), true);
          setNodeOnline(false);
        }
        log("Status error: " + message);
      }
    );
  }

  function isChainLoadFailure(err) {
    return errorText(err).toLowerCase().indexOf("chain load failed") !== -1;
  }

  // The node's own diagnostic of a chain that does not load, or null when it
  // cannot be asked (public read-only mode, no answer). Its failure reply is
  // the answer here, so the request contract of fetchJson does not apply.
  function loadChainDiagnostic() {
    var controller = typeof AbortController !== "undefined" ? new AbortController() : null;
    var timer = controller ? setTimeout(function () { controller.abort(); }, VIEW_TIMEOUT_MS) : null;
    return fetch("/api/admin/local-chain-diagnostic", controller ? { signal: controller.signal } : {})
      .then(function (reply) {
        return reply.ok ? reply.json() : null;
      })
      .then(function (data) {
        return data !== null && typeof data === "object" ? data : null;
      })
      .catch(function () {
        return null;
      })
      .then(function (data) {
        if (timer !== null) clearTimeout(timer);
        return data;
      });
  }

  // A reset is offered only for a chain file that is there but no longer
  // valid; a missing one (a link to a drive that is not mounted, say) would be
  // replaced by a fresh chain, so the page names the cause and offers none.
  function showChainProblem(diagnostic, statusMessage) {
    var resettable = !!diagnostic && diagnostic.reset_available === true;
    setHidden($("chainRecoveryMessage"), false);
    setHidden($("resetLocalChainBtn"), !resettable);
    if (resettable) {
      setPill("Needs local chain reset", false);
      setText(
        "chainRecoveryMessage",
        "Eski testnet zinciriniz yeni guvenlik kurallariyla uyumsuz. Cuzdaniniz korunacak, sadece lokal test zinciri sifirlanacak."
      );
      showPanelMessage("chainRecoveryResult", "Local testnet chain is incompatible with current consensus rules.");
    } else {
      var missing = !!diagnostic && diagnostic.reason === "chain_missing";
      setPill(missing ? "Chain file missing" : "Local chain not loaded", false);
      setText(
        "chainRecoveryMessage",
        missing
          ? "The node's chain file (chain.json), or the file its link points to, is not there. If it lives on a drive that is not mounted, mount it and the node loads it again. Nothing is reset."
          : "The node cannot load its chain file. Nothing is reset."
      );
      var cause = diagnostic && diagnostic.message
        ? String(diagnostic.message) + (diagnostic.details ? " " + String(diagnostic.details) : "")
        : statusMessage;
      showPanelMessage("chainRecoveryResult", cause);
    }
    setHidden($("chainRecoveryPanel"), false);
  }

  function listOf(data, member) {
    var list = data[member];
    if (list === undefined || list === null) return [];
    if (!Array.isArray(list)) throw new Error("Invalid JSON response");
    return list;
  }

  function loadBlocks(fromPoll) {
    return runView(
      "blocks",
      fromPoll,
      function () {
        return fetchJson("/api/blocks", {}, VIEW_TIMEOUT_MS);
      },
      function (data) {
        var rows = listOf(data, "blocks").map(function (b) {
          var height = orDash(b.height);
          return row([explorerLink(height, height), explorerLink(height, shortHash(b.hash)), orDash(b.tx_count), orDash(b.difficulty)]);
        });
        tableRows("blocksTable", rows, "No blocks");
      },
      function (err) {
        tableMessage("blocksTable", "Failed to load blocks");
        log("Blocks error: " + errorText(err));
      }
    );
  }

  function loadMempool(fromPoll) {
    return runView(
      "mempool",
      fromPoll,
      function () {
        return fetchJson("/api/mempool", {}, VIEW_TIMEOUT_MS);
      },
      function (data) {
        var rows = listOf(data, "transactions").map(function (tx) {
          return row([explorerLink(orDash(tx.txid)), coinAmount(tx.amount_qeln), statusBadge("pending")]);
        });
        tableRows("mempoolTable", rows, "Mempool empty");
      },
      function (err) {
        tableMessage("mempoolTable", "Failed to load mempool");
        log("Mempool error: " + errorText(err));
      }
    );
  }

  function loadExplorerBlocks(fromPoll) {
    return runView(
      "explorerBlocks",
      fromPoll,
      function () {
        return fetchJson("/api/explorer/blocks", {}, VIEW_TIMEOUT_MS);
      },
      function (data) {
        var rows = listOf(data, "blocks").map(function (b) {
          var height = orDash(b.height);
          return row([
            explorerLink(height, height),
            explorerLink(orDash(b.hash)),
            core.formatTimestamp(b.timestamp),
            orDash(b.difficulty),
            coinAmount(b.reward_qeln),
            orDash(b.tx_count),
          ]);
        });
        tableRows("explorerBlocksTable", rows, "No blocks");
      },
      function (err) {
        tableMessage("explorerBlocksTable", "Failed to load explorer blocks");
        log("Explorer blocks error: " + errorText(err));
      }
    );
  }

  function loadNodeViews(fromPoll) {
    return Promise.all([loadNodeStatus(fromPoll), loadBlocks(fromPoll), loadMempool(fromPoll), loadExplorerBlocks(fromPoll)]);
  }

  function loadWalletData(fromPoll) {
    return loadWalletSummary(fromPoll).then(function () {
      return loadWalletActivity(fromPoll);
    });
  }

  // A node that restarted has forgotten its sessions: while it answers, the
  // page asks whether its own is still open, so it never looks logged in
  // with a session the node no longer has.
  function recheckSession() {
    if (state.nodeOnline !== true || !state.sessionToken) return Promise.resolve();
    return loadProfileStatus();
  }

  function refreshAll() {
    return loadNodeViews(false)
      .then(recheckSession)
      .then(function () {
        if (isLoggedIn()) return loadWalletData(false);
        refreshWalletCards();
        renderLatestTransactions();
      });
  }

  function pollOnce() {
    return loadNodeViews(true)
      .then(recheckSession)
      .then(function () {
        if (isLoggedIn()) return loadWalletData(true);
      });
  }

  // ---------------------------------------------------------------- chain reset

  function resetLocalTestnetChain() {
    clearAllMessages();
    if (!window.confirm("Backup old chain and start fresh? Your wallet profile will be preserved.")) return Promise.resolve();
    var btn = $("resetLocalChainBtn");
    btn.disabled = true;
    btn.textContent = "Resetting...";
    return postJson("/api/admin/reset-local-testnet-chain")
      .then(function (data) {
        var backup = data.chain_backup === undefined || data.chain_backup === null || data.chain_backup === "" ? null : String(data.chain_backup);
        state.resetNotice = "Reset complete. Backup: " + (backup || "not needed");
        showPanelMessage("chainRecoveryResult", state.resetNotice, "success");
        log("Local testnet chain reset complete. Backup=" + (backup || "none"));
        return refreshAll().then(loadProfileStatus);
      })
      .catch(function (err) {
        showPanelMessage("chainRecoveryResult", errorText(err));
        log("Local chain reset error: " + errorText(err));
      })
      .then(function () {
        btn.disabled = false;
        btn.textContent = "Reset Local Testnet Chain";
      });
  }

  // After a reset the panel stays to say what was done (and where the old
  // chain went) until the user moves on; otherwise a loading chain hides it.
  function showRecoveryOutcome() {
    var panel = $("chainRecoveryPanel");
    if (!state.resetNotice) {
      setHidden(panel, true);
      return;
    }
    setHidden($("chainRecoveryMessage"), true);
    setHidden($("resetLocalChainBtn"), true);
    showPanelMessage("chainRecoveryResult", state.resetNotice, "success");
    setHidden(panel, false);
  }

  // ---------------------------------------------------------------- explorer

  function card(label, value) {
    return el("div", { className: "card" }, [el("div", { className: "card-label" }, label), el("div", { className: "card-value" }, value)]);
  }

  function cardGrid(cards) {
    return el("div", { className: "cards result-cards" }, cards);
  }

  function section(title, content) {
    return el("div", { className: "result-section" }, [el("h3", {}, title), content]);
  }

  function resultTable(headers, rows, emptyText) {
    var body = rows.length
      ? rows
      : [el("tr", {}, el("td", { className: "empty", colSpan: headers.length }, emptyText))];
    return el("div", { className: "table-wrap" }, el("table", {}, [
      el("thead", {}, el("tr", {}, headers.map(function (h) {
        return el("th", {}, h);
      }))),
      el("tbody", {}, body),
    ]));
  }

  function linkOrDash(value, label) {
    return value === undefined || value === null || value === "" ? "-" : explorerLink(value, label);
  }

  function renderBlockResult(b) {
    var txids = listOf(b, "txids");
    return [
      cardGrid([
        card("Height", explorerLink(orDash(b.height), orDash(b.height))),
        card("Hash", code(orDash(b.hash))),
        card("Previous Hash", linkOrDash(b.prev_hash)),
        card("Timestamp", core.formatTimestamp(b.timestamp)),
        card("Difficulty", orDash(b.difficulty)),
        card("Reward", coinAmount(b.reward_qeln)),
        card("Transactions", orDash(b.tx_count)),
      ]),
      section(
        "Transactions",
        txids.length
          ? el("ul", { className: "txid-list" }, txids.map(function (id) {
              return el("li", {}, explorerLink(id));
            }))
          : el("p", { className: "empty" }, "No transactions")
      ),
    ];
  }

  function renderTxResult(tx) {
    var inputs = listOf(tx, "inputs").map(function (i) {
      return row([
        linkOrDash(i.prev_txid),
        orDash(i.prev_vout),
        linkOrDash(i.prev_address),
        i.prev_value_satoshi === undefined || i.prev_value_satoshi === null ? "-" : satAmount(i.prev_value_satoshi),
      ]);
    });
    var outputs = listOf(tx, "outputs").map(function (o) {
      return row([orDash(o.vout), linkOrDash(o.address), coinAmount(o.value_qeln)]);
    });
    var height = tx.block_height;
    return [
      cardGrid([
        card("TXID", code(orDash(tx.txid))),
        card("Status", statusBadge(tx.status)),
        card("Block Height", height === undefined || height === null ? "-" : explorerLink(String(height), String(height))),
        card("Fee", satAmount(tx.fee_satoshi)),
        card("Confirmations", tx.confirmations === undefined || tx.confirmations === null ? "0" : String(tx.confirmations)),
        card("Block", linkOrDash(tx.block_hash)),
        card("Timestamp", core.formatTimestamp(tx.timestamp)),
      ]),
      el("div", { className: "grid-2" }, [
        section("Inputs", resultTable(["Prev TX", "Vout", "Address", "Value"], inputs, "No inputs")),
        section("Outputs", resultTable(["Vout", "Address", "Value"], outputs, "No outputs")),
      ]),
    ];
  }

  function renderAddressResult(a) {
    var rows = listOf(a, "transactions").map(function (t) {
      var height = t.block_height;
      return row([
        explorerLink(orDash(t.txid)),
        orDash(t.kind),
        statusBadge(t.status),
        height === undefined || height === null ? "-" : explorerLink(String(height), String(height)),
        coinAmount(t.received_qeln),
        coinAmount(t.sent_qeln),
        core.formatTimestamp(t.timestamp),
      ]);
    });
    return [
      cardGrid([
        card("Address", code(orDash(a.address))),
        card("Balance", coinAmount(a.balance_qeln)),
        card("Received", coinAmount(a.received_qeln)),
        card("Sent", coinAmount(a.sent_qeln)),
        card("Last Activity", core.formatTimestamp(a.last_activity_timestamp)),
        card("Transactions", a.transaction_count === undefined || a.transaction_count === null ? "0" : String(a.transaction_count)),
        card("UTXOs", orDash(a.utxo_count)),
        card("Pending Received", coinAmount(a.pending_received_qeln)),
        card("Pending Sent", coinAmount(a.pending_sent_qeln)),
      ]),
      section(
        "Address Transactions",
        resultTable(["TXID", "Type", "Status", "Block", "Received", "Sent", "Timestamp"], rows, "No address transactions found")
      ),
    ];
  }

  function showExplorerResult(title, content) {
    setHidden($("explorerResultPanel"), false);
    setText("explorerResultTitle", title);
    setNode("explorerResult", content);
  }

  function renderExplorerResult(data) {
    if (data.type === undefined || data.type === null) {
      showExplorerResult("Explorer Result", "No result selected.");
      return;
    }
    var type = String(data.type);
    // Build first, so a malformed reply leaves the "Searching..." state to
    // the failure path instead of a half-drawn result.
    if (type === "block") return showExplorerResult("Block Result", renderBlockResult(data));
    if (type === "tx") return showExplorerResult("Transaction Result", renderTxResult(data));
    if (type === "address") return showExplorerResult("Address Result", renderAddressResult(data));
    throw new Error("Unknown explorer result type: " + type);
  }

  function scrollToResult() {
    var panel = $("explorerResultPanel");
    if (panel.scrollIntoView) panel.scrollIntoView({ behavior: "smooth", block: "start" });
  }

  function explorerRequest(query) {
    var enc = encodePathParam(query);
    if (/^[0-9]+$/.test(query)) return fetchJson("/api/explorer/block/" + enc);
    if (/^(tqeln|qeln)/i.test(query)) return fetchJson("/api/explorer/address/" + enc);
    if (/^[0-9a-fA-F]{64}$/.test(query)) {
      return fetchJson("/api/explorer/block/" + enc).catch(function () {
        return fetchJson("/api/explorer/tx/" + enc);
      });
    }
    return fetchJson("/api/explorer/tx/" + enc);
  }

  function runExplorerSearch(linkQuery) {
    var input = $("explorerSearchInput");
    var query = String(linkQuery !== undefined ? linkQuery : input.value).trim();
    if (!query) {
      showPanelMessage("explorerMessage", "Search value is required.");
      return Promise.resolve();
    }
    input.value = query;
    showPanelMessage("explorerMessage", "");
    showExplorerResult("Explorer Result", "Searching...");
    var seq = ++state.explorerSeq;
    return explorerRequest(query)
      .then(function (data) {
        if (seq !== state.explorerSeq) return;
        renderExplorerResult(data);
        scrollToResult();
        showPanelMessage("explorerMessage", "Explorer result loaded.", "success");
      })
      .catch(function (err) {
        if (seq !== state.explorerSeq) return;
        showExplorerResult("Explorer Result", "No result found.");
        scrollToResult();
        showPanelMessage("explorerMessage", errorText(err));
        log("Explorer search error: " + errorText(err));
      });
  }

  // ---------------------------------------------------------------- profile

  function isLoggedIn() {
    return state.profileStatus.logged_in === true && !!state.sessionToken;
  }

  function walletAddress() {
    var a = state.profileStatus.wallet_address;
    return a === undefined || a === null ? "" : String(a);
  }

  function resetMiningCounters() {
    state.mining.count = 0;
    state.mining.lastHeight = "-";
    state.mining.lastHash = "-";
  }

  function clearCooldown() {
    state.cooldownUntil = 0;
    if (state.cooldownTimer !== null) clearTimeout(state.cooldownTimer);
    state.cooldownTimer = null;
  }

  function forgetSession() {
    stopAutoMining(false);
    resetMiningCounters();
    storeToken("");
    state.walletSummary = null;
    state.walletActivity = null;
    state.activityFailed = false;
    markStale(".wallet-view, .activity-view", false);
    clearCooldown();
  }

  // The node no longer knows the page's session (it restarted, or a password
  // change elsewhere ended it): the log-in form, and why it is back.
  function sessionEnded(username) {
    showLoginForm();
    if (username) $("loginUsername").value = username;
    showAuthMessage("Your session has ended: the node was restarted or the password was changed. Log in again to use your wallet.");
    log("Session ended by the node; log in again.");
  }

  function loadProfileStatus() {
    var token = state.sessionToken;
    var username = state.profileStatus.username;
    var seq = ++state.profileSeq;
    // A log-in or lock that came after this request decides, not its reply.
    function current() {
      return seq === state.profileSeq && token === state.sessionToken;
    }
    return fetchJson("/api/profile/status", { headers: withSession({}) })
      .then(function (data) {
        if (!current()) return;
        state.profileStatus = data;
        if (data.logged_in !== true || !state.sessionToken) {
          forgetSession();
          if (token && data.logged_in !== true) sessionEnded(username);
        }
      })
      .catch(function (err) {
        if (!current()) return;
        log("Profile status error: " + errorText(err));
        // A node that is away has not ended the session; the next answer says.
        if (isUnreachable(err)) return;
        forgetSession();
        state.profileStatus = { logged_in: false };
      })
      .then(function () {
        renderProfileGate();
        refreshWalletCards();
      });
  }

  // An action the node refused for want of a session: the page catches up.
  function checkSessionAfter(err) {
    if (/profile session required/.test(errorText(err))) return loadProfileStatus();
    if (isUnreachable(err)) return loadNodeStatus(false);
    return Promise.resolve();
  }

  function renderProfileGate() {
    var loggedIn = isLoggedIn();
    document.querySelectorAll(".wallet-panel").forEach(function (panel) {
      setHidden(panel, !loggedIn);
    });
    setHidden($("authPanel"), loggedIn);
    ["exportKeyBtn", "exportRecoveryBtn", "changePasswordBtn"].forEach(function (id) {
      $(id).disabled = !loggedIn;
    });
    updateSendButton();
    updateMiningControlsState();
  }

  function nodeAway() {
    return state.nodeOnline === false;
  }

  function updateSendButton() {
    var btn = $("sendTxBtn");
    if (btn.textContent === "Sending...") return;
    btn.disabled = !isLoggedIn() || nodeAway();
    btn.textContent = nodeAway() ? "Node offline" : "Send Transaction";
  }

  function showSignupForm() {
    clearAlertsAndSecrets();
    closeRecoveryModal();
    setHidden($("signupForm"), false);
    setHidden($("loginForm"), true);
    $("showSignupBtn").classList.add("active");
    $("showLoginBtn").classList.remove("active");
  }

  function showLoginForm() {
    clearAlertsAndSecrets();
    closeRecoveryModal();
    setHidden($("signupForm"), true);
    setHidden($("loginForm"), false);
    $("showSignupBtn").classList.remove("active");
    $("showLoginBtn").classList.add("active");
    setLoginSubMode("password");
  }

  var LOGIN_MODES = {
    password: { form: "loginProfileForm", button: "showLoginProfileBtn" },
    privateKey: { form: "loginPrivateKeyForm", button: "showLoginPrivateKeyBtn" },
    recovery: { form: "loginRecoveryForm", button: "showLoginRecoveryBtn" },
  };

  function setLoginSubMode(mode) {
    clearAlertsAndSecrets();
    closeRecoveryModal();
    Object.keys(LOGIN_MODES).forEach(function (m) {
      setHidden($(LOGIN_MODES[m].form), m !== mode);
      $(LOGIN_MODES[m].button).classList.toggle("active", m === mode);
    });
  }

  function busy(btn, label) {
    btn.disabled = true;
    btn.textContent = label;
  }

  function idle(btn, label) {
    btn.disabled = false;
    btn.textContent = label;
  }

  function afterUnlock() {
    return loadProfileStatus().then(function () {
      return loadWalletData(false);
    });
  }

  function createProfile() {
    clearAlertsAndSecrets();
    var username = $("signupUsername").value.trim();
    var password = $("signupPassword").value;
    var confirm = $("signupPasswordConfirm").value;
    if (!username) return Promise.resolve(showAuthMessage("Username is required."));
    if (Array.from(password).length < 4) return Promise.resolve(showAuthMessage("Password must be at least 4 characters."));
    if (password !== confirm) return Promise.resolve(showAuthMessage("Passwords do not match."));
    var btn = $("createProfileBtn");
    busy(btn, "Creating...");
    return postJson("/api/profile/signup", { username: username, password: password })
      .then(function (data) {
        storeToken(data.session_token);
        $("signupPassword").value = "";
        $("signupPasswordConfirm").value = "";
        showAuthMessage("Wallet profile created and unlocked.", "success");
        log("Profile created: " + orDash(data.username));
        if (data.recovery_phrase) openRecoveryModal(data.recovery_phrase);
        return afterUnlock();
      })
      .catch(function (err) {
        showAuthMessage(errorText(err));
        log("Signup error: " + errorText(err));
      })
      .then(function () {
        idle(btn, "CREATE WALLET");
      });
  }

  function loginProfile() {
    clearAlertsAndSecrets();
    var username = $("loginUsername").value.trim();
    var password = $("loginPassword").value;
    if (!username || !password) return Promise.resolve(showAuthMessage("Username and password are required."));
    var btn = $("loginProfileBtn");
    busy(btn, "Logging in...");
    return postJson("/api/profile/login", { username: username, password: password })
      .then(function (data) {
        storeToken(data.session_token);
        $("loginPassword").value = "";
        showAuthMessage("Wallet unlocked.", "success");
        log("Login successful: " + orDash(data.username));
        return afterUnlock();
      })
      .catch(function (err) {
        showAuthMessage(errorText(err));
        log("Login error: " + errorText(err));
      })
      .then(function () {
        idle(btn, "LOG IN");
      });
  }

  function optionalText(value) {
    return value === "" ? null : value;
  }

  function loginWithRecoveryPhrase() {
    clearAlertsAndSecrets();
    var phrase = $("recoveryPhraseInput").value.trim();
    if (!phrase) return Promise.resolve(showAuthMessage("Recovery phrase is required."));
    var body = {
      recovery_phrase: phrase,
      username: optionalText($("recoveryLoginUsername").value.trim()),
      password: optionalText($("recoveryLoginPassword").value),
    };
    var btn = $("recoveryLoginBtn");
    busy(btn, "Recovering...");
    return postJson("/api/profile/recovery-login", body)
      .then(function (data) {
        storeToken(data.session_token);
        showAuthMessage("Wallet unlocked with recovery phrase.", "success");
        log("Recovery login successful: " + orDash(data.username));
        ["recoveryPhraseInput", "recoveryLoginUsername", "recoveryLoginPassword"].forEach(function (id) {
          $(id).value = "";
        });
        return afterUnlock();
      })
      .catch(function (err) {
        showAuthMessage(errorText(err));
        log("Recovery login error: " + errorText(err));
      })
      .then(function () {
        idle(btn, "LOGIN WITH RECOVERY PHRASE");
      });
  }

  function loginWithPrivateKey() {
    clearAlertsAndSecrets();
    var key = $("privateKeyLoginInput").value.trim();
    if (!key) return Promise.resolve(showAuthMessage("Private key is required."));
    var body = {
      private_key: key,
      username: optionalText($("privateKeyLoginUsername").value.trim()),
      password: optionalText($("privateKeyLoginPassword").value),
    };
    var btn = $("privateKeyLoginBtn");
    busy(btn, "Logging in...");
    return postJson("/api/profile/private-key-login", body)
      .then(function (data) {
        storeToken(data.session_token);
        showAuthMessage("Wallet unlocked with private key.", "success");
        log("Private key login successful: " + orDash(data.username));
        ["privateKeyLoginInput", "privateKeyLoginUsername", "privateKeyLoginPassword"].forEach(function (id) {
          $(id).value = "";
        });
        if (data.recovery_phrase) openRecoveryModal(data.recovery_phrase);
        return afterUnlock();
      })
      .catch(function (err) {
        showAuthMessage(errorText(err));
        log("Private key login error: " + errorText(err));
      })
      .then(function () {
        idle(btn, "LOGIN WITH PRIVATE KEY");
      });
  }

  function lockWallet() {
    var token = state.sessionToken;
    var request = token
      ? fetchJson("/api/profile/logout", { method: "POST", headers: withSession({}) }).catch(function (err) {
          log("Lock warning: " + errorText(err));
        })
      : Promise.resolve();
    return request.then(function () {
      stopAutoMining(false);
      resetMiningCounters();
      clearAlertsAndSecrets();
      storeToken("");
      state.profileStatus = { logged_in: false };
      state.walletSummary = null;
      state.walletActivity = null;
      clearCooldown();
      renderProfileGate();
      refreshWalletCards();
      renderLatestTransactions();
      closeRecoveryModal();
      updateMiningControlsState();
      log("Wallet locked.");
    });
  }

  // ---------------------------------------------------------------- wallet

  function loadWalletSummary(fromPoll) {
    var address = walletAddress();
    if (!isLoggedIn() || !address) {
      state.walletSummary = null;
      return Promise.resolve();
    }
    return runView(
      "walletSummary",
      fromPoll,
      function () {
        return fetchJson("/api/wallet/" + encodePathParam(address), {}, VIEW_TIMEOUT_MS);
      },
      function (data) {
        if (!isLoggedIn() || walletAddress() !== address) return;
        state.walletSummary = data;
        markStale(".wallet-view", false);
        refreshWalletCards();
      },
      function (err) {
        // The last figures stay, marked as not refreshed: a node that does
        // not answer has not emptied the wallet.
        log("Wallet summary error: " + errorText(err));
        markStale(".wallet-view", true);
        refreshWalletCards();
      }
    );
  }

  function loadWalletActivity(fromPoll) {
    var address = walletAddress();
    if (!isLoggedIn() || !address) {
      state.walletActivity = null;
      return Promise.resolve();
    }
    return runView(
      "walletActivity",
      fromPoll,
      function () {
        return fetchJson("/api/wallet-activity/" + encodePathParam(address), {}, VIEW_TIMEOUT_MS);
      },
      function (data) {
        if (!isLoggedIn() || walletAddress() !== address) return;
        state.walletActivity = data;
        state.activityFailed = false;
        markStale(".activity-view", false);
        refreshWalletCards();
        renderLatestTransactions();
      },
      function (err) {
        log("Wallet activity error: " + errorText(err));
        state.activityFailed = true;
        markStale(".activity-view", true);
        refreshWalletCards();
        renderLatestTransactions();
      }
    );
  }

  // Spendable leaves out what pooled transfers already spend and the mining
  // rewards the next block may not spend yet (the node refuses both).
  function amounts() {
    var s = state.walletSummary;
    var confirmed = Math.max(0, s ? numberOr0(s.balance_qeln) : 0);
    var immature = Math.max(0, s ? numberOr0(s.immature_qeln) : 0);
    var locked = Math.max(0, state.walletActivity ? numberOr0(state.walletActivity.pending_locked_qeln) : 0);
    var spendable = Math.max(0, confirmed - immature - locked);
    var sendable = Math.max(0, spendable - DEFAULT_FEE_QELN);
    var maturesAt = s && s.immature_spendable_at_height !== undefined ? s.immature_spendable_at_height : null;
    return {
      confirmed: confirmed,
      immature: immature,
      maturesAt: maturesAt,
      locked: locked,
      spendable: spendable,
      sendable: sendable,
    };
  }

  function immatureNote(a) {
    if (!(a.immature > 0)) return "";
    var when = a.maturesAt === null ? "soon" : "at block " + a.maturesAt;
    return a.immature.toFixed(8) + " QELN of mining rewards becomes spendable " + when;
  }

  function refreshWalletCards() {
    if (!isLoggedIn()) {
      setText("walletAddress", "Locked");
      setText("walletBalance", "-");
      setText("walletUtxos", "-");
      tableMessage("walletTable", "Log in to view profile wallet");
      return;
    }
    var address = walletAddress();
    var a = amounts();
    var known = !!state.walletSummary;
    setNode("walletAddress", address ? explorerLink(address, address) : "-");
    setText("walletBalance", known ? a.confirmed.toFixed(8) + " QELN" : "-");
    setText("walletUtxos", known && state.walletSummary.utxo_count !== undefined ? String(state.walletSummary.utxo_count) : "-");
    var note = immatureNote(a);
    replaceContent(
      $("walletTable"),
      row([
        [
          address ? explorerLink(address) : "-",
          el("div", { className: "sub" }, "Spendable " + a.spendable.toFixed(8) + " QELN | Locked " + a.locked.toFixed(8) + " QELN"),
          note ? el("div", { className: "sub", attrs: { id: "immatureNote" } }, note) : null,
        ],
        known ? a.confirmed.toFixed(8) + " QELN" : "-",
      ])
    );
  }

  function kindClass(kind) {
    var k = kind.toLowerCase();
    if (k === "received") return "kind received";
    if (k === "mined") return "kind mined";
    return "kind sent";
  }

  function renderLatestTransactions() {
    if (!isLoggedIn()) {
      tableMessage("latestTxTable", "Log in to view profile wallet");
      return;
    }
    var entries = [];
    if (state.walletActivity && Array.isArray(state.walletActivity.activities)) entries = state.walletActivity.activities;
    var rows = entries.map(function (entry) {
      var kind = entry.kind === undefined || entry.kind === null ? "Send" : String(entry.kind);
      return row([
        explorerLink(orDash(entry.txid)),
        [el("span", { className: kindClass(kind) }, kind), " " + numberOr0(entry.amount_qeln).toFixed(8) + " QELN"],
        statusBadge(entry.status),
      ]);
    });
    if (!rows.length && state.activityFailed) {
      tableMessage("latestTxTable", nodeAway() ? "Node offline: transactions not loaded" : "Failed to load profile transactions");
      return;
    }
    tableRows("latestTxTable", rows, "No profile transactions yet");
  }

  function ensureTestReceiverAddress() {
    return postJson("/api/create-wallet")
      .then(function (data) {
        // Only the address is kept; the throw-away key is dropped with the reply.
        state.testReceiverAddress = data.address ? String(data.address) : "";
        setText("testReceiverAddress", state.testReceiverAddress || "-");
        $("testReceiverAddress").setAttribute("title", state.testReceiverAddress);
      })
      .catch(function (err) {
        state.testReceiverAddress = "";
        setText("testReceiverAddress", "-");
        log("Test receiver error: " + errorText(err));
      });
  }

  function useTestReceiver() {
    if (!state.testReceiverAddress) {
      log("Test receiver is not ready yet.");
      return;
    }
    $("txTo").value = state.testReceiverAddress;
    log("Test receiver selected: " + shortHash(state.testReceiverAddress));
  }

  function setAmountByPercent(percent) {
    clearAlertsAndSecrets();
    if (!isLoggedIn()) {
      log("Amount shortcut blocked: unlock wallet first.");
      return;
    }
    var sendable = amounts().sendable;
    if (sendable <= 0) {
      $("txAmount").value = "0.00000000";
      log("No sendable balance after fee reservation.");
      return;
    }
    var amount = percent >= 100 ? sendable : (sendable * percent) / 100;
    var text = amount.toFixed(8);
    $("txAmount").value = text;
    log("Amount set to " + text + " QELN");
  }

  function sendTransaction() {
    clearAlertsAndSecrets();
    if (!isLoggedIn()) {
      log("Send blocked: unlock wallet first.");
      showTab("profileTab");
      showAuthMessage("Once walleti unlock edin.");
      return Promise.resolve();
    }
    if (nodeAway()) {
      log("Send blocked: node offline.");
      showPanelMessage("sendMessage", "Node offline");
      return Promise.resolve();
    }
    var to = $("txTo").value.trim();
    if (!to) {
      log("Send error: recipient address required.");
      showPanelMessage("sendMessage", "Alici adresi gerekli.");
      return Promise.resolve();
    }
    var problem = addressProblem(to);
    if (problem) {
      log("Send error: invalid recipient address.");
      showPanelMessage("sendMessage", "invalid recipient address: " + problem);
      return Promise.resolve();
    }
    var amount = Number($("txAmount").value);
    if (!isFinite(amount) || !(amount > 0) || $("txAmount").value.trim() === "") {
      log("Send error: amount must be greater than zero.");
      showPanelMessage("sendMessage", "Gecerli bir miktar girin.");
      return Promise.resolve();
    }
    if (!state.walletSummary) {
      log("Send error: wallet balance not loaded yet.");
      showPanelMessage("sendMessage", "The wallet balance has not loaded yet; try again in a moment.");
      return Promise.resolve();
    }
    var a = amounts();
    var sendable = a.sendable;
    if (amount > sendable + BALANCE_EPSILON) {
      var max = sendable.toFixed(8);
      var note = immatureNote(a);
      log("Send error: max sendable is " + max + " QELN (fee reserved).");
      showPanelMessage(
        "sendMessage",
        "Yetersiz bakiye. En fazla " + max + " QELN gonderebilirsiniz." + (note ? " (" + note + ".)" : "")
      );
      return Promise.resolve();
    }
    var btn = $("sendTxBtn");
    busy(btn, "Sending...");
    return postJson("/api/profile/send-tx", { session_token: state.sessionToken, to_address: to, amount_qeln: amount }, true)
      .then(function (data) {
        log("Send accepted | TX=" + shortHash(data.txid) + " | Fee=" + satAmount(data.fee_satoshi));
        showPanelMessage("sendMessage", "Islem mempool'a eklendi. TXID: " + orDash(data.txid), "success");
        $("txAmount").value = "";
        return refreshAll();
      })
      .catch(function (err) {
        showPanelMessage("sendMessage", errorText(err));
        log("Send TX error: " + errorText(err));
        return checkSessionAfter(err);
      })
      .then(function () {
        btn.textContent = "Send Transaction";
        updateSendButton();
      });
  }

  // The two exports differ only in route, texts and which output they use;
  // each hides the other's secret first.
  var EXPORT_ACTIONS = {
    key: {
      other: "recovery",
      button: "exportKeyBtn",
      busyLabel: null,
      label: null,
      route: "/api/profile/export-key",
      body: function (password) {
        return { password: password };
      },
      secret: "private_key",
      logBlocked: "Export blocked: unlock wallet first.",
      logEmpty: "Export error: password required.",
      success: "Private key export basarili.",
      logSuccess: "Private key exported.",
      logError: "Export key error: ",
    },
    recovery: {
      other: "key",
      button: "exportRecoveryBtn",
      busyLabel: "Exporting...",
      label: "Export Recovery Phrase",
      route: "/api/profile/export-recovery",
      body: function (password) {
        return { session_token: state.sessionToken, password: password };
      },
      secret: "recovery_phrase",
      logBlocked: "Recovery export blocked: unlock wallet first.",
      logEmpty: "Recovery export error: password required.",
      success: "Recovery phrase export basarili.",
      logSuccess: "Recovery phrase exported.",
      logError: "Recovery export error: ",
    },
  };

  function exportSecret(which) {
    var action = EXPORT_ACTIONS[which];
    var cfg = EXPORTS[which];
    clearAllMessages();
    hideExport(action.other, false);
    if (!isLoggedIn()) {
      log(action.logBlocked);
      showPanelMessage(cfg.message, "Once walleti unlock edin.");
      return Promise.resolve();
    }
    var password = $(cfg.password).value;
    if (!password) {
      log(action.logEmpty);
      showPanelMessage(cfg.message, "Sifre gerekli.");
      return Promise.resolve();
    }
    var btn = $(action.button);
    btn.disabled = true;
    if (action.busyLabel) btn.textContent = action.busyLabel;
    return postJson(action.route, action.body(password), true)
      .then(function (data) {
        showExport(which, orDash(data[action.secret]));
        showPanelMessage(cfg.message, action.success, "success");
        log(action.logSuccess);
      })
      .catch(function (err) {
        hideExport(which, false);
        showPanelMessage(cfg.message, errorText(err));
        log(action.logError + errorText(err));
        return checkSessionAfter(err);
      })
      .then(function () {
        $(cfg.password).value = "";
        if (action.label) btn.textContent = action.label;
        btn.disabled = !isLoggedIn();
      });
  }

  function exportPrivateKey() {
    return exportSecret("key");
  }

  function exportRecoveryPhrase() {
    return exportSecret("recovery");
  }

  function changePassword() {
    clearAlertsAndSecrets();
    if (!isLoggedIn()) {
      log("Change password blocked: unlock wallet first.");
      showPanelMessage("changePasswordMessage", "Once walleti unlock edin.");
      return Promise.resolve();
    }
    var oldPassword = $("changePasswordOld").value;
    var newPassword = $("changePasswordNew").value;
    if (!oldPassword || !newPassword) {
      log("Change password error: both fields are required.");
      showPanelMessage("changePasswordMessage", "Mevcut ve yeni sifre zorunlu.");
      return Promise.resolve();
    }
    var btn = $("changePasswordBtn");
    btn.disabled = true;
    return postJson("/api/profile/change-password", { old_password: oldPassword, new_password: newPassword }, true)
      .then(function () {
        $("changePasswordOld").value = "";
        $("changePasswordNew").value = "";
        showPanelMessage("changePasswordMessage", "Sifre basariyla degistirildi.", "success");
        log("Password changed successfully.");
      })
      .catch(function (err) {
        showPanelMessage("changePasswordMessage", errorText(err));
        log("Change password error: " + errorText(err));
        return checkSessionAfter(err);
      })
      .then(function () {
        btn.disabled = !isLoggedIn();
      });
  }

  // ---------------------------------------------------------------- recovery dialog

  // The dialog holds the focus until it is closed: the page behind it is
  // inert, Tab cycles inside it, and the focus returns where it was.
  function openRecoveryModal(phrase) {
    $("recoveryPhraseValue").textContent = String(phrase);
    $("recoveryAckCheckbox").checked = false;
    $("recoveryAcknowledgeBtn").disabled = true;
    var modal = $("recoveryModal");
    if (modal.classList.contains("hidden")) state.focusBeforeModal = document.activeElement;
    setHidden(modal, false);
    document.querySelector(".container").inert = true;
    $("recoveryAckCheckbox").focus();
  }

  function closeRecoveryModal() {
    $("recoveryPhraseValue").textContent = "";
    $("recoveryAckCheckbox").checked = false;
    $("recoveryAcknowledgeBtn").disabled = true;
    var modal = $("recoveryModal");
    var wasOpen = !modal.classList.contains("hidden");
    setHidden(modal, true);
    document.querySelector(".container").inert = false;
    var back = state.focusBeforeModal;
    state.focusBeforeModal = null;
    if (wasOpen && back && back.focus && document.body.contains(back) && back.offsetParent !== null) back.focus();
  }

  function trapModalFocus(event) {
    if (event.key !== "Tab" || $("recoveryModal").classList.contains("hidden")) return;
    var focusable = Array.prototype.filter.call(
      $("recoveryModal").querySelectorAll("input, button"),
      function (node) {
        return !node.disabled;
      }
    );
    if (!focusable.length) return;
    var at = focusable.indexOf(document.activeElement);
    var next = event.shiftKey ? (at <= 0 ? focusable.length - 1 : at - 1) : (at + 1) % focusable.length;
    event.preventDefault();
    focusable[next].focus();
  }

  // ---------------------------------------------------------------- mining

  function updateMiningControlsState() {
    var m = state.mining;
    var loggedIn = isLoggedIn();
    var away = nodeAway();
    var cooling = Date.now() < state.cooldownUntil;
    var mineBtn = $("mineBtn");
    // Logged out there is nothing to mine for: a way to log in, not dead buttons.
    setHidden($("miningActions"), !loggedIn);
    setHidden($("miningLoginNote"), loggedIn);
    mineBtn.disabled = !loggedIn || away || cooling || m.running || m.manualPending;
    if (away && !m.manualPending) mineBtn.textContent = "Node offline";
    else if (!cooling && !m.manualPending && !m.pending) mineBtn.textContent = "Mine 1 Block";
    $("startMiningBtn").disabled = !loggedIn || away || m.running;
    $("stopMiningBtn").disabled = !loggedIn || !m.running;
    setText("miningState", m.running ? "Running" : "Stopped");
    setText("miningLastHeight", m.lastHeight);
    setText("miningLastHash", m.lastHash);
    setText("miningTotalBlocks", String(m.count));
  }

  function startCooldown() {
    state.cooldownUntil = Date.now() + MINE_UI_COOLDOWN_SECONDS * 1000;
    if (state.cooldownTimer !== null) clearTimeout(state.cooldownTimer);
    state.cooldownTimer = setTimeout(function () {
      state.cooldownTimer = null;
      updateMiningControlsState();
    }, MINE_UI_COOLDOWN_SECONDS * 1000 + 20);
    updateMiningControlsState();
  }

  function mineRequest() {
    return fetchJson("/api/mine-one", { method: "POST", headers: withSession({}) });
  }

  // At most one mining request is on its way at any time, whichever button
  // started it; a run started meanwhile picks up when it ends.
  function afterMiningRequest() {
    state.mining.requestInFlight = false;
    if (state.mining.running) scheduleAutoTick();
  }

  function mineOneBlock() {
    var m = state.mining;
    clearAlertsAndSecrets();
    if (!isLoggedIn()) {
      log("Mine blocked: unlock wallet first.");
      showTab("profileTab");
      showAuthMessage("Once wallet unlock yapmalisiniz.");
      return Promise.resolve();
    }
    if (m.running) {
      showPanelMessage("mineMessage", "Mining already running.");
      return Promise.resolve();
    }
    if (nodeAway()) {
      showPanelMessage("mineMessage", "Node offline");
      return Promise.resolve();
    }
    if (Date.now() < state.cooldownUntil || m.manualPending || m.requestInFlight) return Promise.resolve();
    var btn = $("mineBtn");
    m.manualPending = true;
    m.requestInFlight = true;
    busy(btn, "Mining...");
    return mineRequest()
      .then(function (data) {
        m.lastHeight = orDash(data.height);
        m.lastHash = shortHash(data.hash);
        log("New block mined | Height=" + m.lastHeight + " | Hash=" + m.lastHash);
        showPanelMessage("mineMessage", "Block mined successfully.", "success");
        refreshAll();
      })
      .catch(function (err) {
        showPanelMessage("mineMessage", errorText(err));
        log("Mine error: " + errorText(err));
        return checkSessionAfter(err);
      })
      .then(function () {
        m.manualPending = false;
        afterMiningRequest();
        startCooldown();
      });
  }

  function scheduleAutoTick() {
    var m = state.mining;
    if (m.timer !== null) clearTimeout(m.timer);
    m.timer = setTimeout(function () {
      m.timer = null;
      runAutoMiningTick();
    }, AUTO_MINING_INTERVAL_MS);
  }

  function startAutoMining() {
    var m = state.mining;
    clearAlertsAndSecrets();
    if (!isLoggedIn()) {
      showTab("profileTab");
      showAuthMessage("Once wallet unlock yapmalisiniz.");
      log("Start mining blocked: unlock wallet first.");
      return;
    }
    if (m.running) {
      showPanelMessage("mineMessage", "Mining already running.");
      return;
    }
    if (nodeAway()) {
      showPanelMessage("mineMessage", "Node offline");
      return;
    }
    m.running = true;
    resetMiningCounters();
    updateMiningControlsState();
    showPanelMessage("mineMessage", "Mining: Running", "success");
    log("Auto mining started.");
    runAutoMiningTick();
  }

  function runAutoMiningTick() {
    var m = state.mining;
    if (!m.running || m.pending || m.requestInFlight) return;
    if (!isLoggedIn()) {
      stopAutoMining(false);
      showPanelMessage("mineMessage", "Once wallet unlock yapmalisiniz.");
      return;
    }
    m.pending = true;
    m.requestInFlight = true;
    updateMiningControlsState();
    mineRequest()
      .then(function (data) {
        if (!isLoggedIn()) return;
        m.lastHeight = orDash(data.height);
        m.lastHash = shortHash(data.hash);
        m.count += 1;
        log("Auto mined block | Height=" + m.lastHeight + " | Hash=" + m.lastHash);
        showPanelMessage("mineMessage", "Block mined successfully.", "success");
        refreshAll();
      })
      .catch(function (err) {
        // The reason, not a bare "Node error.": a lost session or an
        // unreachable node also stops the run (through the checks below).
        log("Auto mining error: " + errorText(err));
        showPanelMessage("mineMessage", "Auto mining error: " + errorText(err));
        return checkSessionAfter(err);
      })
      .then(function () {
        m.pending = false;
        updateMiningControlsState();
        afterMiningRequest();
      });
  }

  function stopAutoMining(withMessage) {
    var m = state.mining;
    var wasRunning = m.running;
    m.running = false;
    m.pending = false;
    if (m.timer !== null) clearTimeout(m.timer);
    m.timer = null;
    updateMiningControlsState();
    if (withMessage) showPanelMessage("mineMessage", "Mining stopped.", "success");
    if (wasRunning) log("Auto mining stopped.");
  }

  // ---------------------------------------------------------------- wiring

  function onClick(id, handler) {
    $(id).addEventListener("click", function (event) {
      event.preventDefault();
      handler();
    });
  }

  function onSubmit(id, handler) {
    $(id).addEventListener("submit", function (event) {
      event.preventDefault();
      handler();
    });
  }

  function wireEvents() {
    document.querySelectorAll(".tab-btn").forEach(function (btn) {
      btn.addEventListener("click", function () {
        showTab(btn.getAttribute("data-tab"));
      });
      btn.addEventListener("keydown", onTabKey);
    });
    document.addEventListener("keydown", trapModalFocus);

    document.addEventListener("click", function (event) {
      var target = event.target && event.target.closest ? event.target.closest("[data-explorer-query]") : null;
      if (!target) return;
      event.preventDefault();
      showTab("explorerTab");
      runExplorerSearch(target.getAttribute("data-explorer-query"));
    });

    document.querySelectorAll(".toggle-visibility").forEach(function (btn) {
      btn.addEventListener("click", function () {
        var input = $(btn.getAttribute("data-target"));
        var show = input.type === "password";
        input.type = show ? "text" : "password";
        btn.textContent = show ? "Hide" : "Show";
      });
    });

    onClick("showSignupBtn", showSignupForm);
    onClick("showLoginBtn", showLoginForm);
    onClick("showLoginProfileBtn", function () {
      setLoginSubMode("password");
    });
    onClick("showLoginPrivateKeyBtn", function () {
      setLoginSubMode("privateKey");
    });
    onClick("showLoginRecoveryBtn", function () {
      setLoginSubMode("recovery");
    });
    onSubmit("signupForm", createProfile);
    onSubmit("loginProfileForm", loginProfile);
    onSubmit("loginPrivateKeyForm", loginWithPrivateKey);
    onSubmit("loginRecoveryForm", loginWithRecoveryPhrase);
    onClick("logoutBtn", lockWallet);
    onClick("useTestReceiverBtn", useTestReceiver);
    document.querySelectorAll(".shortcut").forEach(function (btn) {
      btn.addEventListener("click", function () {
        setAmountByPercent(Number(btn.getAttribute("data-percent")));
      });
    });
    onSubmit("sendForm", sendTransaction);
    onSubmit("changePasswordForm", changePassword);
    onSubmit("exportKeyForm", exportPrivateKey);
    onSubmit("exportRecoveryForm", exportRecoveryPhrase);
    onClick("refreshBtn", refreshAll);

    $("recoveryAckCheckbox").addEventListener("change", function () {
      $("recoveryAcknowledgeBtn").disabled = !$("recoveryAckCheckbox").checked;
    });
    onClick("recoveryAcknowledgeBtn", function () {
      if (!$("recoveryAckCheckbox").checked) return;
      closeRecoveryModal();
    });

    onClick("mineBtn", mineOneBlock);
    onClick("miningLoginBtn", function () {
      showTab("profileTab");
      showLoginForm();
      $("loginUsername").focus();
    });
    onClick("startMiningBtn", startAutoMining);
    onClick("stopMiningBtn", function () {
      stopAutoMining(true);
    });
    onClick("resetLocalChainBtn", resetLocalTestnetChain);
    onSubmit("explorerSearchForm", function () {
      runExplorerSearch();
    });

    window.addEventListener("pagehide", function () {
      stopAutoMining(false);
    });
  }

  function init() {
    LEGACY_STORAGE_KEYS.forEach(function (key) {
      try {
        window.localStorage.removeItem(key);
      } catch (e) {
        // Storage may be unavailable; nothing to delete then.
      }
    });
    state.logLines = [];
    wireEvents();
    showTab("dashboardTab");
    showSignupForm();
    setLoginSubMode("password");
    renderProfileGate();
    updateMiningControlsState();
    log("Dashboard initialized.");
    return ensureTestReceiverAddress()
      .then(loadProfileStatus)
      .then(refreshAll)
      .catch(function (err) {
        log("Init error: " + errorText(err));
      })
      .then(function () {
        setInterval(pollOnce, POLL_INTERVAL_MS);
      });
  }

  init();
})();
