// Frames per second of each effect page in headless Chromium at 1024 x 696
// (software WebGL), over an early and a late window, with the share of the
// main thread that the page keeps busy. Prints a Markdown table.
// usage: node bench/effects/fps.mjs [dist-dir]   (builds one when not given)
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch, pages, sourceRoot } from '../../tests/effects/browser.mjs';
import { startServer } from '../../tests/effects/asset-server.mjs';

let dist = process.argv[2];
let scratch = null;
if (!dist) {
    scratch = dist = fs.mkdtempSync(path.join(os.tmpdir(), 'tavori-effects-bench-'));
    execFileSync(path.join(sourceRoot, 'effects', 'build.sh'), [dist], { stdio: 'inherit' });
}
const server = await startServer(dist);
// BENCH_CHROMIUM_ARGS adds flags, e.g. "--disable-accelerated-2d-canvas".
const extra = (process.env.BENCH_CHROMIUM_ARGS || '').split(' ').filter(Boolean);
const only = (process.env.BENCH_PAGES || '').split(',').filter(Boolean);
const browser = await launch(extra);
await browser.context.route(/.*/, (route) =>
    route.request().url().startsWith(server.origin + '/') ? route.continue() : route.abort());

const windows = [[1000, 4000], [7000, 10000]];
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

async function sample(page, cdp) {
    const frames = await page.evaluate(() => window.benchFrames);
    const { metrics } = await cdp.send('Performance.getMetrics');
    const busy = metrics.find((m) => m.name === 'TaskDuration').value;
    return { frames, busy, at: performance.now() };
}

const rows = [];
for (const [folder, title] of pages) {
    if (only.length && !only.includes(folder)) continue;
    const page = await browser.context.newPage();
    // Counts display frames beside the page's own loop.
    await page.addInitScript(() => {
        window.benchFrames = 0;
        const tick = () => { window.benchFrames++; requestAnimationFrame(tick); };
        requestAnimationFrame(tick);
    });
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const start = performance.now();
    await page.goto(`${server.origin}/effects/${folder}/`);
    const result = [];
    for (const [from, to] of windows) {
        await sleep(Math.max(0, start + from - performance.now()));
        const a = await sample(page, cdp);
        await sleep(Math.max(0, start + to - performance.now()));
        const b = await sample(page, cdp);
        const seconds = (b.at - a.at) / 1000;
        result.push({ fps: (b.frames - a.frames) / seconds, busy: (b.busy - a.busy) / seconds });
    }
    rows.push({ folder, title, result });
    console.error(`${folder}: ${result.map((r) => r.fps.toFixed(1)).join(' / ')} fps`);
    await page.close();
}
await browser.close();
await server.close();
if (scratch) fs.rmSync(scratch, { recursive: true, force: true });

const pct = (x) => `${Math.round(x * 100)} %`;
const out = [
    `Chromium ${execFileSync('/usr/bin/chromium', ['--version']).toString().trim().split(' ')[1]}, headless, 1024 x 696, `
    + `SwiftShader WebGL${extra.length ? ', ' + extra.join(' ') : ''}; ${os.cpus().length} cores, load average ${os.loadavg()[0].toFixed(1)} at the end.`,
    '',
    '| folder | title | fps 1-4 s | main thread busy 1-4 s | fps 7-10 s | main thread busy 7-10 s |',
    '|---|---|---|---|---|---|',
    ...rows.map((r) => `| ${r.folder} | ${r.title} | ${r.result[0].fps.toFixed(1)} | ${pct(r.result[0].busy)} | `
        + `${r.result[1].fps.toFixed(1)} | ${pct(r.result[1].busy)} |`),
];
console.log(out.join('\n'));
