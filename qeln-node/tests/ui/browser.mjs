// The headless Debian chromium both browser suites drive (this dashboard's
// and the desktop page's), through the playwright-core scripts/install-deps
// installs here: the program, its flags and the driver.
import { createRequire } from "node:module";

export let chromium;
try {
  ({ chromium } = createRequire(import.meta.url)("playwright-core"));
} catch {
  throw new Error("playwright-core is missing: run scripts/install-deps (npm ci in qeln-node/tests/ui)");
}

export const CHROMIUM = process.env.QELN_CHROMIUM || "/usr/bin/chromium";
export const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-quic",
];
