// Opens a page of our own content in a window of its own: through the host's
// webview facility inside the program (a window that is open already comes to
// the front), with window.open in a browser.
import { hasBridge, invoke, errorText } from './bridge.js'

// The screen's work area in logical pixels, or null when it cannot be read.
async function screenSize() {
  try {
    const m = await invoke('plugin:window|primary_monitor')
    if (!m) return null
    const s = m.scaleFactor || 1
    return { width: m.size.width / s, height: m.size.height / s }
  } catch {
    return null
  }
}

// Keeps a window of the given size inside the screen.
export async function placeInside(x, y, width, height) {
  const screen = await screenSize()
  if (!screen) return { x, y }
  return {
    x: Math.max(0, Math.min(x, Math.floor(screen.width - width - 8))),
    y: Math.max(0, Math.min(y, Math.floor(screen.height - height - 8))),
  }
}

export async function openWindow({ label, path, title, width = 800, height = 600, x, y, center }) {
  if (hasBridge()) {
    const options = { label, url: path, title, width, height }
    if (center) options.center = true
    if (x !== undefined && y !== undefined) Object.assign(options, await placeInside(x, y, width, height))
    try {
      await invoke('plugin:webview|create_webview_window', { options })
      return
    } catch (e) {
      throw new Error(`无法打开窗口「${title}」：${errorText(e)}`)
    }
  }
  const w = window.open(new URL(path, location.origin).href, label, `width=${width},height=${height}`)
  if (!w) throw new Error(`浏览器阻止了弹出窗口「${title}」，请允许本页打开新窗口`)
  w.focus()
}
