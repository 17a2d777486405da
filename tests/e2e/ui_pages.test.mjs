// The page application in headless Chromium, loaded from the embedded asset
// table through asset_http_server. The native bridge and the local service
// are not part of this test: where a view needs them, the test plays them
// inside the browser (an injected window.__TAVORI__, a routed WebSocket).
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createRequire } from 'node:module'
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'

const require = createRequire(path.join(process.env.TAVORI_UI_DIR, 'package.json'))
const { chromium } = require('playwright-core')

const SHOTS = process.env.SCREENSHOT_DIR
let server
let base
let context
let profile

before(async () => {
  server = spawn(process.env.ASSET_SERVER, [], { stdio: ['ignore', 'pipe', 'pipe'] })
  server.stderr.resume()
  base = await new Promise((resolve, reject) => {
    let out = ''
    server.stdout.on('data', (d) => {
      out += d
      const m = /port (\d+)/.exec(out)
      if (m) resolve(`http://127.0.0.1:${m[1]}`)
    })
    server.on('exit', (code) => reject(new Error(`asset server ended: ${code}`)))
  })
  profile = mkdtempSync(path.join(tmpdir(), 'tavori-chromium-'))
  mkdirSync(SHOTS, { recursive: true })
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1024, height: 696 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  })
})

after(async () => {
  await context?.close()
  server?.kill()
  if (profile) rmSync(profile, { recursive: true, force: true })
})

// A page that records every failed or refused load of our own content.
async function open(route, setup) {
  const page = await context.newPage()
  const problems = []
  page.on('requestfailed', (r) => r.url().startsWith(base) && problems.push(`${r.url()} failed`))
  page.on('response', (r) => r.status() >= 400 && problems.push(`${r.url()} ${r.status()}`))
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`))
  if (setup) await setup(page)
  await page.goto(`${base}${route}`)
  return { page, problems }
}

const style = (page, selector, props) =>
  page.$eval(selector, (el, props) => {
    const s = getComputedStyle(el)
    return Object.fromEntries(props.map((p) => [p, s.getPropertyValue(p)]))
  }, props)

test('entry page loads the application in a plain browser', async () => {
  const raw = await (await fetch(`${base}/`)).text()
  assert.match(raw, /<div id="app"><div class="loadingDom">Loading\.\.\.<\/div><\/div>/)
  const { page, problems } = await open('/')
  await page.waitForSelector('nav [data-tab="speech"]')
  assert.equal(await page.title(), 'Tavori')
  assert.equal(await page.$eval('html', (h) => h.lang), 'en')
  assert.equal(await page.$('.loadingDom'), null, 'the placeholder is replaced')
  // Without the native bridge the page says so, and a native call fails in words.
  assert.match(await page.textContent('.banner'), /未连接到 Tavori 程序/)
  await page.click('[data-tab="about"]')
  await page.waitForSelector('text=无法读取程序信息')
  await page.click('[data-tab="speech"]')
  await page.screenshot({ path: `${SHOTS}/index.png` })
  assert.deepEqual(problems, [])
  await page.close()
})

test('a path that names nothing gets the entry page; answers carry their type and origin', async () => {
  const { page } = await open('/no/such/page')
  await page.waitForSelector('nav [data-tab="speech"]')
  await page.close()
  const entry = await fetch(`${base}/no/such/file.js`)
  assert.equal(entry.headers.get('content-type'), 'text/html')
  assert.equal(entry.headers.get('access-control-allow-origin'), base)
  for (const [p, type] of [['/favicon.ico', 'image/vnd.microsoft.icon'],
    ['/images/avatar/bot.png', 'image/png']]) {
    const r = await fetch(`${base}${p}`)
    assert.equal(r.status, 200)
    assert.equal(r.headers.get('content-type'), type, p)
  }
})

test('time overlay: clock in E1234, 15% of the width, white on green, not selectable', async () => {
  const { page, problems } = await open('/index.html#/time')
  await page.waitForSelector('.time')
  await page.evaluate(() => document.fonts.ready)
  assert.ok(await page.evaluate(() => document.fonts.check('20px E1234')), 'font E1234 loaded')
  assert.match(await page.textContent('.time'), /^\d\d:\d\d:\d\d$/)
  const s = await style(page, '.time', ['background-color', 'color', 'font-size', 'user-select', 'font-family'])
  assert.equal(s['background-color'], 'rgb(0, 255, 0)')
  assert.equal(s.color, 'rgb(255, 255, 255)')
  assert.equal(s['user-select'], 'none')
  assert.match(s['font-family'], /E1234/)
  assert.equal(parseFloat(s['font-size']), 1024 * 0.15)
  await page.screenshot({ path: `${SHOTS}/time.png` })
  assert.deepEqual(problems, [])
  await page.close()
})

test('buy overlay: button image and an arrow bouncing every 0.5 s over a pulsing shadow', async () => {
  const { page, problems } = await open('/index.html#/buy')
  await page.waitForSelector('.button')
  await page.waitForFunction(() => [...document.images].every((i) => i.complete && i.naturalWidth > 0))
  const box = await page.$eval('.button', (i) => [i.width, i.height])
  assert.deepEqual(box, [150, 60])
  const arrow = await style(page, '.arrow', ['animation-duration', 'animation-iteration-count'])
  assert.equal(arrow['animation-duration'], '0.5s')
  assert.equal(arrow['animation-iteration-count'], 'infinite')
  const shadow = await style(page, '.shadow', ['filter', 'animation-duration'])
  assert.match(shadow.filter, /blur/)
  assert.equal(shadow['animation-duration'], '0.5s')
  assert.equal((await style(page, '.buy', ['background-color']))['background-color'], 'rgb(0, 255, 0)')
  await page.screenshot({ path: `${SHOTS}/buy.png` })
  assert.deepEqual(problems, [])
  await page.close()
})

test('bottom overlay: large centred text and a carousel on the bottom edge', async () => {
  const { page, problems } = await open('/index.html#/bottom?title=Hello&lines=one|two')
  await page.waitForSelector('.title')
  assert.equal(await page.textContent('.title'), 'Hello')
  assert.equal(await page.textContent('.carousel .item'), 'one')
  const rect = await page.$eval('.carousel', (c) => [c.getBoundingClientRect().bottom, innerHeight])
  assert.equal(rect[0], rect[1])
  await page.waitForFunction(() => document.querySelector('.carousel .item')?.textContent === 'two',
    null, { timeout: 6000 })
  await page.waitForTimeout(600) // the slide transition
  await page.screenshot({ path: `${SHOTS}/bottom.png` })
  assert.deepEqual(problems, [])
  await page.close()
})

test('barrage overlay: shows what the relay brings, names in #8ae2fa on 75% black', async () => {
  let relay
  const { page, problems } = await open('/index.html#/barrage', (p) =>
    p.routeWebSocket('ws://127.0.0.1:28801/ws', (ws) => {
      relay = ws
      ws.send('pong')
    }))
  await page.waitForFunction(() => !document.querySelector('.status'))
  relay.send(JSON.stringify({ nickname: '小明', content: '主播好！' }))
  relay.send('plain text line')
  relay.send('heartbeat')
  await page.waitForFunction(() => document.querySelectorAll('.list li').length === 2)
  assert.equal(await page.textContent('.list li .name'), '小明：')
  assert.equal(await page.textContent('.list li:last-child'), 'plain text line')
  assert.equal((await style(page, '.name', ['color'])).color, 'rgb(138, 226, 250)')
  assert.equal((await style(page, '.barrage', ['background-color']))['background-color'], 'rgba(0, 0, 0, 0.75)')
  const fab = await page.$eval('.fab', (b) => {
    const r = b.getBoundingClientRect()
    return { round: getComputedStyle(b).borderRadius, right: innerWidth - r.right, bottom: innerHeight - r.bottom }
  })
  assert.equal(fab.round, '50%')
  assert.ok(fab.right < 40 && fab.bottom < 40, JSON.stringify(fab))
  await page.screenshot({ path: `${SHOTS}/barrage.png` })
  assert.deepEqual(problems, [])
  await page.close()
})

test('relay panel: connects, shows what arrives, sends a text', async () => {
  const sent = []
  const { page } = await open('/', (p) =>
    p.routeWebSocket('ws://127.0.0.1:28801/ws', (ws) => {
      ws.send('pong')
      ws.onMessage((m) => {
        sent.push(m)
        ws.send(m)
      })
    }))
  await page.click('[data-tab="relay"]')
  await page.getByRole('button', { name: '连接', exact: true }).click()
  await page.waitForSelector('.notice:has-text("已连接")')
  await page.fill('input[placeholder="要发送的文字"]', '你好')
  await page.press('input[placeholder="要发送的文字"]', 'Enter')
  await page.waitForFunction(() => document.querySelectorAll('.chat li').length === 3)
  assert.deepEqual(sent, ['你好'])
  assert.equal(await page.inputValue('input[placeholder="要发送的文字"]'), '')
  await page.screenshot({ path: `${SHOTS}/relay.png` })
  await page.close()
})

// A stand-in for the host's bridge, over an in-page settings object.
function fakeBridge(page, answers) {
  return page.addInitScript((answers) => {
    const store = {}
    window.__calls = []
    window.__store = store
    window.__TAVORI__ = {
      invoke: async (cmd, args) => {
        window.__calls.push([cmd, args])
        if (cmd === 'plugin:store|load') return 7
        if (cmd === 'plugin:store|get') return [store[args.key] ?? null, args.key in store]
        if (cmd === 'plugin:store|set') return void (store[args.key] = args.value)
        if (cmd === 'plugin:store|save') return null
        if (cmd in answers) {
          const a = answers[cmd]
          if (a && a.reject) throw a.reject
          return a
        }
        throw `unknown command ${cmd}`
      },
      listen: async () => () => {},
    }
  }, answers)
}

test('speech panel: credentials saved under qcloud, the key never shown back; coded failures in words', async () => {
  const { page } = await open('/', async (p) => {
    await fakeBridge(p, { 'plugin:fs|read_dir': [{ name: 'lines.txt', isDirectory: false }] })
    await p.route('http://127.0.0.1:28801/generateAudio**', (r) =>
      r.fulfill({ contentType: 'application/json; charset=utf-8', body: '{"code":1004,"message":"The file does not exist"}' }))
  })
  await page.waitForSelector('text=lines.txt')
  await page.fill('label:has-text("SecretId") input', 'AKIDexample')
  await page.fill('label:has-text("SecretKey") input', 'topsecret')
  await page.click('text=保存密钥')
  await page.waitForSelector('text=密钥已保存')
  assert.deepEqual(await page.evaluate(() => window.__store.qcloud), { secretId: 'AKIDexample', secretKey: 'topsecret' })
  assert.equal(await page.inputValue('label:has-text("SecretKey") input'), '')
  assert.ok(!(await page.content()).includes('topsecret'))
  // Saving with the key field empty keeps the stored key.
  await page.fill('label:has-text("SecretId") input', 'AKIDother')
  await page.click('text=保存密钥')
  await page.waitForSelector('text=密钥已保存')
  assert.equal(await page.evaluate(() => window.__store.qcloud.secretKey), 'topsecret')

  await page.fill('textarea[placeholder="输入要朗读的文字"]', '欢迎来到直播间')
  await page.click('text=生成并播放')
  await page.waitForSelector('text=台词文件不存在（错误码 1004）')
  assert.equal(await page.inputValue('textarea[placeholder="输入要朗读的文字"]'), '欢迎来到直播间')
  await page.screenshot({ path: `${SHOTS}/speech.png`, fullPage: true })
  await page.close()
})

test('live panel: the room shown readably, a failure in words', async () => {
  const room = { title: '测试直播间', status: 2, id_str: '1' }
  const { page } = await open('/', (p) => fakeBridge(p, {
    get_live_html: { room_info: JSON.stringify(room), ttwid: '1%7Cabc', unique_id: '12345' },
    'plugin:fs|read_dir': [],
  }))
  await page.click('[data-tab="live"]')
  await page.fill('input[placeholder="https://live.douyin.com/..."]', 'not a url')
  await page.click('button:has-text("读取")')
  await page.waitForSelector('text=请输入完整的直播间网址')
  await page.fill('input[placeholder="https://live.douyin.com/..."]', 'https://live.douyin.com/123')
  await page.click('button:has-text("读取")')
  await page.waitForSelector('text=测试直播间')
  assert.match(await page.textContent('.facts'), /直播中/)
  assert.match(await page.textContent('.facts'), /已获取/)
  const call = await page.evaluate(() => window.__calls.find(([c]) => c === 'get_live_html'))
  assert.deepEqual(call[1], { url: 'https://live.douyin.com/123' })
  await page.screenshot({ path: `${SHOTS}/live.png`, fullPage: true })
  await page.close()
})

test('about panel: name, version and identifier from the app facility', async () => {
  const { page } = await open('/', (p) => fakeBridge(p, {
    'plugin:app|name': 'Tavori', 'plugin:app|version': '1.2.3',
    'plugin:app|identifier': { reject: { message: 'not allowed' } }, 'plugin:fs|read_dir': [],
  }))
  await page.click('[data-tab="about"]')
  await page.waitForSelector('[data-field="version"]:has-text("1.2.3")')
  assert.equal(await page.textContent('[data-field="name"]'), 'Tavori')
  await page.waitForSelector('text=identifier：not allowed')
  await page.close()
})

test('overlays and effects open in windows of their own', async () => {
  const { page } = await open('/')
  await page.click('[data-tab="overlays"]')
  const [time] = await Promise.all([page.waitForEvent('popup'), page.click('.cards li:first-child button')])
  assert.equal(new URL(time.url()).hash, '#/time')
  await time.close()
  await page.click('[data-tab="effects"]')
  assert.equal(await page.locator('.gallery li').count(), 16)
  await page.screenshot({ path: `${SHOTS}/effects.png` })
  const [fx] = await Promise.all([page.waitForEvent('popup'), page.click('text=流星雨粒子特效')])
  assert.equal(new URL(fx.url()).pathname, '/effects/LiuXingYu/')
  await fx.close()
  await page.close()
})

test('prepared lines: listed, edited, saved; a failed save keeps the edit; a random line played', async () => {
  const { page } = await open('/', async (p) => {
    await fakeBridge(p, {
      'plugin:fs|read_dir': [{ name: 'a.txt', isDirectory: false }, { name: 'sub', isDirectory: true },
        { name: 'notes.md', isDirectory: false }],
      'plugin:fs|read_text_file': '欢迎[来到|光临]直播间\n',
      'plugin:fs|write_text_file': { reject: 'disk full' },
    })
    await p.route('http://127.0.0.1:28801/generateAudio**', (r) =>
      r.fulfill({ contentType: 'application/json; charset=utf-8', body: '{"code":1002,"message":"没有非空行可以随机选择！"}' }))
  })
  await page.waitForSelector('.lines li')
  assert.deepEqual(await page.$$eval('.lines li a', (as) => as.map((a) => a.textContent)), ['a.txt'])
  await page.click('.lines li a')
  const editor = page.locator('.editor textarea')
  assert.equal(await editor.inputValue(), '欢迎[来到|光临]直播间\n')
  await editor.fill('新的台词')
  await page.click('text=保存「a.txt」')
  await page.waitForSelector('text=编辑内容仍保留')
  assert.equal(await editor.inputValue(), '新的台词')
  const write = await page.evaluate(() => window.__calls.find(([c]) => c === 'plugin:fs|write_text_file'))
  assert.deepEqual(write[1], { path: 'Tavtools/Data/txt/a.txt', data: '新的台词', options: { baseDir: 'Document' } })

  const request = page.waitForRequest('http://127.0.0.1:28801/generateAudio**')
  await page.click('.lines li button')
  assert.equal(new URL((await request).url()).searchParams.get('file'), 'a')
  await page.waitForSelector('text=台词文件里没有可用的非空行（错误码 1002）')
  await page.close()
})
