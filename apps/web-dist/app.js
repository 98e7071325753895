// QELN Desktop page script. Its only channel to the desktop program is the
// bridge's invoke(name, args), a promise of the command's JSON result that is
// rejected with the command's error text. It may run in the page's own world
// (tests) or in the desktop's isolated script world: it relies on nothing but
// the DOM and that bridge object.
(() => {
  "use strict";

  const BRIDGE_MISSING = "QELN Desktop backend bridge not found. Open this page through the desktop app.";
  const POLL_MS = 1500;
  const HANDOVER_MS = 1000;
  const DUCKDNS_RELOAD_MS = 2000;
  const RESET_ONION_COOLDOWN_MS = 3000;
  // Without a tray icon the window's own menu (its header bar's menu button)
  // carries the tray's items, Settings among them.
  const INTRO_WINDOW_MENU =
    "A few quick choices before you get started. You can change any of these later from Settings in this " +
    "window's menu (the ☰ button at the top right).";
  // The port is the one the run mapped and opened (the node's P2P port).
  const upnpManualText = (port) =>
    "Your router didn't respond to an automatic port-forward request (UPnP). Most home routers support this, " +
    "but some have it turned off. If your seed never becomes reachable, the remaining manual step is forwarding " +
    (Number.isInteger(port) && port > 0 && port <= 65535 ? "port " + port : "the node's P2P port") +
    " in your router's admin page — QELN Desktop cannot reach your router's settings page itself.";

  // The router step's own cause (the report's upnp_cause), in the manual-step
  // box: only a router that did not answer is told to have UPnP turned off.
  function routerManualText(report) {
    const port = Number.isInteger(report.p2p_port) && report.p2p_port > 0 && report.p2p_port <= 65535
      ? "port " + report.p2p_port : "the node's P2P port";
    const holder = nonEmptyText(report.upnp_holder) ? report.upnp_holder : null;
    switch (report.upnp_cause) {
      case "other_client":
        return "Your router already forwards " + port + " to another device on your network" +
          (holder ? " (" + holder + ")" : "") + ", so it cannot forward it to this computer too. Free the port on " +
          "that device, or change the forwarding to this computer in your router's admin page.";
      case "earlier_address":
        return "Your router still forwards " + port + " to " + (holder || "an address") + ", an address this " +
          "computer had before, and did not let QELN Desktop remove that forwarding. It lapses by itself" +
          (Number.isInteger(report.upnp_holder_until) ? " by " + formatWhen(report.upnp_holder_until) : "") +
          ", and QELN Desktop tries again at every check until then; to fix it sooner, remove that forwarding in " +
          "your router's admin page.";
      case "no_public_address":
        return "Your router has no public internet address of its own (your provider shares one address among " +
          "many customers, or another router sits in front of yours), so forwarding a port on it cannot make this " +
          "computer reachable from the internet.";
      case "refused":
        return "Your router turned down the automatic port-forward request (UPnP). If your seed never becomes " +
          "reachable, the remaining manual step is forwarding " + port + " in your router's admin page — QELN " +
          "Desktop cannot reach your router's settings page itself.";
      default:
        return upnpManualText(report.p2p_port);
    }
  }

  // A local date and time for Unix seconds.
  function formatWhen(unixSeconds) {
    return new Date(unixSeconds * 1000).toLocaleString(undefined, {
      month: "short", day: "numeric", hour: "2-digit", minute: "2-digit",
    });
  }

  // Why the router's forwarding carries no peer just now (the connectivity
  // report's direct_problem), for the explanation line.
  function directProblemText(problem) {
    switch (problem) {
      case "address_gone":
        return "Your router forwards the port to an address this computer no longer has (its network address " +
          "changed), so peers cannot reach it; QELN Desktop is asking the router to forward the port to the new address.";
      case "link_down":
        return "This computer's network connection is down, so peers cannot reach your seed node until it is back.";
      case "router_lost":
        return "Your router no longer forwards the port (it may have restarted), so peers cannot reach your seed " +
          "node; QELN Desktop is asking it to forward the port again.";
      case "router_other":
        return "Your router now forwards the port to another device, so peers cannot reach this computer.";
      case "router_silent":
        return "Your router did not answer just now whether it still forwards the port, so QELN Desktop cannot " +
          "say that your seed node is reachable.";
      default:
        return "Your router forwards the port, but the node does not listen for peers beyond this computer, so it " +
          "is not reachable from the internet.";
    }
  }

  const $ = (id) => document.getElementById(id);
  const el = {
    welcome: $("welcome-screen"),
    loading: $("loading-screen"),
    details: $("details-section"),
    settings: $("settings-screen"),

    welcomeSeed: $("welcome-seed-mode"),
    welcomeAutostart: $("welcome-autostart"),
    welcomeTestnet: $("welcome-testnet"),
    welcomeContinue: $("welcome-continue-btn"),
    welcomeSkip: $("welcome-skip-btn"),
    welcomeIntro: $("welcome-intro"),

    statusLine: $("status-line"),
    statusSubline: $("status-subline"),
    errorLine: $("error-line"),
    retry: $("retry-btn"),
    open: $("open-btn"),
    showDetails: $("show-details-btn"),
    updateSettings: $("update-settings-btn"),

    diagAppVersion: $("diag-app-version"),
    diagNodeVersion: $("diag-node-version"),
    diagCommit: $("diag-commit"),
    diagNodeBinary: $("diag-node-binary"),
    diagRpcUrl: $("diag-rpc-url"),
    diagDataDir: $("diag-data-dir"),
    diagConfigPath: $("diag-config-path"),
    diagLastError: $("diag-last-error"),
    diagWarnings: $("diag-warnings"),
    diagRestartCount: $("diag-restart-count"),
    diagLastCrash: $("diag-last-crash"),
    logBox: $("log-box"),

    settingsOpen: $("settings-open-dashboard-btn"),
    settingsUpdateNotice: $("settings-update-notice"),
    seedToggle: $("seed-node-mode-toggle"),
    seedError: $("seed-node-mode-error"),
    autostartToggle: $("autostart-toggle"),
    autostartError: $("autostart-error"),

    seedSetup: $("seed-setup-section"),
    stepFirewall: $("setup-step-firewall"),
    stepUpnp: $("setup-step-upnp"),
    stepIp: $("setup-step-ip"),
    onlineBanner: $("setup-online-banner"),
    cgnatWarning: $("setup-cgnat-warning"),
    manualFallback: $("setup-manual-fallback"),
    manualFallbackText: $("setup-manual-fallback-text"),
    rerun: $("setup-rerun-btn"),

    duckdns: $("duckdns-section"),
    duckSubdomain: $("duckdns-subdomain"),
    duckToken: $("duckdns-token"),
    duckSave: $("duckdns-save-btn"),
    duckStatus: $("duckdns-status"),

    connectivity: $("connectivity-section"),
    connDirect: $("conn-direct"),
    connTor: $("conn-tor"),
    connUpnp: $("conn-upnp"),
    connFirewall: $("conn-firewall"),
    connReachable: $("conn-reachable"),
    connOnion: $("conn-onion-address"),
    connPublicIp: $("conn-public-ip"),
    connExplanation: $("conn-explanation"),
    resetOnion: $("conn-reset-onion-btn"),

    seedRunning: $("seed-running"),
    seedPeerCount: $("seed-peer-count"),
    seedHeight: $("seed-height"),
    seedTipHash: $("seed-tip-hash"),
    seedSyncStatus: $("seed-sync-status"),
    seedLastPeer: $("seed-last-peer"),
    seedUptime: $("seed-uptime"),
    seedReachability: $("seed-public-reachability"),
    seedLastError: $("seed-last-error"),

    resetFirstRun: $("run-first-time-setup-again-btn"),
  };

  const bridge = findBridge();

  // The desktop runs this script in its bridge world; should the page's own
  // copy run too (it has no bridge), it yields to the one that has it,
  // whichever of the two started first.
  const BRIDGE_MARK = "data-qeln-desktop-bridge";
  const BRIDGE_READY = "qeln-desktop-bridge-ready";
  const root = document.documentElement;
  if (!bridge && root.hasAttribute(BRIDGE_MARK)) return;
  const stopper = new AbortController();
  const timers = [];
  const listen = (node, type, handler) => node.addEventListener(type, handler, { signal: stopper.signal });
  if (bridge) {
    root.setAttribute(BRIDGE_MARK, "");
    document.dispatchEvent(new Event(BRIDGE_READY));
  } else {
    document.addEventListener(
      BRIDGE_READY,
      () => {
        stopper.abort();
        for (const t of timers) clearInterval(t);
      },
      { once: true }
    );
  }

  let lastDashboardUrl = "http://127.0.0.1:28332/";
  let updateBlocked = false;
  let updateDownloadUrl = null;
  // The loading screen without a start of its own (the query view=status,
  // where the desktop sends the window when the node is gone): it tells how
  // the node stands.
  let statusView = false;
  // desktop_bootstrap calls in flight: meanwhile the loading screen's texts
  // are theirs.
  let bootstrapping = 0;
  // This load has told the user that no node runs (a failed start, a restart
  // under way, the status view): a node that answers again brings the
  // dashboard back.
  let nodeWasDown = false;
  let handingOver = false;
  // The page said that something else holds the node's RPC port: once the
  // port is free, what follows is the node's first start, not a restart.
  let waitedForPort = false;
  // Beside the update screen: a node ran and was stopped for the newer
  // release (false: none was started).
  let updateStoppedNode = false;
  // The last diagnostics report, for the texts of a start that just failed.
  let lastDiagnostics = null;
  // The last answers of the seed-setup and connectivity polls: the online
  // banner and the explanation line need both.
  let lastSeedSetup = null; // { report, running }
  let lastConnectivity = null;

  function findBridge() {
    try {
      const core = window.__QELN_DESKTOP__ && window.__QELN_DESKTOP__.core;
      if (core && typeof core.invoke === "function") {
        // A bridge that throws instead of rejecting still ends up as a rejection.
        return (name, args) => new Promise((resolve) => resolve(core.invoke(name, args)));
      }
    } catch (_) {
      // No bridge: the page says so.
    }
    return null;
  }

  function call(name, args) {
    return bridge(name, args || {});
  }

  // The text of a failed call; never empty, so no panel is left blank.
  function errorText(err) {
    let text;
    if (typeof err === "string") text = err;
    else if (err instanceof Error) text = err.message;
    else if (err === undefined || err === null) text = "";
    else {
      try {
        text = JSON.stringify(err);
      } catch (_) {
        text = String(err);
      }
    }
    return text ? text : "unknown error";
  }

  // ---- small DOM helpers: values are written as text only ----

  function setText(node, text) {
    node.textContent = text;
  }

  function show(node) {
    node.classList.remove("hidden");
  }

  function hide(node) {
    node.classList.add("hidden");
  }

  function setShown(node, shown) {
    node.classList.toggle("hidden", !shown);
  }

  function isObject(value) {
    return typeof value === "object" && value !== null && !Array.isArray(value);
  }

  function nonEmptyText(value) {
    return typeof value === "string" && value !== "";
  }

  function textOrDash(value) {
    if (nonEmptyText(value)) return value;
    if (typeof value === "number" && Number.isFinite(value)) return String(value);
    if (typeof value === "boolean") return String(value);
    return "-";
  }

  function numberOrDash(value) {
    return typeof value === "number" && Number.isFinite(value) ? String(value) : "-";
  }

  function formatUptime(seconds) {
    if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) return "-";
    const total = Math.floor(seconds);
    const hours = Math.floor(total / 3600);
    const minutes = Math.floor((total % 3600) / 60);
    const rest = total % 60;
    return `${hours}h ${minutes}m ${rest}s`;
  }

  function showScreen(screen) {
    for (const s of [el.welcome, el.loading, el.settings]) setShown(s, s === screen);
  }

  // In the update state the error line keeps the update notice: it says why
  // Retry Start is off and where the download is.
  function showLoadingError(text) {
    if (updateBlocked) return;
    setText(el.errorLine, text);
    show(el.errorLine);
  }

  function showLineError(node, text) {
    setText(node, text);
    show(node);
  }

  function navigate(url) {
    window.location.assign(url);
  }

  // Only web addresses are followed: the download address comes from the
  // update manifest, and a javascript: or file: address must not run or open.
  function isWebUrl(url) {
    if (!nonEmptyText(url)) return false;
    try {
      const parsed = new URL(url);
      return parsed.protocol === "https:" || parsed.protocol === "http:";
    } catch (_) {
      return false;
    }
  }

  // ---- pollers ----

  // One refresh in flight at a time per poller: a tick that finds the last
  // call still unanswered sends nothing, so a slow backend gets no pile-up.
  // refresh() (after a bootstrap) waits for a call in flight and then makes a
  // fresh one, so its caller sees data from after that moment.
  function poller(body) {
    let running = null;
    let queued = null;
    const start = () => {
      running = body()
        .catch(() => {})
        .finally(() => {
          running = null;
        });
      return running;
    };
    return {
      tick() {
        if (!running) start();
      },
      refresh() {
        if (!running) return start();
        if (!queued) {
          queued = running.then(() => {
            queued = null;
            return running || start();
          });
        }
        return queued;
      },
    };
  }

  async function refreshLogs() {
    if (!bridge) return;
    let lines;
    try {
      lines = await call("desktop_logs");
    } catch (err) {
      setText(el.logBox, "Desktop logs unavailable: " + errorText(err));
      return;
    }
    if (!Array.isArray(lines)) return;
    const text = lines.join("\n");
    // An unchanged list leaves the box alone, so reading or selecting in it is
    // not disturbed every poll.
    if (el.logBox.textContent === text) return;
    setText(el.logBox, text);
    scrollLogsToEnd();
  }

  // A hidden box has no height to scroll: Show Details scrolls it again.
  function scrollLogsToEnd() {
    el.logBox.scrollTop = el.logBox.scrollHeight;
  }

  async function refreshDiagnostics() {
    if (!bridge) return;
    let report;
    try {
      report = await call("desktop_diagnostics");
    } catch (err) {
      setText(el.diagLastError, "Diagnostics unavailable: " + errorText(err));
      return;
    }
    if (!isObject(report)) return;
    lastDiagnostics = report;
    if (report.update_required === true) {
      setUpdateStoppedNode(report.node_stopped_for_update === true);
      if (!updateBlocked) {
        showUpdateRequired(report.update_download_url);
        return;
      }
    }
    setText(el.diagAppVersion, textOrDash(report.app_version));
    setText(el.diagNodeVersion, textOrDash(report.node_version));
    setText(el.diagCommit, textOrDash(report.commit));
    setText(el.diagNodeBinary, textOrDash(report.node_binary_path));
    setText(el.diagRpcUrl, textOrDash(report.rpc_url));
    setText(el.diagDataDir, textOrDash(report.data_dir));
    setText(el.diagConfigPath, textOrDash(report.config_path));
    setText(el.diagLastError, textOrDash(report.last_error));
    const warnings = Array.isArray(report.warnings) && report.warnings.length ? report.warnings.join(" | ") : "-";
    setText(el.diagWarnings, warnings);
    setText(el.diagRestartCount, numberOrDash(report.restart_count));
    setText(el.diagLastCrash, textOrDash(report.last_crash_error));
    if (nonEmptyText(report.dashboard_url)) lastDashboardUrl = report.dashboard_url;
    if (nonEmptyText(report.last_error)) showLoadingError(report.last_error);
    renderNodeState(report);
  }

  // "4 s", "2 min 5 s".
  function formatWait(seconds) {
    const s = Math.ceil(seconds);
    return s < 60 ? `${s} s` : `${Math.floor(s / 60)} min ${s % 60} s`;
  }

  function handOver() {
    if (updateBlocked) return;
    // Replacing: the desktop page does not stay in the window's history.
    window.location.replace(lastDashboardUrl);
  }

  // The loading screen's account of a node that is down: when the desktop
  // starts it again, that it does not run (the status view), and the
  // dashboard once it answers again.
  function renderNodeState(report) {
    if (updateBlocked || bootstrapping > 0 || handingOver || el.loading.classList.contains("hidden")) return;
    if (renderNodeHeldBack(report)) return;
    const restartIn = report.restart_in_seconds;
    if (typeof restartIn === "number" && Number.isFinite(restartIn) && restartIn >= 0) {
      nodeWasDown = true;
      const attempt = Number.isInteger(report.restart_attempt) && report.restart_attempt > 0
        ? ` (restart attempt ${report.restart_attempt})`
        : "";
      el.loading.classList.remove("stopped");
      // The last start failed and none has brought a node since: the cause,
      // not a node that ran and stopped. The error line would only repeat it.
      if (nonEmptyText(report.start_failure)) {
        const repeats = report.start_failure_repeats;
        const same = Number.isInteger(repeats) && repeats > 1 ? `It failed the same way ${repeats} times in a row. ` : "";
        setText(el.statusLine, "QELN node cannot start: " + report.start_failure);
        setText(
          el.statusSubline,
          same +
            (restartIn > 0
              ? `QELN Desktop tries again in ${formatWait(restartIn)}${attempt}.`
              : `QELN Desktop is trying again${attempt}...`)
        );
        if (el.errorLine.textContent === report.start_failure) hide(el.errorLine);
        return;
      }
      if (waitedForPort) {
        renderPortFree(restartIn);
        return;
      }
      setText(el.statusLine, "The QELN node stopped.");
      setText(
        el.statusSubline,
        restartIn > 0
          ? `QELN Desktop starts it again in ${formatWait(restartIn)}${attempt}.`
          : `QELN Desktop is starting it again${attempt}...`
      );
      return;
    }
    if (report.rpc_ready === true) {
      if (nodeWasDown) {
        handingOver = true;
        setText(el.statusLine, waitedForPort ? "QELN node started." : "QELN node is running again.");
        setText(el.statusSubline, "Loading wallet...");
        setText(el.errorLine, "");
        hide(el.errorLine);
        el.loading.classList.remove("stopped");
        setTimeout(handOver, HANDOVER_MS);
      } else if (statusView) {
        setText(el.statusLine, "QELN node is running.");
        setText(el.statusSubline, "Open Dashboard shows it.");
        el.loading.classList.add("stopped");
      }
      return;
    }
    if (report.rpc_ready === false && statusView) {
      nodeWasDown = true;
      setText(el.statusLine, "QELN node is not running.");
      setText(el.statusSubline, "The dashboard needs a running node: use Retry Start to start it.");
      el.loading.classList.add("stopped");
    }
  }

  // What keeps a wanted node from the dashboard without a restart to wait
  // for: another program on its RPC port (the desktop starts the node once
  // the port is free), or the desktop's own node that runs but does not
  // answer in time. True when it said so.
  function renderNodeHeldBack(report) {
    if (report.rpc_ready === true) return false;
    if (report.waiting_for_port === true && nonEmptyText(report.start_failure)) {
      nodeWasDown = true;
      waitedForPort = true;
      el.loading.classList.remove("stopped");
      const repeats = report.start_failure_repeats;
      const same = Number.isInteger(repeats) && repeats > 1 ? `It failed the same way ${repeats} times in a row. ` : "";
      setText(el.statusLine, "QELN node cannot start: " + report.start_failure);
      setText(el.statusSubline, same + "QELN Desktop starts it as soon as the port is free.");
      if (el.errorLine.textContent === report.start_failure) hide(el.errorLine);
      return true;
    }
    if (report.rpc_silent === true && report.started_by_app === true) {
      nodeWasDown = true;
      el.loading.classList.remove("stopped");
      setText(el.statusLine, "QELN node is not answering.");
      setText(el.statusSubline, "It runs, but does not answer within 2 s. The dashboard opens once it answers.");
      if (el.errorLine.textContent === report.start_failure) hide(el.errorLine);
      return true;
    }
    return false;
  }

  // The port that held the node back is free: the supervisor's start is the
  // node's first.
  function renderPortFree(restartIn) {
    setText(el.statusLine, "The RPC port is free now.");
    setText(
      el.statusSubline,
      restartIn > 0 ? `QELN Desktop starts the node in ${formatWait(restartIn)}.` : "QELN Desktop is starting the node..."
    );
  }

  function updateStoppedText() {
    return updateStoppedNode
      ? "QELN node was stopped because a newer version is available."
      : "QELN node was not started because a newer version is available.";
  }

  function setUpdateStoppedNode(stopped) {
    updateStoppedNode = stopped;
    if (!updateBlocked) return;
    setText(el.statusSubline, updateStoppedText());
    setText(
      el.settingsUpdateNotice,
      updateStoppedNode
        ? "Update required: the QELN node was stopped because a newer version is available. These settings still work without it."
        : "Update required: the QELN node was not started because a newer version is available. These settings still work without it."
    );
  }

  async function refreshSeedStatus() {
    if (!bridge) return;
    let status;
    try {
      status = await call("desktop_seed_status");
    } catch (err) {
      setText(el.seedRunning, "Unavailable: " + errorText(err));
      return;
    }
    if (!isObject(status)) return;
    setText(el.seedRunning, status.running === true ? "Running" : "Stopped");
    setText(el.seedPeerCount, numberOrDash(status.peer_count));
    setText(el.seedHeight, numberOrDash(status.height));
    setText(el.seedTipHash, textOrDash(status.tip_hash));
    setText(el.seedSyncStatus, textOrDash(status.sync_status));
    setText(el.seedLastPeer, textOrDash(status.last_peer));
    setText(el.seedUptime, formatUptime(status.uptime_seconds));
    setText(el.seedReachability, textOrDash(status.public_reachability));
    setText(el.seedLastError, textOrDash(status.last_error));
  }

  async function refreshSeedSetup() {
    if (!bridge) return;
    let report;
    let running;
    try {
      [report, running] = await Promise.all([
        call("desktop_get_seed_setup_report"),
        call("desktop_is_seed_setup_running"),
      ]);
    } catch (_) {
      return; // the panel keeps its last state
    }
    renderSeedSetupReport(report, running);
  }

  // "unsupported" is a state of its own once the run has ended: the step did
  // not happen and is not going to, so it is shown neither as done nor as
  // still under way. The detail stays visible under the label.
  function setStepState(step, state, detail) {
    step.classList.remove("done", "failed", "unsupported");
    const icon = step.querySelector(".setup-step-icon");
    if (state === "done") {
      step.classList.add("done");
      setText(icon, "✓");
    } else if (state === "failed") {
      step.classList.add("failed");
      setText(icon, "!");
    } else if (state === "unsupported") {
      step.classList.add("unsupported");
      setText(icon, "–");
    } else {
      setText(icon, "…");
    }
    if (nonEmptyText(detail)) step.title = detail;
    setText(step.querySelector(".setup-step-detail"), nonEmptyText(detail) ? detail : "");
  }

  // The banner claims reachability, so it also needs the desktop's own word
  // that the node is directly reachable.
  function updateOnlineBanner() {
    const report = lastSeedSetup && lastSeedSetup.report;
    const shown =
      isObject(report) &&
      report.firewall_p2p === "done" &&
      nonEmptyText(report.public_ip) &&
      report.cgnat_suspected !== true &&
      lastSeedSetup.running !== true &&
      isObject(lastConnectivity) &&
      lastConnectivity.direct_ipv4_ok === true;
    setShown(el.onlineBanner, shown);
  }

  function renderSeedSetupReport(report, running) {
    const inProgress = running === true;
    const hasReport = isObject(report);
    lastSeedSetup = { report: hasReport ? report : null, running: inProgress };
    if (!hasReport && !inProgress) {
      hide(el.seedSetup);
      return;
    }
    show(el.seedSetup);
    if (!hasReport) return;

    // The RPC port stays on loopback and is never opened: the firewall step
    // and the banner rest on the P2P rule alone.
    const fwP2p = report.firewall_p2p;
    const fwRpc = report.firewall_rpc;
    const upnp = report.upnp_p2p;
    const cgnat = report.cgnat_suspected === true;
    const publicIp = nonEmptyText(report.public_ip) ? report.public_ip : "";

    const known = (state) => (state === "done" || state === "failed" || state === "unsupported" ? state : "pending");
    setStepState(el.stepFirewall, known(fwP2p), report.firewall_p2p_detail);
    setStepState(el.stepUpnp, known(upnp), report.upnp_p2p_detail);
    setStepState(el.stepIp, publicIp ? "done" : "failed", publicIp || "no address service answered with an IPv4 address");

    setShown(el.cgnatWarning, cgnat);
    updateOnlineBanner();
    updateExplanation();

    // A P2P rule that could not be managed says what to open by hand.
    const manual = [];
    if ((fwP2p === "failed" || fwP2p === "unsupported") && nonEmptyText(report.firewall_p2p_detail)) {
      manual.push(report.firewall_p2p_detail);
    }
    if (fwRpc === "failed" && nonEmptyText(report.firewall_rpc_detail)) manual.push(report.firewall_rpc_detail);
    if (upnp === "failed") manual.push(routerManualText(report));
    if (manual.length && !cgnat) {
      // A part that another follows ends as a sentence, so two never run together.
      const sentences = manual.map((part, i) => (i < manual.length - 1 && !/[.!?]$/.test(part) ? part + "." : part));
      setText(el.manualFallbackText, sentences.join(" "));
      show(el.manualFallback);
    } else {
      hide(el.manualFallback);
    }
  }

  // The explanation line rests on the connectivity report and on whether a
  // seed-setup run has ended, so either poll may change it.
  function updateExplanation() {
    const report = lastConnectivity;
    if (!isObject(report)) return;
    let explanation = "Still checking your connection...";
    if (report.reachable === true && report.direct_ipv4_ok === true) {
      explanation = "Your seed node is reachable directly over the internet.";
    } else if (report.reachable === true && report.tor_active === true) {
      explanation =
        "Your home network can't accept direct connections (carrier-grade NAT), so QELN Desktop is using a Tor " +
        "Hidden Service instead — your seed node is reachable via its onion address with no router or ISP changes needed.";
    } else if (report.tor_active === true && report.tor_answering === false) {
      // Tor runs but does not answer (hung or stopped): it carries nobody.
      explanation =
        "The Tor Hidden Service has stopped responding, so your seed node is not reachable through Tor until it " +
        "responds again (" + report.last_error + ").";
    } else if (report.tor_active === true) {
      // Tor runs, but its hidden service forwards to a node that is not listening.
      explanation =
        "The Tor Hidden Service is running, but the node is not listening for peers, so your seed node is not " +
        "reachable until the node runs again.";
    } else if (report.tor_bootstrapping === true) {
      explanation =
        "Setting up your Tor Hidden Service automatically — this can take up to a couple of minutes the first time.";
    } else if (report.cgnat_suspected === true && nonEmptyText(report.last_error)) {
      // A failed start is not retried until the next check: nothing is waiting.
      explanation = "Carrier-grade NAT detected, but the Tor Hidden Service could not start: " + report.last_error;
    } else if (report.cgnat_suspected === true) {
      explanation = "Carrier-grade NAT detected; waiting for the Tor Hidden Service to finish starting.";
    } else if (lastSeedSetup && isObject(lastSeedSetup.report) && !lastSeedSetup.running) {
      // The check has ended; there is nothing more to wait for.
      explanation =
        report.upnp_ok === true
          ? directProblemText(report.direct_problem)
          : "Your seed node is not reachable from the internet yet; the steps above say what is missing.";
    }
    setText(el.connExplanation, explanation);
  }

  async function refreshConnectivity() {
    if (!bridge) return;
    let report;
    try {
      report = await call("desktop_get_connectivity_report");
    } catch (_) {
      return; // the panel keeps its last state
    }
    if (!isObject(report)) return;
    lastConnectivity = report;
    updateOnlineBanner();
    const rows = [
      [el.connDirect, report.direct_ipv4_ok],
      [el.connTor, report.tor_active === true && report.tor_answering === true],
      [el.connUpnp, report.upnp_ok],
      [el.connFirewall, report.firewall_ok],
      [el.connReachable, report.reachable],
    ];
    for (const [row, value] of rows) {
      row.classList.toggle("ok", value === true);
      row.classList.toggle("bad", value !== true);
    }
    setText(el.connOnion, textOrDash(report.onion_address));
    setText(el.connPublicIp, textOrDash(report.public_ip));

    updateExplanation();
    setShown(el.resetOnion, nonEmptyText(report.onion_address));
  }

  const logsPoller = poller(refreshLogs);
  const diagnosticsPoller = poller(refreshDiagnostics);
  const seedStatusPoller = poller(refreshSeedStatus);
  const seedSetupPoller = poller(refreshSeedSetup);
  const connectivityPoller = poller(refreshConnectivity);

  // ---- loading screen ----

  // The settings view stays as it is: start at login, seed mode and the
  // first-time setup work without a node, and a user who puts the update off
  // still reaches them. It says that an update is required, and its Open
  // Dashboard becomes Download Update too; the update screen leads to it.
  function showUpdateRequired(downloadUrl) {
    updateBlocked = true;
    updateDownloadUrl = nonEmptyText(downloadUrl) ? downloadUrl : null;
    setText(el.statusLine, "Update required.");
    setText(el.statusSubline, updateStoppedText());
    setText(el.errorLine, "A new QELN version is available. Please update to continue: " + (updateDownloadUrl || ""));
    show(el.errorLine);
    el.retry.disabled = true;
    setText(el.open, "Download Update");
    show(el.updateSettings);
    el.loading.classList.add("stopped");
    show(el.settingsUpdateNotice);
    setUpdateStoppedNode(updateStoppedNode);
    setText(el.settingsOpen, "Download Update");
  }

  async function startDesktopShell() {
    if (!bridge) {
      setText(el.statusLine, BRIDGE_MISSING);
      el.loading.classList.add("stopped");
      return;
    }
    if (!updateBlocked) {
      setText(el.errorLine, "");
      hide(el.errorLine);
      el.loading.classList.remove("stopped");
    }
    setText(el.statusLine, "Starting QELN Node...");
    setText(el.statusSubline, "Connecting...");
    bootstrapping += 1;
    try {
      await bootstrapOnce();
    } finally {
      bootstrapping -= 1;
    }
  }

  async function bootstrapOnce() {
    let result;
    try {
      result = await call("desktop_bootstrap");
    } catch (err) {
      nodeWasDown = true;
      setText(el.statusLine, "QELN node failed to start.");
      setText(el.statusSubline, "Use Retry Start to try again.");
      el.loading.classList.add("stopped");
      showLoadingError(errorText(err));
      await diagnosticsPoller.refresh();
      await logsPoller.refresh();
      // A cause the desktop waits out itself is said at once, not at the next poll.
      if (isObject(lastDiagnostics) && !updateBlocked) renderNodeHeldBack(lastDiagnostics);
      return;
    }

    const record = isObject(result) ? result : {};
    if (record.update_required === true) {
      // The diagnostics say whether a node ran and was stopped or none was
      // started, so the update screen shows with the right words at once.
      await diagnosticsPoller.refresh();
      if (!updateBlocked) showUpdateRequired(record.update_download_url);
      return;
    }
    if (nonEmptyText(record.dashboard_url)) lastDashboardUrl = record.dashboard_url;
    setText(el.statusLine, nonEmptyText(record.message) ? record.message : "QELN node ready.");
    setText(el.statusSubline, "Loading wallet...");
    await diagnosticsPoller.refresh();
    await logsPoller.refresh();
    if (updateBlocked) return;
    handingOver = true;
    setTimeout(handOver, HANDOVER_MS);
  }

  function onOpenDashboard() {
    if (updateBlocked) {
      if (isWebUrl(updateDownloadUrl)) navigate(updateDownloadUrl);
      return;
    }
    navigate(lastDashboardUrl);
  }

  function onShowDetails() {
    if (el.details.classList.contains("hidden")) {
      show(el.details);
      setText(el.showDetails, "Hide Details");
      scrollLogsToEnd();
    } else {
      hide(el.details);
      setText(el.showDetails, "Show Details");
    }
  }

  // ---- welcome screen ----

  async function finishWelcome(command, args) {
    el.welcomeContinue.disabled = true;
    el.welcomeSkip.disabled = true;
    if (bridge) {
      try {
        await call(command, args);
      } catch (_) {
        // The choices can be made again in the settings; the node starts anyway.
      }
    }
    showScreen(el.loading);
    startDesktopShell();
  }

  function onContinue() {
    finishWelcome("desktop_complete_first_run", {
      seedNodeMode: el.welcomeSeed.checked,
      autostartEnabled: el.welcomeAutostart.checked,
      participateInTestnet: el.welcomeTestnet.checked,
    });
  }

  function onSkip() {
    finishWelcome("desktop_skip_first_run");
  }

  // ---- settings screen ----

  function setSeedPanelsShown(shown) {
    setShown(el.seedSetup, shown);
    setShown(el.duckdns, shown);
    setShown(el.connectivity, shown);
  }

  async function loadSeedNodeMode() {
    if (!bridge) return;
    let enabled;
    try {
      enabled = await call("desktop_get_seed_node_mode");
    } catch (err) {
      showLineError(el.seedError, "Seed Node Mode unavailable: " + errorText(err));
      return;
    }
    el.seedToggle.checked = enabled === true;
    if (enabled === true) {
      setSeedPanelsShown(true);
      loadDuckDnsConfig();
    }
  }

  async function loadAutostartState() {
    if (!bridge) return;
    let enabled;
    try {
      enabled = await call("desktop_get_autostart_enabled");
    } catch (err) {
      showLineError(el.autostartError, "Autostart setting unavailable: " + errorText(err));
      return;
    }
    el.autostartToggle.checked = enabled === true;
  }

  async function initSettingsScreen() {
    if (!bridge) {
      // Without the desktop behind it nothing here can be read or changed.
      showLineError(el.seedError, BRIDGE_MISSING);
      return;
    }
    hide(el.seedError);
    await loadSeedNodeMode();
    await loadAutostartState();
  }

  async function onSeedToggle() {
    const enabled = el.seedToggle.checked;
    if (!bridge) {
      el.seedToggle.checked = !enabled;
      return;
    }
    hide(el.seedError);
    try {
      await call("desktop_set_seed_node_mode", { enabled });
    } catch (err) {
      el.seedToggle.checked = !enabled;
      showLineError(el.seedError, "Could not update Seed Node Mode: " + errorText(err));
      return;
    }
    setSeedPanelsShown(enabled);
    if (enabled) loadDuckDnsConfig();
  }

  async function onAutostartToggle() {
    const enabled = el.autostartToggle.checked;
    if (!bridge) {
      el.autostartToggle.checked = !enabled;
      return;
    }
    hide(el.autostartError);
    try {
      await call("desktop_set_autostart_enabled", { enabled });
    } catch (err) {
      el.autostartToggle.checked = !enabled;
      showLineError(el.autostartError, "Could not update autostart: " + errorText(err));
    }
  }

  async function onRerunSeedSetup() {
    if (!bridge) return;
    try {
      await call("desktop_rerun_seed_setup");
    } catch (_) {
      return; // not shown; the next poll tells how the run goes
    }
    await seedSetupPoller.refresh();
  }

  async function loadDuckDnsConfig() {
    if (!bridge) return;
    let view;
    try {
      view = await call("desktop_get_duckdns_config");
    } catch (err) {
      setText(el.duckStatus, "Unavailable: " + errorText(err));
      return;
    }
    const config = isObject(view) ? view : {};
    el.duckSubdomain.value = typeof config.subdomain === "string" ? config.subdomain : "";
    if (config.has_token === true) {
      const last = nonEmptyText(config.last_update_result) ? " — last update: " + config.last_update_result : "";
      setText(el.duckStatus, "Configured" + last);
    } else {
      setText(el.duckStatus, "Not configured — QELN Desktop will still work without this.");
    }
  }

  async function onDuckDnsSave() {
    if (!bridge) return;
    try {
      await call("desktop_set_duckdns_config", {
        subdomain: el.duckSubdomain.value,
        token: el.duckToken.value,
      });
    } catch (err) {
      setText(el.duckStatus, "Could not save: " + errorText(err));
      return;
    }
    el.duckToken.value = "";
    setText(el.duckStatus, "Saved. Updating now...");
    setTimeout(loadDuckDnsConfig, DUCKDNS_RELOAD_MS);
  }

  async function onResetOnion() {
    if (!bridge) return;
    el.resetOnion.disabled = true;
    try {
      await call("desktop_reset_tor_identity");
      setText(el.connExplanation, "Generating a new onion identity — your seed will get a new address.");
    } catch (_) {
      // not shown
    }
    setTimeout(() => {
      el.resetOnion.disabled = false;
    }, RESET_ONION_COOLDOWN_MS);
  }

  async function onResetFirstRun() {
    if (!bridge) return;
    el.resetFirstRun.disabled = true;
    try {
      await call("desktop_reset_first_run");
    } catch (_) {
      el.resetFirstRun.disabled = false;
      return;
    }
    navigate("./index.html");
  }

  // ---- choice of screen ----

  async function init() {
    const view = new URLSearchParams(window.location.search).get("view");
    if (view === "settings") {
      showScreen(el.settings);
      await initSettingsScreen();
      return;
    }
    if (!bridge) {
      showScreen(el.loading);
      setText(el.statusLine, BRIDGE_MISSING);
      el.loading.classList.add("stopped");
      return;
    }
    if (view === "status") {
      statusView = true;
      showScreen(el.loading);
      setText(el.statusLine, "Looking for the QELN node...");
      diagnosticsPoller.refresh();
      logsPoller.refresh();
      return;
    }
    let state = null;
    let failed = false;
    try {
      state = await call("desktop_get_onboarding_state");
    } catch (_) {
      failed = true; // start the node rather than strand the user
    }
    if (isObject(state) && state.tray_icon === false) setText(el.welcomeIntro, INTRO_WINDOW_MENU);
    if (!failed && !(isObject(state) && state.first_run_completed === true)) {
      showScreen(el.welcome);
      return;
    }
    showScreen(el.loading);
    startDesktopShell();
  }

  // ---- start ----

  listen(el.welcomeContinue, "click", onContinue);
  listen(el.welcomeSkip, "click", onSkip);
  listen(el.retry, "click", () => startDesktopShell());
  listen(el.open, "click", onOpenDashboard);
  listen(el.showDetails, "click", onShowDetails);
  listen(el.settingsOpen, "click", onOpenDashboard);
  listen(el.updateSettings, "click", () => navigate("./index.html?view=settings"));
  listen(el.seedToggle, "change", onSeedToggle);
  listen(el.autostartToggle, "change", onAutostartToggle);
  listen(el.rerun, "click", onRerunSeedSetup);
  listen(el.duckSave, "click", onDuckDnsSave);
  listen(el.resetOnion, "click", onResetOnion);
  listen(el.resetFirstRun, "click", onResetFirstRun);

  for (const p of [logsPoller, diagnosticsPoller, seedStatusPoller, seedSetupPoller, connectivityPoller]) {
    timers.push(setInterval(p.tick, POLL_MS));
  }
  seedStatusPoller.tick();
  seedSetupPoller.tick();
  connectivityPoller.tick();
  init();
})();
