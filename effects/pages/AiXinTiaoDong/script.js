'use strict';
document.addEventListener('contextmenu', function (e) { e.preventDefault(); });

const SPIKES = 20000;
const beat = { a: 0 };
const simplex = new SimplexNoise();

const scene = new THREE.Scene();
const camera = new THREE.PerspectiveCamera(85, innerWidth / innerHeight, 0.1, 1000);
camera.position.z = 1;

let renderer = null;
try {
  renderer = new THREE.WebGLRenderer({ antialias: true });
} catch (e) {
  // No WebGL: the page stays black.
}

const group = new THREE.Group();
scene.add(group);
let heart = null;
let restPositions = null;
let spikes = null;

function makeSpikes(mesh) {
  const sampler = new THREE.MeshSurfaceSampler(mesh).build();
  const point = new THREE.Vector3();
  const base = new Float32Array(SPIKES * 3);
  const lengths = new Float32Array(SPIKES);
  for (let i = 0; i < SPIKES; i++) {
    sampler.sample(point);
    base[i * 3] = point.x;
    base[i * 3 + 1] = point.y;
    base[i * 3 + 2] = point.z;
    lengths[i] = 0.001 + Math.random() * 0.01;
  }
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute('position', new THREE.BufferAttribute(new Float32Array(SPIKES * 6), 3));
  const lines = new THREE.LineSegments(geometry, new THREE.LineBasicMaterial({ color: 0xff5555 }));
  return { base, lengths, lines };
}

function update(time) {
  const pos = heart.geometry.attributes.position.array;
  for (let i = 0; i < pos.length; i += 3) {
    const x = restPositions[i], y = restPositions[i + 1], z = restPositions[i + 2];
    const n = simplex.noise4D(x * 1.5, y * 1.5, z * 1.5, time * 0.0005) + 1;
    const k = 1 + n * 0.15 * beat.a;
    pos[i] = x * k;
    pos[i + 1] = y * k;
    pos[i + 2] = z * k;
  }
  heart.geometry.attributes.position.needsUpdate = true;

  const out = spikes.lines.geometry.attributes.position.array;
  const base = spikes.base;
  for (let i = 0; i < SPIKES; i++) {
    const x = base[i * 3], y = base[i * 3 + 1], z = base[i * 3 + 2];
    const n = simplex.noise4D(x * 1.5, y * 1.5, z * 1.5, time * 0.0005) + 1;
    const k = 1.01 + n * 0.15 * beat.a;
    const sx = x * k, sy = y * k, sz = z * k;
    // Outward: along the direction from the heart's centre through the point.
    const len = Math.hypot(sx, sy, sz) || 1;
    const step = spikes.lengths[i] / len;
    const o = i * 6;
    out[o] = sx;
    out[o + 1] = sy;
    out[o + 2] = sz;
    out[o + 3] = sx + sx * step;
    out[o + 4] = sy + sy * step;
    out[o + 5] = sz + sz * step;
  }
  spikes.lines.geometry.attributes.position.needsUpdate = true;
}

function start(controls) {
  gsap.timeline({ repeat: -1, repeatDelay: 0.3 })
    .to(beat, { a: 1.2, duration: 0.6, ease: 'power2.in' })
    .to(beat, { a: 0, duration: 0.6, ease: 'power3.out' });
  gsap.to(group.rotation, { y: Math.PI * 2, duration: 12, repeat: -1, ease: 'none' });
  renderer.setAnimationLoop(function (time) {
    controls.update();
    update(time);
    renderer.render(scene, camera);
  });
}

if (renderer) {
  renderer.setPixelRatio(devicePixelRatio);
  renderer.setSize(innerWidth, innerHeight);
  renderer.setClearColor(0x000000);
  document.body.appendChild(renderer.domElement);

  const controls = new THREE.TrackballControls(camera, renderer.domElement);
  controls.noPan = true;
  controls.minDistance = 0.7;
  controls.maxDistance = 3;

  new THREE.OBJLoader().load('heart.obj', function (obj) {
    heart = obj.children[0];
    // Baked into the geometry so that the beat scales about the heart's own middle.
    heart.geometry.rotateX(-Math.PI / 2);
    heart.geometry.scale(0.04, 0.04, 0.04);
    heart.geometry.translate(0, -0.4, 0);
    heart.material = new THREE.MeshBasicMaterial({ color: 0x000000 });
    restPositions = heart.geometry.attributes.position.array.slice();
    group.add(heart);
    spikes = makeSpikes(heart);
    group.add(spikes.lines);
    start(controls);
  });

  window.addEventListener('resize', function () {
    camera.aspect = innerWidth / innerHeight;
    camera.updateProjectionMatrix();
    renderer.setSize(innerWidth, innerHeight);
    controls.handleResize();
  });
}
