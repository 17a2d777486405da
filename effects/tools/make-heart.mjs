// Writes the heart model of the beating-heart page as a Wavefront OBJ.
// The heart stands along +z (the page turns it upright) with its depth along y;
// its outline is the classic heart curve, puffed into a pillow shape.
// usage: node make-heart.mjs <out.obj>
import fs from 'node:fs';

const out = process.argv[2];
if (!out) {
    console.error('usage: node make-heart.mjs <out.obj>');
    process.exit(2);
}

const around = 64;  // steps along the outline
const across = 32;  // steps from the front pole to the back pole
const depth = 7;    // half thickness
const scale = 0.8;
const lift = 13.6;  // puts the middle of the outline near z = 10

function outline(t) {
    const s = Math.sin(t);
    return [16 * s * s * s, 13 * Math.cos(t) - 5 * Math.cos(2 * t) - 2 * Math.cos(3 * t) - Math.cos(4 * t)];
}

const lines = ['# heart', 'o heart'];
const f = (x) => x.toFixed(5);
// Poles are single vertices; rings in between follow the outline.
lines.push(`v 0 ${f(depth)} ${f(lift - 2 * scale)}`);
for (let j = 1; j < across; j++) {
    const v = (j / across) * Math.PI;
    const puff = Math.pow(Math.sin(v), 0.6);
    const y = depth * Math.cos(v);
    for (let i = 0; i < around; i++) {
        const [hx, hy] = outline((i / around) * 2 * Math.PI);
        lines.push(`v ${f(scale * hx * puff)} ${f(y)} ${f(scale * (hy + 2) * puff + lift - 2 * scale)}`);
    }
}
lines.push(`v 0 ${f(-depth)} ${f(lift - 2 * scale)}`);

const front = 1;
const back = 2 + (across - 1) * around;
const ring = (j, i) => 2 + (j - 1) * around + (i % around);
for (let i = 0; i < around; i++) {
    lines.push(`f ${front} ${ring(1, i + 1)} ${ring(1, i)}`);
    for (let j = 1; j < across - 1; j++) {
        const a = ring(j, i), b = ring(j, i + 1), c = ring(j + 1, i + 1), d = ring(j + 1, i);
        lines.push(`f ${a} ${b} ${c}`, `f ${a} ${c} ${d}`);
    }
    lines.push(`f ${back} ${ring(across - 1, i)} ${ring(across - 1, i + 1)}`);
}

fs.writeFileSync(out, lines.join('\n') + '\n');
