'use strict';
document.addEventListener('contextmenu', function (e) { e.preventDefault(); });

// The squid's state; the animation starts on the document's ready event.
const target = { x: 0, y: 0 };
let following = false;

$(function () {
  const ARMS = 20;
  const STICK = 10;
  const $canvas = $('#canvas');
  const canvas = $canvas[0];
  const ctx = canvas.getContext('2d');
  let width, height;
  // The canvas takes its container's size, again whenever the window changes.
  function fit() {
    width = canvas.width = $canvas.parent().width();
    height = canvas.height = $canvas.parent().height();
  }
  fit();
  $(window).on('resize', fit);
  target.x = width / 2;
  target.y = height / 2;
  const pointer = { x: width / 2, y: height / 2 };
  let step = 0;

  const arms = [];
  for (let i = 0; i < ARMS; i++) {
    const count = 21 + Math.floor(Math.random() * 20);
    const nodes = [];
    for (let j = 0; j < count; j++) {
      nodes.push({ x: Math.random() * width, y: Math.random() * height, vx: 0, vy: 0 });
    }
    arms.push(nodes);
  }

  function moveArm(nodes, ax, ay) {
    nodes[0].x = ax;
    nodes[0].y = ay;
    for (let j = 1; j < nodes.length; j++) {
      const n = nodes[j], p = nodes[j - 1];
      const dx = n.x - p.x, dy = n.y - p.y;
      const d = Math.hypot(dx, dy) || 1;
      const tx = p.x + dx / d * STICK, ty = p.y + dy / d * STICK;
      // Spring towards the restored length, with damping and gravity.
      n.vx += (tx - n.x) * 0.5;
      n.vy += (ty - n.y) * 0.5 + 1;
      n.vx *= 1 - 0.1;
      n.vy *= 1 - 0.1;
      n.x = tx + n.vx * 0.1;
      n.y = ty + n.vy * 0.1;
    }
  }

  function drawArm(nodes) {
    const len = nodes.length;
    for (let j = 1; j < len; j++) {
      ctx.strokeStyle = 'hsla(' + (180 + 4 * j) + ',80%,50%,0.7)';
      ctx.beginPath();
      ctx.moveTo(nodes[j - 1].x, nodes[j - 1].y);
      ctx.lineTo(nodes[j].x, nodes[j].y);
      ctx.stroke();
    }
    for (let j = 0; j < len; j++) {
      ctx.fillStyle = 'hsla(' + (200 + 4 * j) + ',90%,50%,0.7)';
      ctx.beginPath();
      ctx.arc(nodes[j].x, nodes[j].y, 0.3 * (len - j), 0, Math.PI * 2);
      ctx.fill();
    }
  }

  function frame() {
    step++;
    if (following) {
      target.x = pointer.x;
      target.y = pointer.y;
    } else {
      target.x = width / 2 + 150 * Math.cos(step / 50) + Math.random() * 4;
      target.y = height / 2 + 150 * Math.sin(step / 20) + Math.random() * 4;
    }
    ctx.fillStyle = 'rgba(0,0,0,0.3)';
    ctx.fillRect(0, 0, width, height);
    const radius = 50 + 30 * Math.sin(step / 10);
    for (let i = 0; i < ARMS; i++) {
      const a = i / ARMS * Math.PI * 2;
      moveArm(arms[i], target.x + Math.cos(a) * radius, target.y + Math.sin(a) * radius);
      drawArm(arms[i]);
    }
    ctx.fillStyle = 'rgba(255,255,255,0.1)';
    ctx.beginPath();
    ctx.arc(target.x, target.y, 15, 0, Math.PI * 2);
    ctx.fill();
    requestAnimationFrame(frame);
  }

  $canvas.on('mousemove', function (e) {
    const box = canvas.getBoundingClientRect();
    pointer.x = e.clientX - box.left;
    pointer.y = e.clientY - box.top;
  });
  $canvas.on('click', function (e) {
    const box = canvas.getBoundingClientRect();
    pointer.x = e.clientX - box.left;
    pointer.y = e.clientY - box.top;
    following = !following;
  });
  requestAnimationFrame(frame);
});
