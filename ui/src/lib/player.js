// Plays one clip at a time from the bytes the service sent (a blob URL), so a
// clip is never fetched twice. stop() ends the playing clip: its promise
// resolves with false.
let current = null

export function stop() {
  if (!current) return
  const c = current
  current = null
  c.audio.pause()
  c.finish(false)
}

export function play(blob) {
  stop()
  const url = URL.createObjectURL(blob)
  const audio = new Audio(url)
  return new Promise((resolve, reject) => {
    const entry = {
      audio,
      finish: (played) => {
        URL.revokeObjectURL(url)
        if (current === entry) current = null
        resolve(played)
      },
    }
    current = entry
    audio.onended = () => entry.finish(true)
    audio.onerror = () => {
      URL.revokeObjectURL(url)
      if (current === entry) current = null
      reject(new Error('音频无法播放：收到的语音数据不是可以播放的声音'))
    }
    audio.play().catch((e) => {
      if (current !== entry) return // stopped before it began
      URL.revokeObjectURL(url)
      current = null
      reject(new Error(`音频无法播放：${e.message || e}`))
    })
  })
}
