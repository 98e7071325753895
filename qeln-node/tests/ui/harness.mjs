// Starts a node for the browser tests: its own temporary folder, free ports,
// update check off; killed with its process group at the end.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export const NODE_BIN = process.env.QELN_NODE_BIN || "qeln-node";
const BANNER = "✓ RPC server başlatıldı: http://";

// Ports are picked below the system's ephemeral range: a port from that range
// can be taken by any test's outgoing connection between the pick and the
// node's bind. The node's own defaults (28332, 28333) stay clear.
const handedOut = new Set();

function bindable(port, host) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.unref();
    // A machine without IPv6 has nothing to collide with there.
    server.on("error", (e) => resolve(host === "::" && e.code === "EAFNOSUPPORT"));
    server.listen({ port, host, exclusive: true, ipv6Only: host === "::" }, () => server.close(() => resolve(true)));
  });
}

export async function freePort() {
  for (let i = 0; i < 1000; i++) {
    const port = 10000 + Math.floor(Math.random() * 18000);
    if (handedOut.has(port)) continue;
    if ((await bindable(port, "0.0.0.0")) && (await bindable(port, "::"))) {
      handedOut.add(port);
      return port;
    }
  }
  throw new Error("no free port found");
}

export async function waitUntil(predicate, { timeout = 60000, step = 50, what = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    if (await predicate()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, step));
  }
}

function tomlString(text) {
  return '"' + String(text).replace(/\\/g, "\\\\").replace(/"/g, '\\"') + '"';
}

export class TestNode {
  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "qeln-ui-"));
    this.dataDir = path.join(this.dir, "data");
    fs.mkdirSync(this.dataDir, { recursive: true });
    this.proc = null;
    this.logPath = path.join(this.dir, "node.out");
  }

  async configure() {
    this.p2pPort = await freePort();
    this.rpcPort = await freePort();
    this.config = path.join(this.dir, "node.toml");
    fs.writeFileSync(
      this.config,
      [
        "[node]",
        'network = "testnet"',
        `data_dir = ${tomlString(this.dataDir)}`,
        "update_check_enabled = false",
        "[p2p]",
        `listen_addr = "127.0.0.1:${this.p2pPort}"`,
        "max_peers = 8",
        "[rpc]",
        `listen_addr = "127.0.0.1:${this.rpcPort}"`,
        "[mining]",
        'miner_address = "qeln1testminer0000000000000000000000000"',
        "difficulty = 1",
        "[mempool]",
        "",
      ].join("\n")
    );
    return this;
  }

  get origin() {
    return `http://127.0.0.1:${this.rpcPort}`;
  }

  data(name) {
    return path.join(this.dataDir, name);
  }

  output() {
    try {
      return fs.readFileSync(this.logPath, "utf8");
    } catch {
      return "";
    }
  }

  async start() {
    const out = fs.openSync(this.logPath, "w");
    this.proc = spawn(NODE_BIN, ["--config", this.config], {
      cwd: this.dir,
      detached: true,
      stdio: ["ignore", out, out],
      env: Object.fromEntries(
        Object.entries(process.env).filter(([k]) => k !== "QELN_DESKTOP_PARENT_PID" && k !== "QELN_LOG_DIR")
      ),
    });
    fs.closeSync(out);
    const proc = this.proc;
    let exited = false;
    proc.once("exit", () => {
      exited = true;
    });
    await waitUntil(() => exited || this.output().includes(BANNER), { timeout: 60000, what: "the node's banner" });
    if (exited) throw new Error("node exited at start:\n" + this.output());
  }

  async stop() {
    const proc = this.proc;
    if (!proc) return;
    this.proc = null;
    if (proc.exitCode === null && proc.signalCode === null) {
      const gone = new Promise((r) => proc.once("exit", r));
      try {
        process.kill(-proc.pid, "SIGKILL");
      } catch {
        // Already gone.
      }
      await gone;
    }
  }

  async cleanup() {
    await this.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
