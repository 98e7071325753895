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

  function explorerLink(query, label) {
    var q = String(query);
    return el(
      "a",
      { className: "tx-link explorer-query", attrs: { href: "#", "data-explorer-query": q } },
      label === undefined ? shortHash(q) : String(label)
    );
  }

  function code(text) {
    return el("code", { className: "mono" }, String(text));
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
      btn.classList.toggle("active", btn.getAttribute("data-tab") === tabId);
      btn.setAttribute("aria-selected", btn.getAttribute("data-tab") === tabId ? "true" : "false");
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

  // ---------------------------------------------------------------- node views

  function setPill(text, online) {
    var pill = $("nodeStatus");
    pill.textContent = text;
    pill.classList.toggle("online", online);
    pill.classList.toggle("offline", !online);
  }

  function loadNodeStatus(fromPoll) {
    return runView(
      "status",
      fromPoll,
      function () {
        return fetchJson("/api/status", {}, VIEW_TIMEOUT_MS);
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
        setHidden($("chainRecoveryPanel"), true);
      },
      function (err) {
        var message = errorText(err);
        if (message.toLowerCase().indexOf("chain load failed") !== -1) {
          setPill("Needs local chain reset", false);
          setText(
            "chainRecoveryMessage",
            "Eski testnet zinciriniz yeni guvenlik kurallariyla uyumsuz. Cuzdaniniz korunacak, sadece lokal test zinciri sifirlanacak."
          );
          showPanelMessage("chainRecoveryResult", "Local testnet chain is incompatible with current consensus rules.");
          setHidden($("chainRecoveryPanel"), false);
        } else {
          setPill("Node offline", false);
          setHidden($("chainRecoveryPanel"), true);
        }
        log("Status error: " + message);
      }
    );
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

  function refreshAll() {
    return loadNodeViews(false).then(function () {
      if (isLoggedIn()) return loadWalletData(false);
      refreshWalletCards();
      renderLatestTransactions();
    });
  }

  function pollOnce() {
    return loadNodeViews(true).then(function () {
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
        showPanelMessage("chainRecoveryResult", "Reset complete. Backup: " + (backup || "not needed"), "success");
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
    clearCooldown();
  }

  function loadProfileStatus() {
    return fetchJson("/api/profile/status", { headers: withSession({}) })
      .then(function (data) {
        state.profileStatus = data;
        if (data.logged_in !== true || !state.sessionToken) forgetSession();
      })
      .catch(function (err) {
        forgetSession();
        state.profileStatus = { logged_in: false };
        log("Profile status error: " + errorText(err));
      })
      .then(function () {
        renderProfileGate();
        refreshWalletCards();
      });
  }

  function renderProfileGate() {
    var loggedIn = isLoggedIn();
    document.querySelectorAll(".wallet-panel").forEach(function (panel) {
      setHidden(panel, !loggedIn);
    });
    setHidden($("authPanel"), loggedIn);
    ["sendTxBtn", "exportKeyBtn", "exportRecoveryBtn", "changePasswordBtn"].forEach(function (id) {
      $(id).disabled = !loggedIn;
    });
    updateMiningControlsState();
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
        refreshWalletCards();
      },
      function (err) {
        state.walletSummary = null;
        log("Wallet summary error: " + errorText(err));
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
        refreshWalletCards();
        renderLatestTransactions();
      },
      function (err) {
        state.walletActivity = null;
        log("Wallet activity error: " + errorText(err));
        refreshWalletCards();
        renderLatestTransactions();
      }
    );
  }

  function amounts() {
    var confirmed = Math.max(0, state.walletSummary ? numberOr0(state.walletSummary.balance_qeln) : 0);
    var locked = Math.max(0, state.walletActivity ? numberOr0(state.walletActivity.pending_locked_qeln) : 0);
    var spendable = Math.max(0, confirmed - locked);
    var sendable = Math.max(0, spendable - DEFAULT_FEE_QELN);
    return { confirmed: confirmed, locked: locked, spendable: spendable, sendable: sendable };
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
    setNode("walletAddress", address ? explorerLink(address, address) : "-");
    setText("walletBalance", a.confirmed.toFixed(8) + " QELN");
    setText("walletUtxos", state.walletSummary && state.walletSummary.utxo_count !== undefined ? String(state.walletSummary.utxo_count) : "0");
    replaceContent(
      $("walletTable"),
      row([
        [
          address ? explorerLink(address) : "-",
          el("div", { className: "sub" }, "Spendable " + a.spendable.toFixed(8) + " QELN | Locked " + a.locked.toFixed(8) + " QELN"),
        ],
        a.confirmed.toFixed(8) + " QELN",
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
    tableRows("latestTxTable", rows, "No profile transactions yet");
  }

  function ensureTestReceiverAddress() {
    return postJson("/api/create-wallet")
      .then(function (data) {
        // Only the address is kept; the throw-away key is dropped with the reply.
        state.testReceiverAddress = data.address ? String(data.address) : "";
        setText("testReceiverAddress", state.testReceiverAddress || "-");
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
    var to = $("txTo").value.trim();
    if (!to) {
      log("Send error: recipient address required.");
      showPanelMessage("sendMessage", "Alici adresi gerekli.");
      return Promise.resolve();
    }
    var amount = Number($("txAmount").value);
    if (!isFinite(amount) || !(amount > 0) || $("txAmount").value.trim() === "") {
      log("Send error: amount must be greater than zero.");
      showPanelMessage("sendMessage", "Gecerli bir miktar girin.");
      return Promise.resolve();
    }
    var sendable = amounts().sendable;
    if (amount > sendable + BALANCE_EPSILON) {
      var max = sendable.toFixed(8);
      log("Send error: max sendable is " + max + " QELN (fee reserved).");
      showPanelMessage("sendMessage", "Yetersiz bakiye. En fazla " + max + " QELN gonderebilirsiniz.");
      return Promise.resolve();
    }
    var btn = $("sendTxBtn");
    busy(btn, "Sending...");
    return postJson("/api/profile/send-tx", { session_token: state.sessionToken, to_address: to, amount_qeln: amount }, true)
      .then(function (data) {
        log("Send accepted | TX=" + shortHash(data.txid) + " | Fee=" + satAmount(data.fee_satoshi));
        showPanelMessage("sendMessage", "Islem mempool'a eklendi.", "success");
        $("txAmount").value = "";
        return refreshAll();
      })
      .catch(function (err) {
        showPanelMessage("sendMessage", errorText(err));
        log("Send TX error: " + errorText(err));
      })
      .then(function () {
        btn.textContent = "Send Transaction";
        btn.disabled = !isLoggedIn();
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
      })
      .then(function () {
        btn.disabled = !isLoggedIn();
      });
  }

  // ---------------------------------------------------------------- recovery dialog

  function openRecoveryModal(phrase) {
    $("recoveryPhraseValue").textContent = String(phrase);
    $("recoveryAckCheckbox").checked = false;
    $("recoveryAcknowledgeBtn").disabled = true;
    setHidden($("recoveryModal"), false);
  }

  function closeRecoveryModal() {
    $("recoveryPhraseValue").textContent = "";
    $("recoveryAckCheckbox").checked = false;
    $("recoveryAcknowledgeBtn").disabled = true;
    setHidden($("recoveryModal"), true);
  }

  // ---------------------------------------------------------------- mining

  function updateMiningControlsState() {
    var m = state.mining;
    var loggedIn = isLoggedIn();
    var cooling = Date.now() < state.cooldownUntil;
    var mineBtn = $("mineBtn");
    mineBtn.disabled = !loggedIn || cooling || m.running || m.manualPending;
    if (!cooling && !m.manualPending && !m.pending) mineBtn.textContent = "Mine 1 Block";
    $("startMiningBtn").disabled = !loggedIn || m.running;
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
        log("Auto mining error: " + errorText(err));
        showPanelMessage("mineMessage", "Node error.");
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
    });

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
