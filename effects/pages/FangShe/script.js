'use strict';
document.addEventListener('contextmenu', function (e) { e.preventDefault(); });

const MAX_PARTICLES = 200;
const FOCAL = 300;
const canvas = document.getElementById('canvas');
const ctx = canvas.getContext('2d');
let width, height, particles, tick, births;
let held = false;

function random(min, max) {
  return min + Math.random() * (max - min);
}

function spawn(p) {
  p.x = 0; p.y = 0; p.z = 0;
  p.vx = random(-0.5, 0.5);
  p.vy = random(-0.5, 0.5);
  p.vz = random(-0.25, 0.5);
  p.life = 1;
  p.decay = random(0.005, 0.02);
  p.size = random(5, 15);
  return p;
}

function restart() {
  width = canvas.width = innerWidth;
  height = canvas.height = innerHeight;
  particles = [];
  tick = 0;
  births = 0;
  ctx.fillStyle = '#000';
  ctx.fillRect(0, 0, width, height);
}

function step(p) {
  const speedUp = held ? 1.1 : 1.04;
  p.vx *= speedUp; p.vy *= speedUp; p.vz *= speedUp;
  p.x += p.vx; p.y += p.vy; p.z += p.vz;
  p.life -= p.decay;
  if (p.life <= 0 || FOCAL + p.z <= 0) spawn(p);
}

function draw(p) {
  const scale = FOCAL / (FOCAL + p.z);
  const sx = p.x * scale, sy = p.y * scale;
  const r = 2 * p.size * scale * p.life;
  if (r <= 0) return;
  const angle = Math.atan2(sy, sx);
  const hue = angle / (2 * Math.PI) * 180 + 4 * tick;
  ctx.fillStyle = 'hsla(' + hue + ',100%,55%,0.35)';
  ctx.beginPath();
  ctx.arc(sx, sy, r, 0, Math.PI * 2);
  ctx.fill();
  // A thin ray pointing back at the centre, six radii long.
  const ux = Math.cos(angle), uy = Math.sin(angle);
  const half = r * 0.15;
  ctx.beginPath();
  ctx.moveTo(sx - uy * half, sy + ux * half);
  ctx.lineTo(sx + uy * half, sy - ux * half);
  ctx.lineTo(sx - ux * r * 6, sy - uy * r * 6);
  ctx.closePath();
  ctx.fill();
  ctx.fillStyle = 'hsl(' + hue + ',100%,90%)';
  ctx.fillRect(sx + ux * r, sy + uy * r, 1, 1);
}

function frame() {
  const advance = held ? 3 : 1;
  tick += advance;
  while (particles.length < MAX_PARTICLES && births < Math.floor(tick / 2)) {
    particles.push(spawn({}));
    births++;
  }
  births = Math.max(births, Math.floor(tick / 2));

  ctx.globalCompositeOperation = 'source-over';
  ctx.fillStyle = 'rgba(0,0,0,0.6)';
  ctx.fillRect(0, 0, width, height);

  ctx.save();
  ctx.translate(width / 2, height / 2);
  ctx.rotate(tick / 300);
  ctx.globalCompositeOperation = 'lighter';
  for (const p of particles) {
    step(p);
    draw(p);
  }
  ctx.restore();

  ctx.globalCompositeOperation = 'source-over';
  ctx.fillStyle = 'rgba(0,0,0,0.9)';
  ctx.beginPath();
  ctx.arc(width / 2, height / 2, 25, 0, Math.PI * 2);
  ctx.fill();
  requestAnimationFrame(frame);
}

window.addEventListener('mousedown', function () { held = true; });
window.addEventListener('mouseup', function () { held = false; });
window.addEventListener('blur', function () { held = false; });
window.addEventListener('resize', restart);
restart();
requestAnimationFrame(frame);
