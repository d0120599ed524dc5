// The board page's server under hostile clients: prints how long `GET /` takes while idle, slow
// and non-reading clients hold connections, and what one request with 200 MB of headers costs.
// A measurement, not a test:  node tests/web/hostile.mjs build/host/ev40sim build/host/firmware/firmware.elf
import { spawn } from "node:child_process";
import net from "node:net";
import { readFileSync } from "node:fs";

const [EV40SIM, FIRMWARE] = process.argv.slice(2);
if (!EV40SIM || !FIRMWARE) {
  console.error("usage: node hostile.mjs EV40SIM FIRMWARE_ELF");
  process.exit(2);
}

function startBoard() {
  return new Promise((resolve, reject) => {
    const proc = spawn(EV40SIM, ["--elf", FIRMWARE, "--web", "0", "--serial", "none", "--realtime"],
                       { stdio: ["ignore", "ignore", "pipe"] });
    let err = "";
    proc.stderr.on("data", d => {
      err += d;
      const m = err.match(/board page at http:\/\/127\.0\.0\.1:(\d+)\//);
      if (m) resolve({ proc, port: Number(m[1]) });
    });
    proc.on("exit", code => reject(new Error(`ev40sim exited with ${code}: ${err}`)));
  });
}

const rssMb = pid => {
  const s = readFileSync(`/proc/${pid}/status`, "utf8");
  const kb = name => Number(s.match(new RegExp(`${name}:\\s+(\\d+)`))[1]);
  return { rss: kb("VmRSS") / 1024, peak: kb("VmHWM") / 1024 };
};
const sleep = ms => new Promise(r => setTimeout(r, ms));

// Time until a complete answer to `GET /` (status line and all), or the limit.
function timeGet(port, limitMs = 20000) {
  return new Promise(resolve => {
    const t0 = performance.now();
    const s = net.connect(port, "127.0.0.1", () =>
      s.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`));
    let got = "";
    const done = what => { s.destroy(); clearTimeout(timer); resolve({ ms: performance.now() - t0, what }); };
    const timer = setTimeout(() => done("no answer"), limitMs);
    s.on("data", d => { got += d; });
    s.on("end", () => done(got.split("\r\n")[0] || "closed"));
    s.on("error", e => done(e.code));
  });
}

function holders(port, n, kind) {
  const socks = [];
  for (let i = 0; i < n; i++) {
    const s = net.connect({ port, host: "127.0.0.1" });
    s.on("error", () => {});
    if (kind === "slow") {
      const req = `GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`;
      let k = 0;
      const t = setInterval(() => { if (k < req.length) s.write(req[k++]); else s.write("X: y\r\n"); }, 500);
      s.on("close", () => clearInterval(t));
    } else if (kind === "stream") {
      s.on("connect", () => {
        s.write(`GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`);
        s.pause();  // never reads: the server's writes pile up
      });
    }
    socks.push(s);
  }
  return socks;
}

async function scenario(name, kind, n) {
  const board = await startBoard();
  await sleep(500);
  const socks = holders(board.port, n, kind);
  await sleep(kind === "stream" ? 3000 : 500);
  const r = await timeGet(board.port);
  console.log(`${name}: GET / answered in ${r.ms.toFixed(0)} ms (${r.what})`);
  socks.forEach(s => s.destroy());
  board.proc.kill("SIGTERM");
  await new Promise(r => board.proc.on("exit", r));
}

async function hugeHeaders(totalMb, lineBytes) {
  const board = await startBoard();
  await sleep(500);
  const before = rssMb(board.proc.pid);
  const result = await new Promise(resolve => {
    const s = net.connect(board.port, "127.0.0.1");
    let got = "", sent = 0;
    // Header lines of `lineBytes` each, or one line of every byte (lineBytes 0).
    const chunk = lineBytes ? ("X-Filler: " + "a".repeat(lineBytes) + "\r\n").repeat(Math.ceil(16384 / lineBytes)) : "a".repeat(16384);
    s.on("data", d => { got += d; });
    s.on("error", () => {});
    s.on("close", () => resolve({ status: got.split("\r\n")[0] || "(closed without an answer)", sentMb: sent / 1e6 }));
    s.on("connect", function pump() {
      s.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${board.port}\r\n` + (lineBytes ? "" : "X-Filler: "));
      // A chunk at a time, giving the answer a chance to come in between.
      const more = () => {
        if (got || s.destroyed) return;
        if (sent >= totalMb * 1e6) return s.end(lineBytes ? "\r\n" : "\r\n\r\n");
        sent += chunk.length;
        if (s.write(chunk)) setImmediate(more);
        else s.once("drain", more);
      };
      more();
    });
  });
  const after = rssMb(board.proc.pid);
  console.log(`${totalMb} MB of headers (${lineBytes ? "lines of " + lineBytes + " bytes" : "one line"}): "${result.status}" after ${result.sentMb.toFixed(1)} MB sent; ` +
              `resident ${before.rss.toFixed(0)} MB before, ${after.rss.toFixed(0)} MB after (peak ${after.peak.toFixed(0)} MB)`);
  board.proc.kill("SIGTERM");
  await new Promise(r => board.proc.on("exit", r));
}

const base = await startBoard();
await sleep(500);
const quiet = await timeGet(base.port);
console.log(`no other client: GET / answered in ${quiet.ms.toFixed(0)} ms (${quiet.what})`);
base.proc.kill("SIGTERM");
await new Promise(r => base.proc.on("exit", r));
await scenario("40 idle connections", "idle", 40);
await scenario("40 slow connections (a byte every 500 ms)", "slow", 40);
await scenario("30 event streams that do not read", "stream", 30);
await hugeHeaders(200, 10);
await hugeHeaders(200, 1000);
await hugeHeaders(200, 0);
