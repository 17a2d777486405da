'use strict';
document.addEventListener('contextmenu', function (e) { e.preventDefault(); });

const COUNT = 1500;
const HALF = 150;  // half-size of the box that wraps around the camera
const EDGE = 2;
const canvas = document.getElementById('canvas');
const ctx = canvas.getContext('2d');
let width, height;
let frameNo = 0;

function resize() {
  width = canvas.width = innerWidth;
  height = canvas.height = innerHeight;
}

const corners = [];
for (let i = 0; i < 8; i++) {
  corners.push([(i & 1 ? 1 : -1) * EDGE / 2, (i & 2 ? 1 : -1) * EDGE / 2, (i & 4 ? 1 : -1) * EDGE / 2]);
}
// Pairs of corners that differ in one coordinate: the 12 edges.
const edges = [];
for (let a = 0; a < 8; a++) {
  for (let bit = 1; bit < 8; bit <<= 1) {
    if (!(a & bit)) edges.push([a, a | bit]);
  }
}

const cubes = [];
for (let i = 0; i < COUNT; i++) {
  cubes.push({
    x: (Math.random() * 2 - 1) * HALF,
    y: (Math.random() * 2 - 1) * HALF,
    z: (Math.random() * 2 - 1) * HALF,
    spin: i / COUNT * 0.1,
  });
}

const camera = { x: 0, y: 0, z: 0 };
const screen = new Float32Array(16);

function wrap(v) {
  return ((v + HALF) % (2 * HALF) + 2 * HALF) % (2 * HALF) - HALF;
}

function frame() {
  frameNo++;
  const yaw = 0.6 * Math.sin(frameNo / 470);
  const pitch = 0.4 * Math.sin(frameNo / 610);
  const roll = 0.5 * Math.sin(frameNo / 390);
  const speed = 1.5 + 0.8 * Math.sin(frameNo / 250);
  const scale = 400 + 80 * Math.sin(frameNo / 330);
  const cy = Math.cos(yaw), sy = Math.sin(yaw);
  const cp = Math.cos(pitch), sp = Math.sin(pitch);
  const cr = Math.cos(roll), sr = Math.sin(roll);
  // Forward in world space for this yaw and pitch.
  camera.x += speed * sy * cp;
  camera.y += speed * sp;
  camera.z += speed * cy * cp;

  ctx.fillStyle = 'rgba(0,0,0,0.65)';
  ctx.fillRect(0, 0, width, height);
  ctx.lineCap = 'round';
  for (let i = 0; i < COUNT; i++) {
    const c = cubes[i];
    // Position relative to the camera, wrapped into the box around it.
    let x = wrap(c.x - camera.x), y = wrap(c.y - camera.y), z = wrap(c.z - camera.z);
    const dist = Math.hypot(x, y, z);
    if (dist >= HALF) continue;
    // Into camera space: undo yaw, then pitch, then roll.
    let t = x * cy - z * sy; z = x * sy + z * cy; x = t;
    t = y * cp - z * sp; z = y * sp + z * cp; y = t;
    t = x * cr - y * sr; y = x * sr + y * cr; x = t;
    if (z < 1) continue;
    const a = frameNo * c.spin;
    const ca = Math.cos(a), sa = Math.sin(a);
    let visible = true;
    for (let k = 0; k < 8; k++) {
      let px = corners[k][0], py = corners[k][1], pz = corners[k][2];
      // The same angle about each axis in turn.
      t = py * ca - pz * sa; pz = py * sa + pz * ca; py = t;
      t = px * ca + pz * sa; pz = -px * sa + pz * ca; px = t;
      t = px * ca - py * sa; py = px * sa + py * ca; px = t;
      const depth = z + pz;
      if (depth < 0.5) { visible = false; break; }
      screen[k * 2] = width / 2 + scale * (x + px) / depth;
      screen[k * 2 + 1] = height / 2 - scale * (y + py) / depth;
    }
    if (!visible) continue;
    const alpha = 1 - Math.pow(dist / HALF, 10);
    ctx.lineWidth = 40 / (1 + dist);
    ctx.strokeStyle = 'hsla(' + ((frameNo + i * 0.24) % 360) + ',100%,60%,' + alpha.toFixed(3) + ')';
    ctx.beginPath();
    for (const [p, q] of edges) {
      ctx.moveTo(screen[p * 2], screen[p * 2 + 1]);
      ctx.lineTo(screen[q * 2], screen[q * 2 + 1]);
    }
    ctx.stroke();
  }
  requestAnimationFrame(frame);
}

window.addEventListener('resize', resize);
resize();
requestAnimationFrame(frame);
