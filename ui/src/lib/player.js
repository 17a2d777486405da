// Plays a clip of the local service. fetch() reads the coded failures; when
// the page may not read the answer (no CORS header on it), an <audio>
// element still plays a clip, so that is the second try.
import { fetchAudio, audioUrl } from './service.js'

let current = null

function play(src) {
  if (current) current.pause()
  current = new Audio(src)
  return new Promise((resolve, reject) => {
    current.onended = resolve
    current.onerror = () => reject(new Error('音频无法播放'))
    current.play().catch(reject)
  })
}

export async function playClip(params) {
  let blob
  try {
    blob = await fetchAudio(params)
  } catch (e) {
    if (!e.message.startsWith('无法连接本地服务')) throw e
    try {
      await play(audioUrl(params))
      return
    } catch {
      throw e
    }
  }
  const url = URL.createObjectURL(blob)
  try {
    await play(url)
  } finally {
    URL.revokeObjectURL(url)
  }
}
