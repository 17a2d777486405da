// The local service of the program: HTTP and WebSocket on loopback.
import { reactive } from 'vue'

export const SERVICE_HTTP = 'http://127.0.0.1:28801'
export const SERVICE_WS = 'ws://127.0.0.1:28801/ws'

export const VOICE_DEFAULTS = Object.freeze({
  role: 0,
  speed: 0,
  volume: 0,
  emotion_category: 'neutral',
  emotion_intensity: 100,
})

// The ranges the cloud accepts; the form refuses anything outside them.
export const VOICE_RANGES = Object.freeze({
  role: { label: '音色', min: 0, max: 2147483647 },
  speed: { label: '语速', min: -2, max: 6 },
  volume: { label: '音量', min: -10, max: 10 },
  emotion_intensity: { label: '情感强度', min: 50, max: 200 },
})

const KEYS_HINT = '请在本页上方「腾讯云密钥」中填写 SecretId 和 SecretKey 并保存'

// What each coded reply means, and what the user can do about it.
const CODED_FAILURES = {
  1001: (m) => `无法打开设置文件 settings.json：${m}。请检查程序数据文件夹是否可写，然后重试`,
  1002: () => '台词文件里没有可用的非空行：请在「台词文件」中至少写一行台词并保存',
  1003: (m) => `台词文件无法读取：${m}。台词文件必须是 UTF-8 编码的文本`,
  1004: () => '台词文件不存在：请刷新「台词文件」列表，或新建一个台词文件',
  1005: (m) => `腾讯云拒绝了请求：${m ?? '（没有说明）'}。请检查 SecretId 和 SecretKey 是否正确、账户是否已开通语音合成，以及音色等参数是否可用`,
  1006: () => '无法连接腾讯云，或没能及时收到它的应答：请检查网络连接后重试',
  1007: () => `还没有填写腾讯云密钥：${KEYS_HINT}`,
  1008: () => `保存的腾讯云密钥不完整或格式不对：${KEYS_HINT}`,
  1009: () => '请求中没有要朗读的文字：请输入文字或选择台词文件',
  1010: (m) => `找不到或无法创建「文档」文件夹：${m}。请检查主目录下的文档文件夹`,
  1011: (m) => `缓存中的语音文件无法读取：${m}。可以删除「文档/Tavtools/Cache/audio」中对应的文件后重试`,
  1012: () => '腾讯云的应答无法读取（不是 JSON）：请稍后重试；一直如此时请检查网络代理',
  1013: () => '腾讯云的应答中没有语音数据：请稍后重试',
  1014: () => '腾讯云返回的语音数据已损坏：请稍后重试',
}

export function failureText(reply) {
  const words = CODED_FAILURES[reply?.code]
  if (words) return `${words(reply.message)}（错误码 ${reply.code}）`
  return `本地服务返回了意外的应答：${JSON.stringify(reply)}`
}

export function audioUrl(params) {
  const q = new URLSearchParams()
  for (const [k, v] of Object.entries(params)) {
    if (v !== undefined && v !== null && v !== '') q.set(k, String(v))
  }
  return `${SERVICE_HTTP}/generateAudio?${q}`
}

// Whether the local service answers, and why not when it does not. The banner of
// the main view shows it.
export const service = reactive({ state: 'unknown', checkedAt: 0 })

let probing = null

export function probeService() {
  if (probing) return probing
  probing = (async () => {
    const timeout = new AbortController()
    const timer = setTimeout(() => timeout.abort(), 4000)
    try {
      const r = await fetch(`${SERVICE_HTTP}/api`, { signal: timeout.signal, cache: 'no-store' })
      let body = null
      try {
        body = await r.json()
      } catch {
        // an answer, but not ours
      }
      service.state = body && body.code === 0 && Number.isInteger(body.timestamp) ? 'ok' : 'foreign'
    } catch {
      service.state = 'down'
    } finally {
      clearTimeout(timer)
      service.checkedAt = Date.now()
      probing = null
    }
    return service.state
  })()
  return probing
}

export class ServiceError extends Error {}

// Fetches one clip with a single request (so the cloud is asked at most once per
// click): resolves to a Blob of WAV audio, or throws a ServiceError whose message
// says in words what went wrong and what to do.
// The text the service spoke, from its download name "<text>_<32 hex digits>.wav";
// null when the answer has none (a text with a line break gets no name).
export function spokenText(disposition) {
  if (!disposition) return null
  let name
  const star = /;\s*filename\*=UTF-8''([^;]*)/i.exec(disposition)
  if (star) {
    try {
      name = decodeURIComponent(star[1])
    } catch {
      return null
    }
  } else {
    const plain = /^attachment; filename=(.*)$/s.exec(disposition)
    if (!plain) return null
    name = plain[1]
    // A header value may reach the page as its bytes, one character each: read them as UTF-8.
    if (![...name].some((c) => c.charCodeAt(0) > 0xff)) {
      try {
        name = new TextDecoder('utf-8', { fatal: true }).decode(Uint8Array.from(name, (c) => c.charCodeAt(0)))
      } catch {
        // already text
      }
    }
  }
  const m = /^(.*)_[0-9a-f]{32}\.wav$/s.exec(name)
  return m ? m[1] : null
}

// One request per call. Resolves with the clip and the text spoken; a failure is a
// ServiceError whose message says what to do.
export async function fetchAudio(params, signal) {
  let response
  try {
    response = await fetch(audioUrl(params), { signal, cache: 'no-store' })
  } catch (e) {
    if (signal?.aborted) throw e
    probeService()
    throw new ServiceError('无法连接本地服务 127.0.0.1:28801：语音合成现在不能用，请看页面顶部的提示')
  }
  const type = response.headers.get('content-type') || ''
  if (response.status === 400) throw new ServiceError(`参数有误：${await response.text()}`)
  if (response.status === 403) throw new ServiceError('本地服务拒绝了这个请求（forbidden）')
  if (!response.ok) throw new ServiceError(`本地服务应答状态 ${response.status}`)
  if (type.startsWith('audio/')) {
    return { blob: await response.blob(), spoken: spokenText(response.headers.get('content-disposition')) }
  }
  let reply
  try {
    reply = await response.json()
  } catch {
    throw new ServiceError('本地服务的应答无法读取')
  }
  throw new ServiceError(failureText(reply))
}
