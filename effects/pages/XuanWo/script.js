'use strict';
document.addEventListener('contextmenu', function (e) { e.preventDefault(); });

const MAX_PARTICLES = 1000;
const PER_FRAME = 5;
const DISC = Math.sqrt(800);
const COLUMN = 25;
const SCALE = 500;
const canvas = document.getElementById('canvas');
const ctx = canvas.getContext('2d');
let width, height;
let frameNo = 0;
const particles = [];
const cam = { x: 0, y: 0, z: 0, fx: 0, fy: 0, fz: 0, rx: 0, ry: 0, rz: 0, ux: 0, uy: 0, uz: 0 };

function resize() {
  width = canvas.width = innerWidth;
  height = canvas.height = innerHeight;
}

function spawn(p) {
  p.angle = Math.random() * Math.PI * 2;
  p.d = Math.sqrt(Math.random()) * DISC;  // even over the disc's area
  p.h = 0;
  p.speed = 0.0005 + Math.random() * 0.01;
  p.bulk = 200 + Math.random() * 800;
  p.born = frameNo;
  return p;
}

function rainbow(w) {
  return [128 + 127 * Math.sin(w), 128 + 127 * Math.sin(w + 2.094), 128 + 127 * Math.sin(w + 4.189)];
}

function placeCamera() {
  const orbit = 14 * (1 + 0.15 * Math.sin(frameNo / 300));
  const a = frameNo / 400;
  cam.x = Math.cos(a) * orbit;
  cam.z = Math.sin(a) * orbit;
  cam.y = 15 * Math.sin(frameNo / 220);
  // Looks at the middle of the column.
  let fx = -cam.x, fy = COLUMN / 2 - 12.5 - cam.y, fz = -cam.z;
  const fl = Math.hypot(fx, fy, fz);
  fx /= fl; fy /= fl; fz /= fl;
  // right = forward x up(0,1,0)
  let rx = -fz, rz = fx;
  const rl = Math.hypot(rx, rz);
  rx /= rl; rz /= rl;
  cam.fx = fx; cam.fy = fy; cam.fz = fz;
  cam.rx = rx; cam.ry = 0; cam.rz = rz;
  cam.ux = cam.ry * fz - rz * fy;
  cam.uy = rz * fx - rx * fz;
  cam.uz = rx * fy - cam.ry * fx;
}

// World to screen; z is the depth in front of the camera, or <= 0 behind it.
const out = { x: 0, y: 0, z: 0 };
function project(x, y, z) {
  const vx = x - cam.x, vy = y - cam.y, vz = z - cam.z;
  const depth = vx * cam.fx + vy * cam.fy + vz * cam.fz;
  out.z = depth;
  if (depth <= 0.1) return out;
  out.x = width / 2 + SCALE * (vx * cam.rx + vy * cam.ry + vz * cam.rz) / depth;
  out.y = height / 2 - SCALE * (vx * cam.ux + vy * cam.uy + vz * cam.uz) / depth;
  return out;
}

function drawGrid(level, sign, base) {
  for (let i = -25; i <= 25; i++) {
    for (let j = -25; j <= 25; j++) {
      const x = i * 2, z = j * 2;
      const d = Math.hypot(x, z);
      const alpha = 0.15 * (1 - Math.pow(d / 50, 4));
      if (alpha <= 0) continue;
      const y = level - sign * d * d / 85;
      const p = project(x, y, z);
      if (p.z <= 0.1) continue;
      const c = rainbow(d / 6 - frameNo / 40);
      const r = (c[0] + base[0]) / 2 | 0, g = (c[1] + base[1]) / 2 | 0, b = (c[2] + base[2]) / 2 | 0;
      const s = Math.max(1.5, 80 / p.z);
      ctx.fillStyle = 'rgba(' + r + ',' + g + ',' + b + ',' + alpha.toFixed(3) + ')';
      ctx.fillRect(p.x - s / 2, p.y - s / 2, s, s);
    }
  }
}

function frame() {
  frameNo++;
  for (let i = 0; i < PER_FRAME && particles.length < MAX_PARTICLES; i++) particles.push(spawn({}));
  placeCamera();

  ctx.fillStyle = 'rgba(0,0,0,0.15)';
  ctx.fillRect(0, 0, width, height);
  // The grids bend towards each other away from the axis.
  drawGrid(-26.5, -1, [0, 128, 32]);
  drawGrid(26.5, 1, [32, 0, 128]);

  for (const p of particles) {
    const turn = 0.1 / (1 + p.d * p.d / 5);
    p.angle += turn;
    p.d /= 1.0075;
    p.h += p.speed * turn * 2 * (DISC - p.d);
    if (p.h > COLUMN || p.d < 0.25) spawn(p);
    const wx = Math.cos(p.angle) * p.d, wy = p.h - 12.5, wz = Math.sin(p.angle) * p.d;
    const dx = wx - cam.x, dy = wy - cam.y, dz = wz - cam.z;
    p.dist2 = dx * dx + dy * dy + dz * dz;
    p.wx = wx; p.wy = wy; p.wz = wz;
  }
  particles.sort(function (a, b) { return b.dist2 - a.dist2; });
  for (const p of particles) {
    const s = project(p.wx, p.wy, p.wz);
    if (s.z <= 0.1) continue;
    const size = 1 + p.bulk / (1 + p.dist2);
    const c = rainbow(size * 0.8 + p.born / 30);
    ctx.fillStyle = 'rgba(' + (c[0] | 0) + ',' + (c[1] | 0) + ',' + (c[2] | 0) + ',0.8)';
    ctx.beginPath();
    ctx.arc(s.x, s.y, size * 0.75, 0, Math.PI * 2);
    ctx.fill();
  }
  requestAnimationFrame(frame);
}

window.addEventListener('resize', resize);
resize();
requestAnimationFrame(frame);
