'use strict';
document.addEventListener('contextmenu', function (e) { e.preventDefault(); });

$(function () {
  const MAX_DROPS = 700;
  const PER_FRAME = 5;
  const FOCUS = 600;
  const GRAVITY = 0.05;
  const LENGTH = 10;
  const $canvas = $('#canvas');
  const canvas = $canvas[0];
  const ctx = canvas.getContext('2d');
  let width, height, floor, top, band;
  // The canvas takes its container's size, again whenever the window changes.
  function fit() {
    width = canvas.width = $canvas.parent().width();
    height = canvas.height = $canvas.parent().height();
    floor = height / 4;        // the floor line, below the middle
    top = floor - height * 0.75;
    band = width / 8;          // half-width of the central band
  }
  fit();
  $(window).on('resize', fit);
  let theta = 0;
  const drops = [];

  // Height of the ground under x: the floor in the band, rising slopes outside it.
  function ground(x) {
    const out = Math.abs(x) - band;
    return out <= 0 ? floor : floor - out * 0.35;
  }

  function spawn(d) {
    d.z = -400 + Math.random() * 1000;
    const scale = FOCUS / (FOCUS + d.z);
    d.x = (Math.random() * 2 - 1) * (width / 2) / scale;
    d.y = top;
    d.vy = 1 + Math.random();
    d.state = 'fall';
    d.age = 0;
    return d;
  }

  function project(x, y, z, out) {
    const scale = FOCUS / (FOCUS + z);
    out.x = width / 2 + x * scale;
    out.y = height / 2 + y * scale;
    out.s = scale;
    return out;
  }

  const a = {}, b = {};
  function drawDrop(d, hue) {
    const t = (d.z + 400) / 1000;  // 0 near, 1 far
    const sl = 80 - 60 * t;
    const colour = 'hsl(' + hue + ',' + sl + '%,' + sl + '%)';
    ctx.lineWidth = 1.5 - t;
    ctx.strokeStyle = colour;
    if (d.state === 'fall') {
      project(d.x, d.y - LENGTH, d.z, a);
      project(d.x, d.y, d.z, b);
      ctx.beginPath();
      ctx.moveTo(a.x, a.y);
      ctx.lineTo(b.x, b.y);
      ctx.stroke();
    } else if (d.state === 'splash') {
      project(d.x, floor, d.z, a);
      const r = (2 + d.age * 0.6) * a.s;
      ctx.globalAlpha = 1 - d.age / 50;
      ctx.beginPath();
      ctx.ellipse(a.x, a.y, r, r * 0.25, 0, 0, Math.PI * 2);
      ctx.stroke();
      ctx.globalAlpha = 1;
    } else {
      // On a slope: a streak along it that stretches, then slides towards the band.
      const dir = d.x > 0 ? -1 : 1;
      const stretch = d.state === 'land' ? LENGTH * (1 + d.age / 10) : LENGTH * 4;
      const x2 = d.x - dir * stretch;
      project(d.x, ground(d.x), d.z, a);
      project(x2, ground(x2), d.z, b);
      ctx.beginPath();
      ctx.moveTo(a.x, a.y);
      ctx.lineTo(b.x, b.y);
      ctx.stroke();
      // A short shadow where it landed.
      project(d.landX, ground(d.landX) + 2, d.z, a);
      project(d.landX + dir * LENGTH, ground(d.landX + dir * LENGTH) + 2, d.z, b);
      ctx.strokeStyle = 'hsla(' + hue + ',' + sl + '%,' + (sl / 3) + '%,0.6)';
      ctx.beginPath();
      ctx.moveTo(a.x, a.y);
      ctx.lineTo(b.x, b.y);
      ctx.stroke();
    }
  }

  function step(d) {
    d.age++;
    if (d.state === 'fall') {
      d.vy += GRAVITY;
      d.y += d.vy;
      const g = ground(d.x);
      if (d.y >= g) {
        d.y = g;
        d.age = 0;
        d.landX = d.x;
        d.state = Math.abs(d.x) <= band ? 'splash' : 'land';
      }
    } else if (d.state === 'splash') {
      d.z -= 1.5;  // drifts towards the viewer while it widens
      if (d.age >= 50) spawn(d);
    } else if (d.state === 'land') {
      if (d.age >= 30) { d.state = 'slide'; d.age = 0; d.vx = 0; }
    } else {
      d.vx += 0.08;
      d.x += d.x > 0 ? -d.vx : d.vx;
      if (Math.abs(d.x) <= band) spawn(d);
    }
  }

  function frame() {
    theta += Math.PI / 1000;
    const hue = 200 + 30 * Math.sin(theta);
    for (let i = 0; i < PER_FRAME && drops.length < MAX_DROPS; i++) drops.push(spawn({}));
    ctx.fillStyle = '#000';
    ctx.fillRect(0, 0, width, height);
    for (const d of drops) {
      step(d);
      drawDrop(d, hue);
    }
    requestAnimationFrame(frame);
  }
  requestAnimationFrame(frame);
});
