'use strict';
document.addEventListener('contextmenu', function (e) { e.preventDefault(); });

const canvas = document.getElementById('canvas');
const ctx = canvas.getContext('2d');
const fontSize = 20;
const glyphs = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789{}[]<>?/\\|=+-_()$#@!';
const colours = ['#FF6B6B', '#4ECDC4', '#45B7D1', '#96E6A1', '#FF61D2', '#FFC368'];

function resize() {
  canvas.width = innerWidth;
  canvas.height = innerHeight;
}
resize();
// Fixed at start; a resize changes only the drawing area.
const columns = Math.floor(canvas.width / fontSize);
const drops = new Array(columns).fill(1);

setInterval(function () {
  ctx.shadowBlur = 0;
  ctx.fillStyle = 'rgba(0,0,0,0.05)';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.font = fontSize + 'px Consolas, monospace';
  ctx.shadowBlur = 15;
  for (let i = 0; i < columns; i++) {
    const ch = glyphs[Math.floor(Math.random() * glyphs.length)];
    const colour = colours[Math.floor(Math.random() * colours.length)];
    ctx.fillStyle = colour;
    ctx.shadowColor = colour;
    ctx.fillText(ch, i * fontSize, drops[i] * fontSize);
    if (drops[i] * fontSize > canvas.height && Math.random() < 0.025) drops[i] = 0;
    drops[i]++;
  }
}, 33);

window.addEventListener('resize', resize);
