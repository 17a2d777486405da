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
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--autoplay-policy=no-user-gesture-required'],
  })
})

after(async () => {
  await context?.close()
  server?.kill()
  if (profile) rmSync(profile, { recursive: true, force: true })
})

const SERVICE = 'http://127.0.0.1:28801'
const CORS = { 'access-control-allow-origin': '*' }

// The local service's status reply, as the page's start-up probe expects it.
const serviceUp = (p) => p.route(`${SERVICE}/api`, (r) =>
  r.fulfill({ contentType: 'application/json', headers: CORS, body: '{"code":0,"message":"ok","timestamp":1}' }))

// A page that records every failed or refused load of our own content. The local
// service answers /api unless the test plays it otherwise.
async function open(route, setup, { service = true } = {}) {
  const page = await context.newPage()
  const problems = []
  page.on('requestfailed', (r) => r.url().startsWith(base) && problems.push(`${r.url()} failed`))
  page.on('response', (r) => r.url().startsWith(base) && r.status() >= 400 && problems.push(`${r.url()} ${r.status()}`))
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`))
  if (service) await serviceUp(page)
  if (setup) await setup(page)
  await page.goto(`${base}${route}`)
  return { page, problems }
}

const style = (page, selector, props) =>
  page.$eval(selector, (el, props) => {
    const s = getComputedStyle(el)
    return Object.fromEntries(props.map((p) => [p, s.getPropertyValue(p)]))
  }, props)

// A short silent WAV clip.
function wav(ms = 300) {
  const rate = 8000
  const samples = Math.round((rate * ms) / 1000)
  const b = Buffer.alloc(44 + samples * 2)
  b.write('RIFF', 0); b.writeUInt32LE(36 + samples * 2, 4); b.write('WAVEfmt ', 8)
  b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22); b.writeUInt32LE(rate, 24)
  b.writeUInt32LE(rate * 2, 28); b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34)
  b.write('data', 36); b.writeUInt32LE(samples * 2, 40)
  return b
}

const utf8 = (text) => Array.from(Buffer.from(text, 'utf-8'))
// "欢迎来到直播间" and a line ending in GBK.
const GBK = [0xbb, 0xb6, 0xd3, 0xad, 0xc0, 0xb4, 0xb5, 0xbd, 0xd6, 0xb1, 0xb2, 0xa5, 0xbc, 0xe4, 0x0a]

// A stand-in for the host's bridge: an in-page settings store and lines folder
// (files: name -> bytes; null: the folder does not exist yet). `answers` replaces
// any command's answer ({ reject } makes it fail).
function fakeBridge(page, { answers = {}, files = {} } = {}) {
  return page.addInitScript(({ answers, files }) => {
    const store = {}
    let folder = files !== null
    const lines = files || {}
    const name = (p) => p.split('/').pop()
    window.__calls = []
    window.__store = store
    window.__files = lines
    window.__listeners = {}
    window.__TAVORI__ = {
      invoke: async (cmd, args) => {
        window.__calls.push([cmd, args])
        if (cmd in answers) {
          const a = answers[cmd]
          if (a && a.reject) throw a.reject
          return a
        }
        switch (cmd) {
          case 'plugin:store|load': return 7
          case 'plugin:store|get': return [store[args.key] ?? null, args.key in store]
          case 'plugin:store|set': store[args.key] = args.value; return null
          case 'plugin:store|delete': { const had = args.key in store; delete store[args.key]; return had }
          case 'plugin:fs|read_dir':
            if (!folder) throw 'cannot read the folder /home/me/Documents/Tavtools/Data/txt: No such file or directory (os error 2)'
            return Object.keys(lines).map((n) => ({ name: n, isDirectory: false, isFile: true, isSymlink: false }))
          case 'plugin:fs|mkdir': folder = true; return null
          case 'plugin:fs|read_file':
            if (!(name(args.path) in lines)) throw `cannot open ${args.path}: No such file or directory (os error 2)`
            return lines[name(args.path)]
          case 'plugin:fs|write_text_file':
            if (args.options?.createNew && name(args.path) in lines) throw `cannot write ${args.path}: File exists (os error 17)`
            lines[name(args.path)] = Array.from(new TextEncoder().encode(args.data))
            return null
          case 'plugin:path|resolve_directory': return `/home/me/Documents/${args.path ?? ''}`
          case 'plugin:menu|new': return [11, 'menu']
          case 'plugin:tray|get_by_id': return 12
          case 'plugin:window|primary_monitor':
            return { name: null, size: { width: 1920, height: 1080 }, position: { x: 0, y: 0 }, scaleFactor: 1 }
          case 'plugin:store|save': case 'plugin:tray|set_menu': case 'plugin:log|log': case 'plugin:event|emit_to':
          case 'plugin:webview|create_webview_window': case 'plugin:window|show': case 'plugin:window|unminimize':
          case 'plugin:window|set_focus': case 'plugin:process|exit':
            return null
        }
        throw `unknown command ${cmd}`
      },
      listen: async (event, handler) => {
        (window.__listeners[event] ||= []).push(handler)
        return () => {}
      },
    }
  }, { answers, files })
}

const calls = (page, cmd) => page.evaluate((cmd) => window.__calls.filter(([c]) => c === cmd).map(([, a]) => a), cmd)

test('entry page: Chinese, one preload, and only the first tab loads at first', async () => {
  const raw = await (await fetch(`${base}/`)).text()
  assert.match(raw, /<html lang="zh-CN">/)
  assert.match(raw, /<div id="app"><div class="loadingDom">加载中…<\/div><\/div>/)
  assert.equal(raw.match(/rel="modulepreload"/g).length, 1)
  assert.match(raw, /rel="modulepreload" crossorigin href="\/static\/chunk\/__vendor-[^"]+\.js"/)
  const loaded = []
  const { page, problems } = await open('/', (p) => p.on('request', (r) => loaded.push(new URL(r.url()).pathname)))
  await page.waitForSelector('nav [data-tab="speech"]')
  assert.equal(await page.title(), 'Tavori')
  assert.equal(await page.$('.loadingDom'), null, 'the placeholder is replaced')
  assert.match(await page.textContent('main'), /腾讯云密钥/)
  const chunks = () => loaded.filter((p) => p.startsWith('/static/chunk/') && !p.includes('__vendor'))
  assert.deepEqual(chunks(), [])
  // Without the native bridge the page says so, and a native call fails in words.
  assert.match(await page.textContent('.banner'), /未连接到 Tavori 程序/)
  await page.click('[data-tab="about"]')
  await page.waitForSelector('text=无法读取程序信息')
  assert.ok(chunks().some((p) => p.startsWith('/static/chunk/AboutPanel-')), chunks())
  await page.click('[data-tab="speech"]')
  await page.screenshot({ path: `${SHOTS}/index.png` })
  assert.deepEqual(problems, [])
  await page.close()
})

test('the tab bar stays in view, and the browser menu only opens in text fields', async () => {
  const { page } = await open('/', (p) => fakeBridge(p))
  await page.waitForSelector('nav [data-tab="speech"]')
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight))
  const top = await page.$eval('header', (h) => h.getBoundingClientRect().top)
  assert.equal(top, 0)
  const menu = (selector) => page.$eval(selector, (el) =>
    !el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2 })))
  assert.equal(await menu('section h2'), true, 'suppressed outside text fields')
  assert.equal(await menu('textarea'), false, 'kept in a text field')
  await page.close()
})

test('a missing or foreign local service is named in a banner that says what to do', async () => {
  for (const [answer, words] of [
    [(r) => r.abort('connectionrefused'), /127\.0\.0\.1:28801 没有应答.*端口 28801.*占用/s],
    [(r) => r.fulfill({ contentType: 'text/html', headers: CORS, body: '<html>other</html>' }), /不是 Tavori 的本地服务/],
  ]) {
    const { page } = await open('/', (p) => p.route(`${SERVICE}/api`, answer), { service: false })
    const banner = page.locator('.service-down')
    await banner.waitFor()
    assert.match(await banner.textContent(), words)
    assert.match(await banner.textContent(), /退出.*重新启动 Tavori/)
    if (answer.length && words.source.includes('没有应答')) await page.screenshot({ path: `${SHOTS}/service-down.png` })
    // Once the service answers, a new check clears the banner.
    await page.unroute(`${SERVICE}/api`)
    await serviceUp(page)
    await page.click('text=重新检查')
    await banner.waitFor({ state: 'detached' })
    await page.close()
  }
})

test('speech keys: saved under qcloud, never shown back, kept by an empty field, cleared only when confirmed', async () => {
  const { page } = await open('/', (p) => fakeBridge(p))
  const id = page.locator('label:has-text("SecretId") input')
  const key = page.locator('label:has-text("SecretKey") input')
  await id.fill('AKIDexample')
  await key.fill('topsecret')
  await key.press('Enter')
  await page.waitForSelector('text=密钥已保存')
  assert.deepEqual(await page.evaluate(() => window.__store.qcloud), { secretId: 'AKIDexample', secretKey: 'topsecret' })
  assert.equal(await key.inputValue(), '')
  assert.ok(!(await page.content()).includes('topsecret'))
  assert.match(await key.getAttribute('placeholder'), /留空则保留/)
  await id.fill('AKIDother')
  await page.click('text=保存密钥')
  await page.waitForFunction(() => window.__store.qcloud.secretId === 'AKIDother')
  assert.equal(await page.evaluate(() => window.__store.qcloud.secretKey), 'topsecret')
  // 清除 asks first; 取消 keeps the keys.
  await page.click('button:has-text("清除")')
  await page.click('.confirm button:has-text("取消")')
  assert.ok(await page.evaluate(() => 'qcloud' in window.__store))
  await page.click('button:has-text("清除")')
  await page.click('text=确定清除')
  await page.waitForFunction(() => !('qcloud' in window.__store))
  assert.equal(await id.inputValue(), '')
  await page.close()
})

test('speech: one request per click, the coded reply in words, the clip played from that answer', async () => {
  const requests = []
  let reply = { contentType: 'application/json; charset=utf-8', headers: CORS, body: '{"code":1007,"message":"no keys"}' }
  const { page } = await open('/', async (p) => {
    await fakeBridge(p)
    await p.route(`${SERVICE}/generateAudio**`, (r) => {
      requests.push(new URL(r.request().url()).searchParams)
      return r.fulfill(reply)
    })
  })
  const text = page.locator('textarea[placeholder="输入要朗读的文字"]')
  await text.fill('欢迎来到直播间')
  await page.click('text=生成并播放')
  await page.waitForSelector('.speech-status:has-text("还没有填写腾讯云密钥")')
  assert.match(await page.textContent('.speech-status'), /请在本页上方「腾讯云密钥」中填写.*（错误码 1007）/)
  await page.waitForTimeout(300)
  assert.equal(requests.length, 1)
  assert.equal(await text.inputValue(), '欢迎来到直播间')

  reply = { contentType: 'application/json; charset=utf-8', headers: CORS,
    body: '{"code":1005,"message":"The SecretId is not found."}' }
  await page.click('text=生成并播放')
  await page.waitForSelector('.speech-status:has-text("The SecretId is not found.")')
  assert.match(await page.textContent('.speech-status'), /检查 SecretId 和 SecretKey/)
  assert.equal(requests.length, 2)

  reply = { contentType: 'audio/wav; charset=utf-8', headers: CORS, body: wav(600) }
  await page.click('text=生成并播放')
  await page.waitForSelector('.speech-status:has-text("正在播放")')
  await page.waitForSelector('.speech-status:has-text("播放完毕：欢迎来到直播间")')
  assert.equal(requests.length, 3)
  assert.equal(requests[2].get('text'), '欢迎来到直播间')
  assert.deepEqual(['role', 'speed', 'volume', 'emotion_category', 'emotion_intensity'].map((k) => requests[2].get(k)),
    ['0', '0', '0', 'neutral', '100'])

  // 停止 ends a clip that is playing.
  reply = { contentType: 'audio/wav; charset=utf-8', headers: CORS, body: wav(20000) }
  await page.click('text=生成并播放')
  await page.waitForSelector('.speech-status:has-text("正在播放")')
  await page.click('button:has-text("停止")')
  await page.waitForSelector('.speech-status:has-text("已停止")')
  await page.screenshot({ path: `${SHOTS}/speech.png`, fullPage: true })

  // Values outside the documented ranges are refused before anything is sent.
  for (const [label, value, words] of [['语速', '9', '语速必须是 -2 到 6 之间的整数'],
    ['音量', '-11', '音量必须是 -10 到 10 之间的整数'], ['情感强度', '20', '情感强度必须是 50 到 200 之间的整数']]) {
    const field = page.locator(`label:has-text("${label}") input`)
    await field.fill(value)
    await page.click('text=生成并播放')
    await page.waitForSelector(`.speech-status:has-text("${words}")`)
    await field.fill(label === '情感强度' ? '100' : '0')
  }
  assert.equal(requests.length, 4)
  await page.close()
})

test('lines folder: made when missing, an empty state that offers a new file', async () => {
  const { page } = await open('/', (p) => fakeBridge(p, { files: null }))
  await page.waitForSelector('text=这里还没有台词文件')
  assert.deepEqual(await calls(page, 'plugin:fs|mkdir'),
    [{ path: 'Tavtools/Data/txt', options: { baseDir: 'Document', recursive: true } }])
  assert.equal(await page.$('.notice.error'), null)
  assert.match(await page.textContent('main'), /\/home\/me\/Documents\/Tavtools\/Data\/txt/)
  await page.screenshot({ path: `${SHOTS}/lines-empty.png`, fullPage: true })
  await page.click('.empty button:has-text("新建台词文件")')
  await page.fill('input[placeholder^="新文件名"]', '欢迎')
  await page.click('button:has-text("创建")')
  await page.waitForSelector('.lines li a:has-text("欢迎.txt")')
  const [made] = await calls(page, 'plugin:fs|write_text_file')
  assert.deepEqual(made, { path: 'Tavtools/Data/txt/欢迎.txt', data: '', options: { baseDir: 'Document', createNew: true } })
  await page.locator('.editor textarea').fill('主播好')
  await page.click('text=保存「欢迎.txt」')
  await page.waitForFunction(() => new TextDecoder().decode(new Uint8Array(window.__files['欢迎.txt'])) === '主播好')
  // A name that is taken is said in words.
  await page.click('h2 button:has-text("新建台词文件")')
  await page.fill('input[placeholder^="新文件名"]', '欢迎.txt')
  await page.click('button:has-text("创建")')
  await page.waitForSelector('text=已经有名为「欢迎.txt」的台词文件')
  await page.close()
})

test('prepared lines: edited and saved; a failed save keeps the edit and says why in words', async () => {
  const { page } = await open('/', (p) => fakeBridge(p, {
    files: { 'a.txt': utf8('\ufeff欢迎[来到|光临]直播间\r\n'), 'notes.md': [] },
    answers: { 'plugin:fs|write_text_file': { reject: 'cannot write /home/me/Documents/Tavtools/Data/txt/a.txt: No space left on device (os error 28)' } },
  }))
  await page.waitForSelector('.lines li')
  assert.deepEqual(await page.$$eval('.lines li a', (as) => as.map((a) => a.textContent)), ['a.txt'])
  await page.click('.lines li a')
  const editor = page.locator('.editor textarea')
  // Shown with the byte-order mark (the box shows line ends as \n).
  assert.equal(await editor.inputValue(), '\ufeff欢迎[来到|光临]直播间\n')
  await editor.fill('\ufeff新的台词\n第二行\n')
  await page.waitForSelector('.lines li a:has-text("a.txt *")')
  await page.click('text=保存「a.txt」')
  await page.waitForSelector('text=编辑内容仍保留')
  assert.match(await page.textContent('.notice.error'), /磁盘空间不足（系统错误 28）/)
  assert.equal(await editor.inputValue(), '\ufeff新的台词\n第二行\n')
  // The file's own line ends go back into it.
  assert.equal((await calls(page, 'plugin:fs|write_text_file'))[0].data, '\ufeff新的台词\r\n第二行\r\n')
  // Leaving with unsaved edits asks first.
  const asked = new Promise((resolve) => page.once('dialog', async (d) => {
    resolve(d.type())
    await d.dismiss()
  }))
  await page.close({ runBeforeUnload: true })
  assert.equal(await asked, 'beforeunload')
  await page.close()
})

test('a file that is not UTF-8 opens read-only and is written only when converted on request', async () => {
  const { page } = await open('/', (p) => fakeBridge(p, { files: { 'gbk.txt': GBK } }))
  await page.click('.lines li a')
  await page.waitForSelector('text=不是 UTF-8 编码的文本，已以只读方式打开')
  const shown = page.locator('.editor textarea')
  assert.equal(await shown.getAttribute('readonly'), '')
  assert.equal(await shown.inputValue(), '欢迎来到直播间\n')
  assert.equal(await page.$('text=保存「gbk.txt」'), null)
  await page.screenshot({ path: `${SHOTS}/lines-gbk.png`, fullPage: true })
  // Random play refuses it instead of sending garbage.
  await page.click('.lines li button:has-text("随机播放")')
  await page.waitForSelector('.speech-status:has-text("不是 UTF-8 编码")')
  assert.deepEqual(await calls(page, 'plugin:fs|write_text_file'), [])
  await page.click('button:has-text("转换为 UTF-8 保存")')
  await page.click('button:has-text("转换并保存")')
  await page.waitForSelector('.editor textarea:not([readonly])')
  const [written] = await calls(page, 'plugin:fs|write_text_file')
  assert.deepEqual(written, { path: 'Tavtools/Data/txt/gbk.txt', data: '欢迎来到直播间\n', options: { baseDir: 'Document' } })
  await page.close()
})

test('random play: the service picks the line, and the page shows the one it spoke', async () => {
  const requests = []
  const { page } = await open('/', async (p) => {
    await fakeBridge(p, { files: { 'a.txt': utf8('\n  \n欢迎[来到|光临]直播间\n'), 'empty.txt': utf8(' \n\u3000\n') } })
    await p.route(`${SERVICE}/generateAudio**`, (r) => {
      const file = new URL(r.request().url()).searchParams.get('file')
      requests.push(file)
      if (file === 'empty.txt') {
        return r.fulfill({ contentType: 'application/json; charset=utf-8', headers: CORS,
          body: JSON.stringify({ code: 1002, message: 'no line' }) })
      }
      // As the service names a text with a comma: quoted, and percent-encoded UTF-8 beside it.
      const spoken = '欢迎光临, 直播间'
      const disposition = `attachment; filename="x"; filename*=UTF-8''${encodeURIComponent(spoken)}_${'0'.repeat(32)}.wav`
      return r.fulfill({ contentType: 'audio/wav',
        headers: { ...CORS, 'access-control-expose-headers': 'Content-Disposition', 'content-disposition': disposition },
        body: wav(300) })
    })
  })
  await page.waitForSelector('.lines li')
  await page.click('.lines li:has-text("a.txt") button')
  await page.waitForSelector('.speech-status:has-text("播放完毕（来自「a.txt」）")')
  assert.deepEqual(requests, ['a.txt'])
  assert.ok((await page.textContent('.speech-status')).endsWith('欢迎光临, 直播间'))
  await page.click('.lines li:has-text("empty.txt") button')
  await page.waitForSelector('.speech-status:has-text("没有可用的非空行")')
  assert.deepEqual(requests, ['a.txt', 'empty.txt'])
  await page.close()
})

test('live room: labelled facts, an old result cleared, a failure that names the usual cause', async () => {
  const live = { title: '测试直播间', status: 2, id_str: '7380', user_count_str: '1.2万', owner: { nickname: '小明' } }
  const { page } = await open('/', (p) => fakeBridge(p, {
    // As the lookup gives it: closed with one "}" too many.
    answers: { get_live_html: { room_info: `${JSON.stringify(live)}}`, ttwid: '1%7Cabc', unique_id: '12345' } },
  }))
  await page.click('[data-tab="live"]')
  const url = page.locator('input[placeholder="https://live.douyin.com/..."]')
  await url.fill('not a url')
  await page.click('button:has-text("读取")')
  await page.waitForSelector('text=请输入完整的直播间网址')
  await url.fill('https://live.douyin.com/123')
  await page.click('button:has-text("读取")')
  await page.waitForSelector('text=测试直播间')
  const facts = () => page.$$eval('.facts dt', (dts) => dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent]))
  assert.deepEqual(await facts(), [['状态', '直播中'], ['标题', '测试直播间'], ['主播', '小明'], ['观看人数', '1.2万'],
    ['房间号', '7380'], ['访客 Cookie（ttwid）', '已获取（7 个字符）'], ['页面用户标识', '12345']])
  assert.deepEqual((await calls(page, 'get_live_html'))[0], { url: 'https://live.douyin.com/123' })
  await page.screenshot({ path: `${SHOTS}/live.png`, fullPage: true })

  await page.evaluate(() => { window.__TAVORI__.invoke = ((inner) => async (cmd, args) => {
    if (cmd === 'get_live_html') throw 'This failed!'
    return inner(cmd, args)
  })(window.__TAVORI__.invoke) })
  await page.click('button:has-text("读取")')
  await page.waitForSelector('text=Cookie 已过期')
  assert.equal(await page.$('.facts'), null, 'the previous room is gone')
  assert.ok(!(await page.textContent('main')).includes('This failed!'))
  await page.screenshot({ path: `${SHOTS}/live-failed.png`, fullPage: true })
  await page.close()
})

test('an ended broadcast shows the streamer, not under 标题', async () => {
  const { page } = await open('/', (p) => fakeBridge(p, {
    answers: { get_live_html: { room_info: JSON.stringify({ id_str: '9', nickname: '小红' }), ttwid: '', unique_id: '' } },
  }))
  await page.click('[data-tab="live"]')
  await page.fill('input[placeholder="https://live.douyin.com/..."]', 'https://live.douyin.com/9')
  await page.click('button:has-text("读取")')
  await page.waitForSelector('.facts')
  const facts = await page.$$eval('.facts dt', (dts) => dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent]))
  assert.deepEqual(facts, [['状态', '已下播'], ['主播', '小红'], ['访客 Cookie（ttwid）', '没有']])
  await page.close()
})

test('live cookie: an empty save keeps the saved cookie; 清除 asks first', async () => {
  const { page } = await open('/', (p) => fakeBridge(p))
  await page.click('[data-tab="live"]')
  const field = page.locator('label:has-text("Cookie") input')
  await field.fill('sessionid=abc; ttwid=1')
  await page.click('text=保存 Cookie')
  await page.waitForSelector('text=Cookie 已保存')
  assert.match(await field.getAttribute('placeholder'), /已保存（22 个字符）/)
  await page.click('text=保存 Cookie')
  await page.waitForSelector('text=已保存的 Cookie 保持不变')
  assert.equal(await page.evaluate(() => window.__store.liveCookie), 'sessionid=abc; ttwid=1')
  // The whole placeholder fits in its field.
  assert.ok(await field.evaluate((i) => {
    const c = document.createElement('canvas').getContext('2d')
    c.font = getComputedStyle(i).font
    return c.measureText(i.placeholder).width < i.clientWidth
  }), 'the placeholder is cut off')
  await page.screenshot({ path: `${SHOTS}/live-cookie.png` })
  await page.click('button:has-text("清除")')
  await page.click('text=确定清除')
  await page.waitForFunction(() => !('liveCookie' in window.__store))
  await page.close()
})

test('relay panel: each sent text once, heartbeat words hidden, 24-hour times', async () => {
  const sent = []
  let peer
  const { page } = await open('/', (p) =>
    p.routeWebSocket(`ws://127.0.0.1:28801/ws`, (ws) => {
      peer = ws
      ws.send('pong')
      ws.onMessage((m) => {
        sent.push(m)
        ws.send(/^(ping|pong|heartbeat)$/i.test(m) ? 'pong' : m) // the relay echoes every other text
      })
    }))
  await page.click('[data-tab="relay"]')
  await page.getByRole('button', { name: '连接', exact: true }).click()
  await page.waitForSelector('[data-field="link"]:has-text("已连接")')
  const input = page.locator('input[placeholder="要发送的文字"]')
  await input.fill('你好')
  await input.press('Enter')
  await page.waitForFunction(() => document.querySelectorAll('.chat li').length === 1)
  peer.send('别人的消息')
  peer.send('PONG')
  await page.waitForFunction(() => document.querySelectorAll('.chat li').length === 2)
  await page.waitForTimeout(200)
  assert.deepEqual(sent, ['你好'])
  assert.equal(await input.inputValue(), '')
  const shown = await page.$$eval('.chat li', (lis) => lis.map((li) => [li.className, li.querySelector('p').textContent,
    li.querySelector('small').textContent]))
  assert.deepEqual(shown.map(([c, t]) => [c, t]), [['me', '你好'], ['them', '别人的消息']])
  for (const [, , at] of shown) assert.match(at, /^([01]\d|2[0-3]):[0-5]\d:[0-5]\d$/)
  await page.screenshot({ path: `${SHOTS}/relay.png` })
  await page.close()
})

test('barrage overlay: green like the others, comments only on stream, heartbeat and reconnection', async () => {
  const sockets = []
  const { page, problems } = await open('/index.html#/barrage', async (p) => {
    await p.clock.install()
    await p.routeWebSocket('ws://127.0.0.1:28801/ws', (ws) => {
      const seen = []
      sockets.push({ ws, seen })
      ws.onMessage((m) => seen.push(m))
      ws.send('pong')
    })
  })
  await page.waitForSelector('.barrage[data-link="open"]')
  const relay = sockets[0].ws
  relay.send(JSON.stringify({ nickname: '小明', content: '主播好！' }))
  relay.send('plain text line')
  relay.send('heartbeat')
  await page.waitForFunction(() => document.querySelectorAll('.list li').length === 2)
  assert.equal(await page.textContent('.list li .name'), '小明：')
  assert.equal(await page.textContent('.list li:last-child'), 'plain text line')
  assert.equal((await style(page, '.name', ['color'])).color, 'rgb(138, 226, 250)')
  assert.equal((await style(page, '.barrage', ['background-color']))['background-color'], 'rgb(0, 255, 0)')
  assert.equal((await style(page, '.list li', ['background-color']))['background-color'], 'rgb(64, 64, 64)')
  // The button and the state show only while the pointer is over the window.
  for (const sel of ['.fab', '.status']) assert.equal((await style(page, sel, ['opacity'])).opacity, '0', sel)
  await page.screenshot({ path: `${SHOTS}/barrage.png` })
  await page.hover('.list')
  await page.waitForFunction(() => getComputedStyle(document.querySelector('.fab')).opacity === '1')
  const fab = await page.$eval('.fab', (b) => {
    const r = b.getBoundingClientRect()
    return { round: getComputedStyle(b).borderRadius, right: innerWidth - r.right, bottom: innerHeight - r.bottom }
  })
  assert.equal(fab.round, '50%')
  assert.ok(fab.right < 40 && fab.bottom < 40, JSON.stringify(fab))
  // A heartbeat well inside the relay's 36 s.
  await page.clock.runFor(15100)
  await page.waitForFunction(() => true)
  assert.deepEqual(sockets[0].seen, ['ping'])
  // A lost connection is made again, and nothing of it shows on stream.
  await page.mouse.move(-1, -1)
  await page.waitForFunction(() => getComputedStyle(document.querySelector('.status')).opacity === '0')
  await relay.close({ code: 1011 })
  await page.waitForSelector('.barrage[data-link="waiting"]')
  assert.equal((await style(page, '.status', ['opacity'])).opacity, '0')
  await page.clock.runFor(1100)
  await page.waitForSelector('.barrage[data-link="open"]')
  assert.equal(sockets.length, 2)
  assert.equal(await page.$$eval('.list li', (l) => l.length), 2, 'the comments stay')
  assert.deepEqual(problems, [])
  await page.close()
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

test('buy overlay: the 立即购买 button and an arrow bouncing every 0.5 s over a pulsing shadow', async () => {
  const { page, problems } = await open('/index.html#/buy')
  await page.waitForSelector('.button')
  await page.waitForFunction(() => [...document.images].every((i) => i.complete && i.naturalWidth > 0))
  const box = await page.$eval('.button img', (i) => [i.width, i.height])
  assert.deepEqual(box, [150, 60])
  assert.equal(await page.textContent('.button'), '立即购买')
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

test('bottom overlay: large centred text, a carousel on the bottom edge, new texts while open', async () => {
  const { page, problems } = await open('/index.html#/bottom?title=Hello&lines=one|two', (p) => fakeBridge(p))
  await page.waitForSelector('.title')
  assert.equal(await page.textContent('.title'), 'Hello')
  assert.equal(await page.textContent('.carousel .item'), 'one')
  const rect = await page.$eval('.carousel', (c) => [c.getBoundingClientRect().bottom, innerHeight])
  assert.equal(rect[0], rect[1])
  await page.waitForFunction(() => document.querySelector('.carousel .item')?.textContent === 'two',
    null, { timeout: 6000 })
  await page.waitForFunction(() => (window.__listeners['overlay-bottom-text'] || []).length === 1)
  await page.evaluate(() => window.__listeners['overlay-bottom-text'][0]({ payload: { title: '新标题', lines: ['甲', '乙'] } }))
  await page.waitForFunction(() => document.querySelector('.title').textContent === '新标题'
    && document.querySelector('.carousel .item')?.textContent === '甲')
  await page.waitForTimeout(600) // the slide transition
  await page.screenshot({ path: `${SHOTS}/bottom.png` })
  assert.deepEqual(problems, [])
  await page.close()
})

test('about panel: name, version and identifier from the app facility', async () => {
  const { page } = await open('/', (p) => fakeBridge(p, { answers: {
    'plugin:app|name': 'Tavori', 'plugin:app|version': '1.2.3',
    'plugin:app|identifier': { reject: { message: 'not allowed' } },
  } }))
  await page.click('[data-tab="about"]')
  await page.waitForSelector('[data-field="version"]:has-text("1.2.3")')
  assert.equal(await page.textContent('[data-field="name"]'), 'Tavori')
  await page.waitForSelector('text=identifier：not allowed')
  await page.close()
})

test('the tray: a menu with 显示主窗口 and 退出, and a left click shows the main window', async () => {
  const { page } = await open('/', (p) => fakeBridge(p))
  await page.waitForFunction(() => (window.__listeners['menu-event'] || []).length === 1)
  const [menu] = await calls(page, 'plugin:menu|new')
  assert.deepEqual(menu.options.items.filter((i) => i.text).map((i) => i.text), ['显示主窗口', '退出'])
  assert.deepEqual(await calls(page, 'plugin:tray|set_menu'), [{ rid: 12, menu: 11 }])
  const before = (await page.evaluate(() => window.__calls.length))
  await page.evaluate(() => window.__listeners.tray_mouseLeftClick[0]({ payload: { x: 1, y: 2 } }))
  await page.waitForFunction((n) => window.__calls.length >= n + 3, before)
  const shown = (await page.evaluate((n) => window.__calls.slice(n), before)).map(([c, a]) => [c, a.label])
  assert.deepEqual(shown, [['plugin:window|show', 'main'], ['plugin:window|unminimize', 'main'], ['plugin:window|set_focus', 'main']])
  await page.evaluate(() => window.__listeners['menu-event'][0]({ payload: 'tavori-tray-quit' }))
  await page.waitForFunction(() => window.__calls.some(([c]) => c === 'plugin:process|exit'))
  await page.close()
})

test('overlays and effects: own windows at their own places; tiles named in Chinese, each name once', async () => {
  const { page } = await open('/', (p) => fakeBridge(p))
  await page.click('[data-tab="overlays"]')
  await page.screenshot({ path: `${SHOTS}/overlays.png`, fullPage: true })
  for (const name of ['time', 'bottom', 'buy', 'barrage']) await page.click(`[data-overlay="${name}"] button`)
  const opened = (await calls(page, 'plugin:webview|create_webview_window')).map((a) => a.options)
  assert.deepEqual(opened.map((o) => o.label), ['overlay-time', 'overlay-bottom', 'overlay-buy', 'overlay-barrage'])
  assert.equal(opened[1].url, '/index.html#/bottom?title=%E6%AC%A2%E8%BF%8E%E6%9D%A5%E5%88%B0%E7%9B%B4%E6%92%AD%E9%97%B4&lines=%E5%85%B3%E6%B3%A8%E4%B8%BB%E6%92%AD%E4%B8%8D%E8%BF%B7%E8%B7%AF%7C%E7%82%B9%E8%B5%9E%E5%8A%A0%E5%85%B3%E6%B3%A8%7C%E5%96%9C%E6%AC%A2%E5%B0%B1%E7%82%B9%E5%B0%8F%E9%BB%84%E8%BD%A6')
  // No two overlays on top of each other, all on a 1920x1080 screen.
  const boxes = opened.map((o) => [o.x, o.y, o.x + o.width, o.y + o.height])
  for (const [i, a] of boxes.entries()) {
    assert.ok(a[0] >= 0 && a[1] >= 0 && a[2] <= 1920 && a[3] <= 1080, JSON.stringify(a))
    for (const b of boxes.slice(i + 1)) assert.ok(a[2] <= b[0] || b[2] <= a[0] || a[3] <= b[1] || b[3] <= a[1], JSON.stringify([a, b]))
  }
  // An edit reaches an open bottom overlay.
  await page.fill('label:has-text("大字") input', '今晚八点')
  await page.waitForFunction(() => window.__calls.some(([c, a]) => c === 'plugin:event|emit_to' && a.payload.title === '今晚八点'))
  const [sentTo] = (await calls(page, 'plugin:event|emit_to')).filter((a) => a.payload.title === '今晚八点')
  assert.equal(sentTo.target, 'overlay-bottom')

  await page.click('[data-tab="effects"]')
  await page.waitForSelector('.gallery li')
  const tiles = await page.$$eval('.gallery strong', (s) => s.map((e) => e.textContent))
  assert.equal(tiles.length, 16)
  assert.equal(new Set(tiles).size, 16)
  const text = await page.textContent('.gallery')
  for (const pinyin of ['AiXinTiaoDong', 'Matrix', 'XiaYu', 'ZhangYu']) assert.ok(!text.includes(pinyin), pinyin)
  await page.screenshot({ path: `${SHOTS}/effects.png`, fullPage: true })
  await page.click('[data-effect="LiuXingYu"]')
  const fx = (await calls(page, 'plugin:webview|create_webview_window')).pop().options
  assert.deepEqual([fx.label, fx.url, fx.title, fx.center], ['effect-LiuXingYu', '/effects/LiuXingYu/', '流星雨粒子特效', true])
  await page.close()
})

test('in a plain browser, overlays and effects open as windows of their own', async () => {
  const { page } = await open('/')
  await page.click('[data-tab="overlays"]')
  const [time] = await Promise.all([page.waitForEvent('popup'), page.click('[data-overlay="time"] button')])
  assert.equal(new URL(time.url()).hash, '#/time')
  await time.close()
  await page.click('[data-tab="effects"]')
  const [fx] = await Promise.all([page.waitForEvent('popup'), page.click('text=流星雨粒子特效')])
  assert.equal(new URL(fx.url()).pathname, '/effects/LiuXingYu/')
  await fx.close()
  await page.close()
})
