// The local service of the program: HTTP and WebSocket on loopback.
export const SERVICE_HTTP = 'http://127.0.0.1:28801'
export const SERVICE_WS = 'ws://127.0.0.1:28801/ws'

export const VOICE_DEFAULTS = Object.freeze({
  role: 0,
  speed: 0,
  volume: 0,
  emotion_category: 'neutral',
  emotion_intensity: 100,
})

const CODED_FAILURES = {
  1001: (m) => `无法打开设置存储 settings.json：${m}`,
  1002: () => '台词文件里没有可用的非空行',
  1003: (m) => `台词文件无法读取（需要 UTF-8 文本）：${m}`,
  1004: () => '台词文件不存在',
  1005: (m) => `腾讯云返回错误：${m ?? '（无说明）'}`,
  1006: () => '语音生成失败：无法连接腾讯云，或它的应答无法读取',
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

// Fetches one clip: resolves to a Blob of WAV audio, or throws an Error whose
// message says what went wrong in words.
export async function fetchAudio(params) {
  let response
  try {
    response = await fetch(audioUrl(params))
  } catch {
    throw new Error('无法连接本地服务 127.0.0.1:28801：程序的本地服务没有运行，或端口被占用')
  }
  const type = response.headers.get('content-type') || ''
  if (response.status === 400) {
    throw new Error(`参数有误：${await response.text()}`)
  }
  if (!response.ok) throw new Error(`本地服务应答状态 ${response.status}`)
  if (type.startsWith('audio/')) return await response.blob()
  let reply
  try {
    reply = await response.json()
  } catch {
    throw new Error('本地服务的应答无法读取')
  }
  throw new Error(failureText(reply))
}
