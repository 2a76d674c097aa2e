// Runs the built page (dist/) in Debian's headless Chromium with the fake
// bridge injected at document start, so the page behaves as inside the
// program against a scripted backend.
//
//   const app = await startHarness();          // serves dist, launches chromium
//   const { page, fake } = await app.open({ label: "overlay", viewport: { width: 320, height: 150 } });
//   await fake.emit("overlay-state", { visible: true, state: "listening" });
//   await app.shot(page, "overlay-listening");   // e2e/screenshots/overlay-listening.png
//   await app.close();

import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import ts from "typescript";

const uiDir = resolve(fileURLToPath(new URL("..", import.meta.url)));
const distDir = join(uiDir, "dist");
export const shotsDir = process.env.MURENTA_SHOTS ?? join(uiDir, "e2e", "screenshots");

const chromiumPath = process.env.CHROMIUM ?? "/usr/bin/chromium";
const chromiumArgs = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

const types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

function ensureDist() {
  if (existsSync(join(distDir, "index.html"))) return;
  const r = spawnSync("npx", ["vite", "build"], { cwd: uiDir, stdio: "inherit" });
  if (r.status !== 0) throw new Error("vite build failed");
}

function serve() {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    const file = normalize(join(distDir, path === "/" ? "index.html" : path));
    if (!file.startsWith(distDir) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  return new Promise((done) =>
    server.listen(0, "127.0.0.1", () => done({ server, url: `http://127.0.0.1:${server.address().port}` })),
  );
}

/** The fake bridge module as a plain script that leaves its exports on globalThis.FakeBridgeLib. */
function fakeBridgeScript() {
  const source = readFileSync(join(uiDir, "src", "test", "fakeBridge.ts"), "utf8");
  const { outputText } = ts.transpileModule(source, {
    compilerOptions: { module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2022 },
  });
  return `(() => { const exports = {}; const module = { exports };\n${outputText}\nglobalThis.FakeBridgeLib = exports; })();`;
}

/** A handle on the page's fake bridge, driven from the test. */
function fakeHandle(page) {
  const call = (method, ...args) =>
    page.evaluate(([m, a]) => window.__fake[m](...a), [method, args]);
  return {
    emit: (event, payload = null) => call("emit", event, payload),
    calls: (cmd) => page.evaluate((c) => window.__fake.callsOf(c ?? undefined), cmd ?? null),
    answer: (cmd, value) => call("answer", cmd, value).then(() => undefined),
    fail: (cmd, reason) => call("fail", cmd, reason).then(() => undefined),
  };
}

export async function startHarness() {
  ensureDist();
  mkdirSync(shotsDir, { recursive: true });
  const { server, url } = await serve();
  // The browser gets a home of its own too: it writes caches and its key
  // store there, never into the user's.
  const scratch = mkdtempSync(join(tmpdir(), "murenta-chromium-"));
  const profile = join(scratch, "profile");
  const home = join(scratch, "home");
  mkdirSync(home);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: chromiumArgs,
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, ".config"),
      XDG_CACHE_HOME: join(home, ".cache"),
      XDG_DATA_HOME: join(home, ".local", "share"),
    },
  });
  const bridgeScript = fakeBridgeScript();

  return {
    url,
    context,
    /**
     * Opens the page as the window `label`. `answers` overrides the sample
     * backend's table; `setup(fake)` runs in the page before its script, with
     * the bridge (for hold, queue, refuseListen...).
     */
    async open({ label = "main", answers = {}, viewport = { width: 960, height: 640 }, colorScheme = "dark", setup } = {}) {
      const page = await context.newPage();
      await page.setViewportSize(viewport);
      await page.emulateMedia({ colorScheme });
      const consoleLines = [];
      const pageErrors = [];
      page.on("console", (m) => consoleLines.push({ type: m.type(), text: m.text() }));
      page.on("pageerror", (e) => pageErrors.push(e));
      await page.addInitScript(bridgeScript);
      await page.addInitScript(
        ({ label, answers, setup }) => {
          const { FakeBridge, sampleAnswers } = globalThis.FakeBridgeLib;
          const fake = new FakeBridge({ label, answers: { ...sampleAnswers(), ...answers } });
          if (setup) new Function("fake", setup)(fake);
          fake.install();
          window.__fake = fake;
        },
        { label, answers, setup: setup ? `(${setup.toString()})(fake)` : null },
      );
      await page.goto(`${url}/index.html`);
      return { page, fake: fakeHandle(page), consoleLines, pageErrors };
    },
    async shot(page, name, options = {}) {
      const path = join(shotsDir, `${name}.png`);
      await page.screenshot({ path, ...options });
      return path;
    },
    async close() {
      await context.close();
      server.close();
      rmSync(scratch, { recursive: true, force: true });
    },
  };
}

// The settings of a user past the first run, as get_settings answers them.
export function onboardedSettings(extra = {}) {
  return {
    language: "pt",
    micGain: 1,
    theme: "dark",
    recordMode: "ptt",
    vadSensitivity: 0.85,
    soundFeedback: true,
    shortcut: { ctrl: true, alt: true, shift: false, win: false, key: "Space" },
    onboardingDone: true,
    cloudStt: { enabled: false, keys: [], activeKeyId: null, backupKeyId: null },
    ...extra,
  };
}
