'use strict';
document.addEventListener('contextmenu', function (e) { e.preventDefault(); });

const canvas = document.getElementById('canvas');
const ctx = canvas.getContext('2d');
const ratio = devicePixelRatio || 1;
canvas.width = innerWidth * ratio;
canvas.height = innerHeight * ratio;
const fontSize = 20 * ratio;
const glyphs = '0123456789abcdefghijklmnopqrstuvwxyz';
const columns = Math.floor(canvas.width / fontSize);
const drops = new Array(columns).fill(1);

setInterval(function () {
  ctx.fillStyle = 'rgba(0,0,0,0.1)';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.fillStyle = '#6be445';
  ctx.font = fontSize + 'px Consolas, monospace';
  for (let i = 0; i < columns; i++) {
    const ch = glyphs[Math.floor(Math.random() * glyphs.length)];
    ctx.fillText(ch, i * fontSize, drops[i] * fontSize);
    if (drops[i] * fontSize > canvas.height && Math.random() < 0.01) drops[i] = 0;
    drops[i]++;
  }
}, 50);
