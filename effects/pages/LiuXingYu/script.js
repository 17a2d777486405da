'use strict';
document.addEventListener('contextmenu', function (e) { e.preventDefault(); });

const canvas = document.getElementById('canvas');
const ctx = canvas.getContext('2d');
let width, height;

function resize() {
  width = canvas.width = innerWidth;
  height = canvas.height = innerHeight;
}
resize();
// The count is chosen once; a resize changes only the drawing area.
const COUNT = innerWidth < 768 ? 500 : 1000;
const startHue = Math.random() * 360;

function spawn(s) {
  s.x = Math.random() * width;
  s.y = Math.random() * height / 2;
  s.vx = (Math.random() - 0.5) * 0.6;
  s.radius = 1 + Math.random();
  s.life = s.initialLife = Math.random() * 100;
  s.alpha = Math.random();
  return s;
}

const sparks = [];
for (let i = 0; i < COUNT; i++) {
  const s = spawn({});
  s.hue = startHue;
  sparks.push(s);
}

function frame() {
  ctx.globalCompositeOperation = 'source-over';
  ctx.fillStyle = 'rgba(0,0,0,0.1)';
  ctx.fillRect(0, 0, width, height);
  ctx.globalCompositeOperation = 'lighter';
  const middle = height / 2;
  for (const s of sparks) {
    s.x += s.vx;
    s.y += (middle - s.y) / 30;
    s.radius *= 1.1 * (s.life / s.initialLife);
    s.life -= 1;
    if (s.life <= 0 || !(s.radius > 0.01)) {
      spawn(s);
      s.hue = (s.hue + 10) % 360;
      continue;
    }
    ctx.fillStyle = 'hsla(' + s.hue + ',80%,60%,' + s.alpha + ')';
    ctx.beginPath();
    ctx.arc(s.x, s.y, s.radius, 0, Math.PI * 2);
    ctx.moveTo(s.x + s.radius, height - s.y);
    ctx.arc(s.x, height - s.y, s.radius, 0, Math.PI * 2);
    ctx.fill();
  }
  requestAnimationFrame(frame);
}

window.addEventListener('resize', resize);
requestAnimationFrame(frame);
