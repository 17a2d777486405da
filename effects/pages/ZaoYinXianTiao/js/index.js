'use strict';
document.addEventListener('contextmenu', function (e) { e.preventDefault(); });

const LINES = 500;
const POINTS = 30;
const RADIUS = 100;
const BLACK = [3, 6];  // stops that stay black
const simplex = new SimplexNoise();
const pointer = { x: 0, y: 0 };
const noise = { scale: 1 };
let stops = ['#1be73d', '#c7ec2f', '#e72e48', '#000000', '#5b3231', '#37bdf1', '#000000'];
let swelling = false;
let changing = false;

let renderer = null;
try {
  renderer = new THREE.WebGLRenderer({ antialias: true });
} catch (e) {
  // No WebGL: the page stays black.
}

function buildLines() {
  const rest = new Float32Array(LINES * POINTS * 3);
  const phase = Math.random() * Math.PI * 2;
  const golden = Math.PI * (3 - Math.sqrt(5));
  for (let i = 0; i < LINES; i++) {
    // Fibonacci sphere: even spread of end points.
    const y = 1 - (i + 0.5) / LINES * 2;
    const r = Math.sqrt(1 - y * y);
    const a = i * golden + phase;
    const ex = Math.cos(a) * r * RADIUS, ey = y * RADIUS, ez = Math.sin(a) * r * RADIUS;
    for (let j = 0; j < POINTS; j++) {
      const t = j / (POINTS - 1);
      const o = (i * POINTS + j) * 3;
      rest[o] = ex * t;
      rest[o + 1] = ey * t;
      rest[o + 2] = ez * t;
    }
  }
  const index = [];
  for (let i = 0; i < LINES; i++) {
    for (let j = 0; j < POINTS - 1; j++) index.push(i * POINTS + j, i * POINTS + j + 1);
  }
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute('position', new THREE.BufferAttribute(rest.slice(), 3));
  geometry.setAttribute('color', new THREE.BufferAttribute(new Float32Array(LINES * POINTS * 3), 3));
  geometry.setIndex(index);
  const material = new THREE.LineBasicMaterial({
    vertexColors: true,
    blending: THREE.AdditiveBlending,
    depthTest: false,
    transparent: true,
  });
  return { rest, mesh: new THREE.LineSegments(geometry, material) };
}

function paint(lines, colours) {
  const scale = chroma.scale(colours);
  const along = [];
  for (let j = 0; j < POINTS; j++) along.push(scale(j / (POINTS - 1)).gl());
  const c = lines.mesh.geometry.attributes.color.array;
  for (let i = 0; i < LINES; i++) {
    for (let j = 0; j < POINTS; j++) {
      const o = (i * POINTS + j) * 3;
      c[o] = along[j][0];
      c[o + 1] = along[j][1];
      c[o + 2] = along[j][2];
    }
  }
  lines.mesh.geometry.attributes.color.needsUpdate = true;
}

function changeColours(lines) {
  if (changing) return;
  changing = true;
  const from = stops.slice();
  const to = from.map(function (c, k) { return BLACK.indexOf(k) >= 0 ? '#000000' : chroma.random().hex(); });
  stops = to;
  const progress = { p: 0 };
  TweenMax.to(progress, 1, {
    p: 1,
    ease: Power1.easeInOut,
    onUpdate: function () {
      paint(lines, from.map(function (c, k) { return chroma.mix(c, to[k], progress.p, 'rgb'); }));
    },
    onComplete: function () { changing = false; },
  });
}

function displace(lines, time) {
  const pos = lines.mesh.geometry.attributes.position.array;
  const rest = lines.rest;
  const t = time * 0.0002;
  const w = (pointer.x + pointer.y) * 0.3;
  const amount = 20 * noise.scale;
  for (let o = 0; o < rest.length; o += 3) {
    const x = rest[o] * 0.01, y = rest[o + 1] * 0.01, z = rest[o + 2] * 0.01;
    pos[o] = rest[o] + amount * simplex.noise3D(x + t, y - t, w);
    pos[o + 1] = rest[o + 1] + amount * simplex.noise3D(y + t, z - t, w);
    pos[o + 2] = rest[o + 2] + amount * simplex.noise3D(z + t, x - t, w);
  }
  lines.mesh.geometry.attributes.position.needsUpdate = true;
}

if (renderer) {
  renderer.setPixelRatio(devicePixelRatio);
  renderer.setSize(innerWidth, innerHeight);
  renderer.setClearColor(0x000000);
  document.body.appendChild(renderer.domElement);

  const scene = new THREE.Scene();
  const camera = new THREE.PerspectiveCamera(75, innerWidth / innerHeight, 0.1, 1000);
  camera.position.z = 140;
  // Listens on the whole page; arrow keys pan.
  const controls = new THREE.OrbitControls(camera, document.body);
  controls.listenToKeyEvents(window);

  const lines = buildLines();
  paint(lines, stops);
  scene.add(lines.mesh);

  // Bloom is wired up but switched off.
  const postprocessing = false;
  const composer = new THREE.EffectComposer(renderer);
  composer.addPass(new THREE.RenderPass(scene, camera));
  composer.addPass(new THREE.UnrealBloomPass(new THREE.Vector2(innerWidth, innerHeight), 1.5, 0.4, 0.85));

  document.addEventListener('mousemove', function (e) {
    pointer.x = e.clientX / innerWidth * 2 - 1;
    pointer.y = -(e.clientY / innerHeight * 2 - 1);
  });
  document.addEventListener('click', function () {
    if (swelling) return;
    swelling = true;
    changeColours(lines);
    TweenMax.to(noise, 1, {
      scale: 1.5,
      yoyo: true,
      repeat: 1,
      ease: Power1.easeInOut,
      onComplete: function () { swelling = false; },
    });
  });
  setInterval(function () {
    if (changing) return;
    setTimeout(function () { changeColours(lines); }, Math.random() * 15000);
  }, 5000);

  window.addEventListener('resize', function () {
    camera.aspect = innerWidth / innerHeight;
    camera.updateProjectionMatrix();
    renderer.setSize(innerWidth, innerHeight);
    composer.setSize(innerWidth, innerHeight);
  });

  renderer.setAnimationLoop(function (time) {
    controls.update();
    displace(lines, time);
    if (postprocessing) composer.render();
    else renderer.render(scene, camera);
  });
}
