// A loopback static server over a built dist folder that answers the way the
// program's embedded asset table does: exact keys only, then the fallbacks
// "<path>.html", "<path>/index.html" and "index.html".
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

// Table key of a request path: "\" and "/" both split; empty and "." segments
// go, ".." stays as it is.
export function assetKey(p) {
    const segments = ('/' + p).split(/[/\\]/).filter((s) => s !== '' && s !== '.');
    return '/' + segments.join('/');
}

function percentDecode(text) {
    const bytes = [];
    const raw = Buffer.from(text, 'utf8');
    for (let i = 0; i < raw.length; i++) {
        const hex = raw.subarray(i + 1, i + 3).toString('latin1');
        if (raw[i] === 0x25 && /^[0-9a-fA-F]{2}$/.test(hex)) {
            bytes.push(parseInt(hex, 16));
            i += 2;
        } else {
            bytes.push(raw[i]);
        }
    }
    return new TextDecoder('utf-8').decode(Uint8Array.from(bytes));  // U+FFFD for bad bytes
}

const htmlStarts = ['<!DOCTYPE HTML', '<HTML', '<HEAD', '<SCRIPT', '<IFRAME', '<H1', '<DIV', '<FONT', '<TABLE',
    '<A', '<STYLE', '<TITLE', '<B', '<BODY', '<BR', '<P', '<!--'];
const signatures = [
    [[0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], 'image/png'],
    [[0xff, 0xd8, 0xff], 'image/jpeg'],
    [[0x47, 0x49, 0x46, 0x38], 'image/gif'],
    [[0x00, 0x00, 0x01, 0x00], 'image/vnd.microsoft.icon'],
    [[0x00, 0x01, 0x00, 0x00, 0x00], 'application/font-sfnt'],
];
const byExtension = {
    css: 'text/css', less: 'text/css', sass: 'text/css', styl: 'text/css', csv: 'text/csv', html: 'text/html',
    ico: 'image/vnd.microsoft.icon', js: 'text/javascript', mjs: 'text/javascript', json: 'application/json',
    jsonld: 'application/ld+json', mp4: 'video/mp4', bin: 'application/octet-stream', rtf: 'application/rtf',
    svg: 'image/svg+xml', txt: 'text/plain',
};

export function contentType(bytes, p) {
    if (p.endsWith('.svg')) return 'image/svg+xml';
    for (const [sig, type] of signatures) {
        if (sig.every((b, i) => bytes[i] === b)) return type;
    }
    const head = bytes.subarray(0, 512).toString('latin1').replace(/^[\t\n\f\r ]+/, '').toUpperCase();
    for (const start of htmlStarts) {
        // A tag name ends at a space or ">"; the comment start needs no end.
        const next = head.charAt(start.length);
        if (head.startsWith(start) && (start === '<!--' || next === ' ' || next === '>')) return 'text/html';
    }
    const dot = p.lastIndexOf('.');
    return (dot >= 0 && byExtension[p.slice(dot + 1)]) || 'text/html';
}

function walk(root, dir, table) {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
        const full = path.join(dir, entry.name);
        if (entry.isDirectory()) walk(root, full, table);
        else table.set('/' + path.relative(root, full).split(path.sep).join('/'), fs.readFileSync(full));
    }
}

// The request path as the table sees it (steps 1 to 5), then the tries.
export function resolve(table, url) {
    let p = url.split(/[?#]/, 1)[0];
    if (p.endsWith('/')) p = p.slice(0, -1);
    p = percentDecode(p);
    p = p === '' ? 'index.html' : p.replace(/^\//, '');
    for (const key of [assetKey(p), assetKey(p + '.html'), assetKey(p + '/index.html'), assetKey('index.html')]) {
        if (table.has(key)) return { key, path: p, bytes: table.get(key) };
    }
    return null;
}

export async function startServer(root) {
    const table = new Map();
    walk(root, root, table);
    const server = http.createServer((req, res) => {
        const found = resolve(table, req.url);
        if (!found) {
            res.writeHead(500).end();
            return;
        }
        res.writeHead(200, {
            'Content-Type': contentType(found.bytes, found.path),
            'Content-Length': found.bytes.length,
            'Cache-Control': 'no-store',
        });
        res.end(req.method === 'HEAD' ? undefined : found.bytes);
    });
    await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
    const origin = `http://127.0.0.1:${server.address().port}`;
    return { origin, close: () => new Promise((ok) => server.close(ok)) };
}
