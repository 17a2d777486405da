'use strict';
document.addEventListener('contextmenu', function (e) { e.preventDefault(); });

const canvas = document.getElementById('canvas');
const ctx = canvas.getContext('2d');
const glyphs = '0123456789abcdefghijklmnopqrstuvwxyz';
let fontSize, columns, drops;

function layout(ratio) {
  canvas.width = innerWidth * ratio;
  canvas.height = innerHeight * ratio;
  fontSize = 20 * ratio;
  columns = Math.floor(canvas.width / fontSize);
  drops = new Array(columns).fill(1);
}
// Full device resolution until the first resize; CSS pixels after it.
layout(devicePixelRatio || 1);

setInterval(function () {
  ctx.fillStyle = 'rgba(0,0,0,0.1)';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.fillStyle = '#6be445';
  ctx.font = fontSize + 'px Consolas, monospace';
  for (let i = 0; i < columns; i++) {
    const ch = glyphs[Math.floor(Math.random() * glyphs.length)];
    ctx.fillText(ch, i * fontSize, drops[i] * fontSize);
    if (drops[i] * fontSize > canvas.height || Math.random() < 0.05) drops[i] = 0;
    drops[i]++;
  }
}, 33);

document.addEventListener('click', function () {
  const root = document.documentElement;
  if (!document.fullscreenElement && root.requestFullscreen) {
    root.requestFullscreen().catch(function () {});
  }
});
window.addEventListener('resize', function () { layout(1); });
