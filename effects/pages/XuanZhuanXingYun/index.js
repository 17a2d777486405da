'use strict';
document.addEventListener('contextmenu', function (e) { e.preventDefault(); });

function webglAvailable() {
  try {
    const probe = document.createElement('canvas');
    return !!(window.WebGLRenderingContext && (probe.getContext('webgl') || probe.getContext('experimental-webgl')));
  } catch (e) {
    return false;
  }
}

// A soft round sprite: white core, cyan, dark blue, black rim.
function spriteTexture() {
  const canvas = document.createElement('canvas');
  canvas.width = 16;
  canvas.height = 16;
  const ctx = canvas.getContext('2d');
  const gradient = ctx.createRadialGradient(8, 8, 0, 8, 8, 8);
  gradient.addColorStop(0, 'rgba(255,255,255,1)');
  gradient.addColorStop(0.2, 'rgba(0,255,255,1)');
  gradient.addColorStop(0.4, 'rgba(0,0,64,1)');
  gradient.addColorStop(1, 'rgba(0,0,0,1)');
  ctx.fillStyle = gradient;
  ctx.fillRect(0, 0, 16, 16);
  const texture = new THREE.Texture(canvas);
  texture.needsUpdate = true;
  return texture;
}

$(function () {
  if (!webglAvailable()) return;  // no WebGL: nothing is drawn

  // Updated every frame but never shown.
  const stats = new Stats();

  const scene = new THREE.Scene();
  const camera = new THREE.PerspectiveCamera(45, window.innerWidth / window.innerHeight, 0.1, 1000);
  camera.position.set(-30, 40, 50);
  camera.lookAt(new THREE.Vector3(10, 0, 0));

  const renderer = new THREE.WebGLRenderer();
  renderer.setClearColor(0x000000, 1.0);
  renderer.setSize(window.innerWidth, window.innerHeight);
  $('#WebGL-output').append(renderer.domElement);

  const geometry = new THREE.TorusKnotGeometry(40, 28.2, 600, 12, 5, 4, 4);
  const material = new THREE.PointCloudMaterial({
    color: 0xffffff,
    size: 3,
    transparent: true,
    blending: THREE.AdditiveBlending,
    map: spriteTexture(),
    depthWrite: false,
  });
  const knot = new THREE.PointCloud(geometry, material);
  knot.sortParticles = true;
  scene.add(knot);

  $(window).on('resize', function () {
    camera.aspect = window.innerWidth / window.innerHeight;
    camera.updateProjectionMatrix();
    renderer.setSize(window.innerWidth, window.innerHeight);
  });

  function render() {
    stats.update();
    knot.rotation.y += 0.01;
    requestAnimationFrame(render);
    renderer.render(scene, camera);
  }
  render();
});
