'use strict';
document.addEventListener('contextmenu', function (e) { e.preventDefault(); });

const COUNT = 650;
const canvas = document.getElementById('canvas');
const ctx = canvas.getContext('2d');
let width = canvas.width = innerWidth;
let height = canvas.height = innerHeight;
let cx = width / 2, cy = height / 2;
let flow = 50;
let pressed = false;

function randomInt(n) {
  return Math.floor(Math.random() * n);
}

const bubbles = [];
for (let i = 0; i < COUNT; i++) {
  const rx = Math.random() * width / 2;
  const size = 1 + Math.random() * 0.055 * rx;
  bubbles.push({
    x: Math.random() * width,
    y: Math.random() * height,
    rx: rx,
    ry: rx * 0.4,
    angle: Math.random() * 360,
    size: size,
    step: size < 2 ? 4 : size < 3 ? 3 : size < 4 ? 2 : 1,
    colour: 'rgb(' + randomInt(130) + ',' + randomInt(50) + ',' + randomInt(100) + ')',
    ox: 0,
    oy: 0,
  });
}

function orbitPoint(b) {
  const a = b.angle * Math.PI / 180;
  b.ox = cx + Math.cos(a) * b.rx;
  b.oy = cy + Math.sin(a) * b.ry;
}
bubbles.forEach(orbitPoint);

const easing = setInterval(function () {
  flow -= 1;
  if (flow <= 20) {
    flow = 20;
    clearInterval(easing);
  }
}, 20);

function zoneSize() {
  return Math.max(width, height) * 0.09 * (pressed ? 2 : 1);
}

// Pushes every bubble whose orbit point is near the pointer away from it.
function push(px, py) {
  const zone = zoneSize();
  for (const b of bubbles) {
    const dx = b.ox - px, dy = b.oy - py;
    if (Math.abs(dx) < zone && Math.abs(dy) < zone) {
      b.x += Math.sign(dx || 1) * (0.5 + Math.random() * 0.9) * zone;
      b.y += Math.sign(dy || 1) * (0.5 + Math.random() * 0.9) * zone;
    }
  }
}

function frame() {
  ctx.globalCompositeOperation = 'source-over';
  ctx.fillStyle = 'rgba(0,0,0,0.55)';
  ctx.fillRect(0, 0, width, height);
  ctx.globalCompositeOperation = 'lighter';
  for (const b of bubbles) {
    b.angle += b.step * (b.y / (0.9 * height));
    orbitPoint(b);
    b.x += (b.ox - b.x) / flow;
    b.y += (b.oy - b.y) / flow;
    const r = Math.max(0, b.size * 1.5 * b.y / height);
    ctx.fillStyle = b.colour;
    ctx.beginPath();
    ctx.arc(b.x, b.y, r, 0, Math.PI * 2);
    ctx.fill();
  }
  requestAnimationFrame(frame);
}

// A new window size: the canvas follows and the orbits stretch with it.
window.addEventListener('resize', function () {
  const grow = innerWidth / width;
  width = canvas.width = innerWidth;
  height = canvas.height = innerHeight;
  cx = width / 2;
  cy = height / 2;
  for (const b of bubbles) {
    b.rx *= grow;
    b.ry *= grow;
  }
});
window.addEventListener('mousemove', function (e) { push(e.clientX, e.clientY); });
window.addEventListener('mousedown', function (e) { pressed = true; push(e.clientX, e.clientY); });
window.addEventListener('mouseup', function () { pressed = false; });
window.addEventListener('blur', function () { pressed = false; });
requestAnimationFrame(frame);
