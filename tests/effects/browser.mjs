// Headless Chromium for the effect pages: Debian's browser through
// playwright-core, WebGL by SwiftShader, a fresh profile, no outside traffic.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

export const sourceRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
// playwright-core from where effects/build.sh installed the packages (EFFECTS_TOOLS, the build's
// folder for them), else from beside the effects' package.json.
const tools = process.env.EFFECTS_TOOLS || path.join(sourceRoot, 'effects');
const require = createRequire(path.join(tools, 'package.json'));
const { chromium } = require('playwright-core');

export const pages = [
    ['AiXinTiaoDong', '3D爱心跳动'],
    ['BeiDouXing', '北斗星'],
    ['CaiSeXianTiao', '彩色线条'],
    ['FangShe', '能量光圈射线'],
    ['GuangSuChuanSuo', '光速穿梭'],
    ['LiuXingYu', '流星雨粒子特效'],
    ['Matrix', '黑客帝国数字矩阵'],
    ['MatrixColor', '彩色字母矩阵'],
    ['Matrix_2', '黑客帝国数字矩阵'],
    ['XiaYu', '炫酷下雨粒子动画特效'],
    ['XuanWo', '炫酷粒子旋涡'],
    ['XuanZhuanFangKuai', '方块旋转'],
    ['XuanZhuanQiCaiPaoPao', '旋转七彩泡泡'],
    ['XuanZhuanXingYun', '旋转星云'],
    ['ZaoYinXianTiao', '噪音线条特效'],
    ['ZhangYu', '乌贼交互式动画特效'],
];

export async function launch(extraArgs = []) {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tavori-chromium-'));
    const context = await chromium.launchPersistentContext(profile, {
        executablePath: '/usr/bin/chromium',
        headless: true,
        viewport: { width: 1024, height: 696 },
        args: [
            '--headless', '--no-sandbox', '--no-first-run', '--disable-quic',
            '--disable-background-networking', '--disable-component-update', '--disable-sync',
            '--use-angle=swiftshader', '--enable-unsafe-swiftshader',
            ...extraArgs,
        ],
    });
    return {
        context,
        close: async () => {
            await context.close();
            fs.rmSync(profile, { recursive: true, force: true });
        },
    };
}

// Fraction of pixels of a PNG screenshot that are not black, read in the page
// itself so that no image decoder is needed here.
export async function litFraction(page) {
    const png = (await page.screenshot()).toString('base64');
    return page.evaluate(async (data) => {
        const img = new Image();
        img.src = 'data:image/png;base64,' + data;
        await img.decode();
        const c = document.createElement('canvas');
        c.width = img.width;
        c.height = img.height;
        const ctx = c.getContext('2d');
        ctx.drawImage(img, 0, 0);
        const px = ctx.getImageData(0, 0, c.width, c.height).data;
        let lit = 0;
        for (let i = 0; i < px.length; i += 4) if (px[i] + px[i + 1] + px[i + 2] > 24) lit++;
        return lit / (px.length / 4);
    }, png);
}
