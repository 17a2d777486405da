// The effect pages in headless Chromium. EFFECTS_DIST names a dist folder
// holding effects/ (built by effects/build.sh); without it the test builds one
// in a temporary folder. ASSET_SERVER names a program that serves the
// program's embedded asset table on loopback and prints "port N": the pages
// then come from the real table, which must hold the built tree byte for byte.
// Without it a stand-in server answers over EFFECTS_DIST the way the table does.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launch, litFraction, pages, sourceRoot } from './browser.mjs';
import { contentType, resolve, startServer } from './asset-server.mjs';

let dist, server, browser, scratch;

function startAssetServer(program) {
    const child = spawn(program, [], { stdio: ['ignore', 'pipe', 'ignore'] });
    return new Promise((ok, fail) => {
        let out = '';
        child.stdout.on('data', (d) => {
            out += d;
            const m = /port (\d+)/.exec(out);
            if (m) ok({ origin: `http://127.0.0.1:${m[1]}`, close: async () => { child.kill(); } });
        });
        child.on('exit', (code) => fail(new Error(`${program} ended: ${code}`)));
    });
}

function treeFiles(root, dir = root) {
    return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
        const full = path.join(dir, e.name);
        return e.isDirectory() ? treeFiles(root, full) : [path.relative(root, full).split(path.sep).join('/')];
    });
}

before(async () => {
    dist = process.env.EFFECTS_DIST;
    if (!dist) {
        scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tavori-effects-'));
        dist = scratch;
        execFileSync(path.join(sourceRoot, 'effects', 'build.sh'), [dist], { stdio: 'inherit' });
    }
    if (process.env.ASSET_SERVER) {
        server = await startAssetServer(process.env.ASSET_SERVER);
    } else {
        // The entry page belongs to the page application; a stand-in keeps the
        // table's last fallback answerable when only the effects were built.
        const entry = path.join(dist, 'index.html');
        if (!fs.existsSync(entry)) {
            fs.writeFileSync(entry, '<!DOCTYPE html><html lang="en"><head><meta charset="UTF-8"><title>Tavori</title></head><body><div id="app"></div></body></html>');
        }
        server = await startServer(dist);
    }
    browser = await launch();
    // Anything not for our origin is refused, and remembered.
    browser.outside = [];
    await browser.context.route(/.*/, (route) => {
        const url = route.request().url();
        if (url.startsWith(server.origin + '/') || url.startsWith('data:') || url.startsWith('blob:')) return route.continue();
        browser.outside.push(url);
        return route.abort();
    });
});

after(async () => {
    await browser?.close();
    await server?.close();
    if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

// After a second of animation, and again for a while if the machine is slow.
async function settledLit(page, enough) {
    await page.waitForTimeout(1000);
    let lit = await litFraction(page);
    for (let i = 0; i < 10 && lit <= enough; i++) {
        await page.waitForTimeout(500);
        lit = await litFraction(page);
    }
    return lit;
}

async function open(url, { init } = {}) {
    const page = await browser.context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    if (init) await page.addInitScript(init);
    await page.goto(server.origin + url);
    return { page, errors };
}

// The stand-in server must answer like the asset table, or the slash tests mean nothing.
test('the stand-in server resolves paths like the asset table', () => {
    const table = new Map([
        ['/index.html', Buffer.from('<!DOCTYPE html><title>Tavori</title>')],
        ['/effects/XiaYu/index.html', Buffer.from('<!DOCTYPE html><title>rain</title>')],
        ['/effects/XiaYu/script.js', Buffer.from('1;')],
    ]);
    const cases = [
        ['/', '/index.html'],
        ['', '/index.html'],
        ['/effects/XiaYu', '/effects/XiaYu/index.html'],
        ['/effects/XiaYu/', '/effects/XiaYu/index.html'],
        ['/effects/XiaYu/script.js?v=2#top', '/effects/XiaYu/script.js'],
        ['/effects%2FXiaYu%2Fscript.js', '/effects/XiaYu/script.js'],
        ['//effects//XiaYu/script.js', '/effects/XiaYu/script.js'],
        ['/effects\\XiaYu\\script.js', '/effects/XiaYu/script.js'],
        ['/effects/./XiaYu/script.js', '/effects/XiaYu/script.js'],
        ['/effects/style.css', '/index.html'],
        ['/EFFECTS/XiaYu/script.js', '/index.html'],
        ['/effects/Other/%2E%2E/XiaYu/script.js', '/index.html'],
    ];
    for (const [url, key] of cases) assert.equal(resolve(table, url).key, key, url);
    assert.equal(contentType(table.get('/index.html'), 'effects/style.css'), 'text/html');
    assert.equal(contentType(Buffer.from('1;'), 'a/b.js'), 'text/javascript');
    assert.equal(contentType(Buffer.from('# heart'), 'a/heart.obj'), 'text/html');
    assert.equal(contentType(Buffer.from('a{}'), 'a/style.css'), 'text/css');
});

test('every file of the built effects tree is served as built', async () => {
    const files = treeFiles(path.join(dist, 'effects'));
    assert.ok(files.includes('AiXinTiaoDong/heart.obj') && files.includes('jquery.min.js'));
    for (const file of files) {
        const res = await fetch(`${server.origin}/effects/${file}`);
        assert.equal(res.status, 200, file);
        const body = Buffer.from(await res.arrayBuffer());
        assert.ok(body.equals(fs.readFileSync(path.join(dist, 'effects', file))), `${file} differs`);
    }
});

const shaderPages = ['AiXinTiaoDong', 'BeiDouXing', 'CaiSeXianTiao', 'GuangSuChuanSuo', 'XuanZhuanXingYun', 'ZaoYinXianTiao'];

describe('every page', { concurrency: 4 }, () => {
    for (const [folder, title] of pages) {
        test(`${folder} starts, draws, stays offline and keeps the page plain`, async () => {
            for (const url of [`/effects/${folder}/`, `/effects/${folder}/index.html`]) {
                const before = browser.outside.length;
                const { page, errors } = await open(url);
                try {
                    assert.equal(await page.title(), title);
                    const lit = await settledLit(page, 0.0002);
                    assert.ok(lit > 0.0002, `${url}: only ${lit} of the picture is lit`);
                    assert.deepEqual(errors, [], url);
                    assert.equal(browser.outside.length, before, `${url} asked for ${browser.outside.slice(before)}`);
                    const look = await page.evaluate(() => {
                        const body = getComputedStyle(document.body);
                        const html = getComputedStyle(document.documentElement);
                        const menu = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2 });
                        const target = document.querySelector('canvas') || document.body;
                        return {
                            margin: body.margin,
                            background: body.backgroundColor,
                            overflow: body.overflow === 'hidden' || html.overflow === 'hidden',
                            menuSuppressed: !target.dispatchEvent(menu),
                            scrolls: document.documentElement.scrollHeight > innerHeight
                                || document.documentElement.scrollWidth > innerWidth,
                        };
                    });
                    assert.equal(look.margin, '0px', url);
                    assert.equal(look.background, 'rgb(0, 0, 0)', url);
                    assert.equal(look.overflow, folder !== 'ZaoYinXianTiao', url);
                    assert.equal(look.menuSuppressed, true, url);
                    assert.equal(look.scrolls, false, url);
                } finally {
                    await page.close();
                }
            }
        });

        test(`${folder} without the final slash does not start`, async () => {
            const { page, errors } = await open(`/effects/${folder}`);
            try {
                // The page itself arrives (third try), its relative files are the entry page.
                assert.equal(await page.title(), title);
                await page.waitForTimeout(600);
                assert.ok(errors.length > 0, 'a script ran');
                const blank = await page.evaluate(() => [...document.querySelectorAll('canvas')].every((c) => {
                    const ctx = c.getContext('2d');  // null once a script has taken the canvas
                    return ctx !== null && ctx.getImageData(0, 0, c.width, c.height).data.every((v) => v === 0);
                }));
                assert.ok(blank, 'something was drawn');
            } finally {
                await page.close();
            }
        });
    }
});

// The page's largest canvas: its box on the page and the size of its picture.
const canvasSize = (page) => page.evaluate(() => {
    const all = [...document.querySelectorAll('canvas')];
    const c = all.sort((a, b) => b.clientWidth * b.clientHeight - a.clientWidth * a.clientHeight)[0];
    const r = c.getBoundingClientRect();
    return { box: [r.width, r.height], picture: [c.width, c.height], view: [innerWidth, innerHeight] };
});

describe('a window that grows', { concurrency: 4 }, () => {
    for (const [folder] of pages) {
        test(`${folder}: the canvas fills the larger window`, async () => {
            const page = await browser.context.newPage();
            const errors = [];
            page.on('pageerror', (e) => errors.push(String(e)));
            try {
                await page.setViewportSize({ width: 960, height: 600 });
                await page.goto(`${server.origin}/effects/${folder}/`);
                await page.waitForTimeout(800);
                const small = await canvasSize(page);
                await page.setViewportSize({ width: 1400, height: 900 });
                // Resize events come with a frame, and frames are slow with software WebGL.
                let large = await canvasSize(page);
                for (let i = 0; i < 40 && !(large.box[0] === 1400 && large.picture[0] !== small.picture[0]); i++) {
                    await page.waitForTimeout(100);
                    large = await canvasSize(page);
                }
                assert.deepEqual(large.view, [1400, 900]);
                assert.deepEqual(large.box.map(Math.round), [1400, 900], JSON.stringify({ small, large }));
                // Drawn anew at the new size, not the old picture stretched (Matrix keeps its
                // first picture size and is only stretched).
                if (folder !== 'Matrix') {
                    for (const i of [0, 1]) {
                        const before = small.picture[i] / small.box[i], after = large.picture[i] / large.box[i];
                        assert.ok(Math.abs(before - after) < 0.02, JSON.stringify({ small, large }));
                    }
                }
                assert.deepEqual(errors, []);
            } finally {
                await page.close();
            }
        });
    }
});

describe('without WebGL', { concurrency: 3 }, () => {
    const noWebGL2 = () => {
        const original = HTMLCanvasElement.prototype.getContext;
        HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
            if (kind === 'webgl2') return null;
            return original.call(this, kind, ...rest);
        };
    };
    const noWebGL = () => {
        const original = HTMLCanvasElement.prototype.getContext;
        HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
            if (/webgl/.test(kind)) return null;
            return original.call(this, kind, ...rest);
        };
    };

    test('北斗星 writes its message when WebGL 2 is missing', async () => {
        const { page, errors } = await open('/effects/BeiDouXing/', { init: noWebGL2 });
        try {
            await page.waitForTimeout(200);
            assert.equal((await page.innerText('body')).trim(), 'Please change to a browser which supports WebGl 2.0~');
            assert.deepEqual(errors, []);
        } finally {
            await page.close();
        }
    });

    for (const folder of shaderPages) {
        test(`${folder} draws nothing and throws nothing without WebGL`, async () => {
            const { page, errors } = await open(`/effects/${folder}/`, { init: noWebGL });
            try {
                await page.waitForTimeout(500);
                assert.deepEqual(errors, []);
                if (folder !== 'BeiDouXing') assert.ok(await litFraction(page) < 0.0005);
            } finally {
                await page.close();
            }
        });
    }
});

describe('pointer and keys', { concurrency: 4 }, () => {
    test('旋转七彩泡泡: the pointer pushes bubbles away; a held button doubles the reach', async () => {
        const { page, errors } = await open('/effects/XuanZhuanQiCaiPaoPao/');
        try {
            await page.waitForTimeout(800);
            const moved = await page.evaluate(() => {
                const px = innerWidth / 2 + 40, py = innerHeight / 2 + 10;
                const zone = Math.max(innerWidth, innerHeight) * 0.09;
                const snap = () => bubbles.map((b) => ({ x: b.x, y: b.y, ox: b.ox, oy: b.oy }));
                const send = (type) => window.dispatchEvent(new MouseEvent(type, { clientX: px, clientY: py, bubbles: true }));
                const reach = (b, z) => Math.abs(b.ox - px) < z && Math.abs(b.oy - py) < z;
                const s0 = snap();
                send('mousemove');
                const s1 = snap();
                const near = s0.map((b, i) => ({ b, d: { x: s1[i].x - b.x, y: s1[i].y - b.y } })).filter((e) => reach(e.b, zone));
                const lowerRight = near.filter((e) => e.b.ox > px && e.b.oy > py);
                const upperLeft = near.filter((e) => e.b.ox < px && e.b.oy < py);
                const farIdle = s0.filter((b, i) => !reach(b, zone)).every((b) => {
                    const i = s0.indexOf(b);
                    return s1[i].x === b.x && s1[i].y === b.y;
                });
                // Held button: bubbles between one and two zones away now react too.
                const s2 = snap();
                send('mousedown');
                const s3 = snap();
                send('mouseup');
                const ring = s2.map((b, i) => ({ b, a: s3[i] })).filter((e) => reach(e.b, 2 * zone) && !reach(e.b, zone));
                return {
                    lowerRight: lowerRight.map((e) => e.d), upperLeft: upperLeft.map((e) => e.d), farIdle,
                    ring: ring.map((e) => Math.hypot(e.a.x - e.b.x, e.a.y - e.b.y) / zone),
                };
            });
            assert.ok(moved.lowerRight.length > 0 && moved.upperLeft.length > 0, 'no bubble near the pointer');
            for (const d of moved.lowerRight) assert.ok(d.x > 0 && d.y > 0, JSON.stringify(d));
            for (const d of moved.upperLeft) assert.ok(d.x < 0 && d.y < 0, JSON.stringify(d));
            assert.ok(moved.farIdle, 'a bubble outside the zone moved');
            assert.ok(moved.ring.length > 0, 'no bubble in the doubled zone');
            for (const k of moved.ring) assert.ok(k >= 0.5 * Math.SQRT2 * 2 - 1e-9 && k <= 1.4 * Math.SQRT2 * 2 + 1e-9, String(k));
            assert.deepEqual(errors, []);
        } finally {
            await page.close();
        }
    });

    test('乌贼交互式动画特效: a click makes the squid follow the pointer, a second one lets it go', async () => {
        const { page, errors } = await open('/effects/ZhangYu/');
        try {
            await page.waitForTimeout(300);
            await page.mouse.move(100, 600);
            await page.mouse.click(100, 600);
            assert.equal(await page.evaluate(() => following), true);
            await page.waitForFunction(() => Math.hypot(target.x - 100, target.y - 600) < 1, null, { timeout: 5000 });
            await page.mouse.click(100, 600);
            assert.equal(await page.evaluate(() => following), false);
            await page.waitForFunction(() => Math.hypot(target.x - 100, target.y - 600) > 50, null, { timeout: 5000 });
            assert.deepEqual(errors, []);
        } finally {
            await page.close();
        }
    });

    test('黑客帝国数字矩阵 (Matrix_2): a click asks for full screen', async () => {
        const { page, errors } = await open('/effects/Matrix_2/', {
            init: () => {
                window.fullscreenAsks = 0;
                const original = Element.prototype.requestFullscreen;
                Element.prototype.requestFullscreen = function (...args) {
                    window.fullscreenAsks++;
                    return original.apply(this, args);
                };
            },
        });
        try {
            await page.waitForTimeout(200);
            assert.equal(await page.evaluate(() => window.fullscreenAsks), 0);
            await page.mouse.click(300, 200);
            await page.waitForTimeout(100);
            assert.equal(await page.evaluate(() => window.fullscreenAsks), 1);
            assert.deepEqual(errors, []);
        } finally {
            await page.close();
        }
    });

    test('噪音线条特效: a click recolours and swells; a click during the swell changes nothing', async () => {
        const { page, errors } = await open('/effects/ZaoYinXianTiao/');
        try {
            await page.waitForTimeout(500);
            const first = await page.evaluate(() => stops.slice());
            await page.mouse.click(500, 300);
            const second = await page.evaluate(() => ({ stops: stops.slice(), swelling }));
            assert.equal(second.swelling, true);
            assert.notDeepEqual(second.stops, first);
            assert.equal(second.stops[3], '#000000');
            assert.equal(second.stops[6], '#000000');
            await page.waitForFunction(() => noise.scale > 1, null, { timeout: 5000 });
            await page.mouse.click(520, 320);
            const third = await page.evaluate(() => ({ stops: stops.slice(), scale: noise.scale }));
            assert.deepEqual(third.stops, second.stops);
            assert.ok(third.scale > 1 && third.scale <= 1.5);
            await page.waitForFunction(() => !swelling, null, { timeout: 15000 });
            assert.ok(await page.evaluate(() => noise.scale) < 1.01);
            assert.deepEqual(errors, []);
        } finally {
            await page.close();
        }
    });

    test('3D爱心跳动 starts only once its model has arrived', async () => {
        const page = await browser.context.newPage();
        const errors = [];
        page.on('pageerror', (e) => errors.push(String(e)));
        let release;
        const held = new Promise((ok) => { release = ok; });
        await page.route(/heart\.obj$/, async (route) => {
            await held;
            await route.continue();
        });
        try {
            await page.goto(server.origin + '/effects/AiXinTiaoDong/');
            await page.waitForTimeout(800);
            assert.ok(await litFraction(page) < 0.0005, 'drew before the model arrived');
            release();
            assert.ok(await settledLit(page, 0.001) > 0.001);
            assert.deepEqual(errors, []);
        } finally {
            release();
            await page.close();
        }
    });
});
