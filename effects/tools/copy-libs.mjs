// Copies the published library files that the pages reference out of
// node_modules, each library's licence text beside it.
// usage: node copy-libs.mjs <node_modules> <effects-out>
import fs from 'node:fs';
import path from 'node:path';

const [modules, out] = process.argv.slice(2);
if (!modules || !out) {
    console.error('usage: node copy-libs.mjs <node_modules> <effects-out>');
    process.exit(2);
}

const ex = 'examples/js/';
// [package folder, licence name, target folder, [[file in package, file name in page folder]...]]
const table = [
    ['jquery', 'jquery', '.', [['dist/jquery.min.js', 'jquery.min.js']]],
    ['three', 'three', 'AiXinTiaoDong', [
        ['build/three.min.js', 'three.min.js'],
        [ex + 'loaders/OBJLoader.js', 'OBJLoader.js'],
        [ex + 'math/MeshSurfaceSampler.js', 'MeshSurfaceSampler.js'],
        [ex + 'controls/TrackballControls.js', 'TrackballControls.js'],
    ]],
    ['gsap', 'gsap', 'AiXinTiaoDong', [['dist/gsap.min.js', 'gsap.min.js']]],
    ['simplex-noise', 'simplex-noise', 'AiXinTiaoDong', [['simplex-noise.js', 'simplex-noise.js']]],
    ['three68', 'three', 'XuanZhuanXingYun', [['three.min.js', 'three.min.js']]],
    ['stats.js', 'stats', 'XuanZhuanXingYun', [['build/stats.min.js', 'stats.min.js']]],
    ['three', 'three', 'ZaoYinXianTiao/js', [
        ['build/three.min.js', 'three.min.js'],
        [ex + 'controls/OrbitControls.js', 'OrbitControls.js'],
        [ex + 'postprocessing/EffectComposer.js', 'EffectComposer.js'],
        [ex + 'postprocessing/RenderPass.js', 'RenderPass.js'],
        [ex + 'postprocessing/ShaderPass.js', 'ShaderPass.js'],
        [ex + 'shaders/CopyShader.js', 'CopyShader.js'],
        [ex + 'shaders/LuminosityHighPassShader.js', 'LuminosityHighPassShader.js'],
        [ex + 'postprocessing/UnrealBloomPass.js', 'UnrealBloomPass.js'],
    ]],
    ['chroma-js', 'chroma', 'ZaoYinXianTiao/js', [['chroma.min.js', 'chroma.min.js']]],
    ['gsap2', 'TweenMax', 'ZaoYinXianTiao/js', [['src/minified/TweenMax.min.js', 'TweenMax.min.js']]],
    // The package ships no minified build; the readable one serves under the page's name.
    ['simplex-noise', 'simplex-noise', 'ZaoYinXianTiao/js', [['simplex-noise.js', 'simplex-noise.min.js']]],
];

// Some packages carry no licence file; their licence is then written from the
// package's own declaration and, for three.js, the MIT text of the project.
function licenceText(pkgDir, files) {
    const pkg = JSON.parse(fs.readFileSync(path.join(pkgDir, 'package.json'), 'utf8'));
    const head = `${pkg.name} ${pkg.version}\n\n`;
    for (const name of fs.readdirSync(pkgDir)) {
        if (/^licen[cs]e(\.(md|txt))?$/i.test(name)) {
            return head + fs.readFileSync(path.join(pkgDir, name), 'utf8');
        }
    }
    const declared = typeof pkg.license === 'string' ? pkg.license
        : pkg.license ? `${pkg.license.type} (${pkg.license.url})` : '';
    if (!declared) throw new Error(`${pkgDir}: no licence file and no declared licence`);
    let text = head + `Licence declared by the package: ${declared}\n`;
    // The notice at the top of each shipped file, where it has one.
    for (const [from] of files) {
        const notice = fs.readFileSync(path.join(pkgDir, from), 'utf8').match(/^\s*(\/\*[\s\S]*?\*\/)/);
        if (notice) text += `\nNotice of ${path.basename(from)}:\n\n${notice[1]}\n`;
    }
    if (pkg.name === 'three') {
        const mit = fs.readFileSync(path.join(modules, 'three', 'LICENSE'), 'utf8');
        text += '\nThe three.js project\'s MIT licence:\n\n' + mit;
    }
    return text;
}

for (const [pkgName, licName, dir, files] of table) {
    const pkgDir = path.join(modules, pkgName);
    const target = path.join(out, dir);
    fs.mkdirSync(target, { recursive: true });
    for (const [from, to] of files) {
        fs.copyFileSync(path.join(pkgDir, from), path.join(target, to));
    }
    fs.writeFileSync(path.join(target, `${licName}.LICENSE.txt`), licenceText(pkgDir, files));
}
