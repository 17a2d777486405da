// Opens a page of our own content in a window of its own: through the host's
// webview facility inside the program, with window.open in a browser.
import { hasBridge, invoke, errorText } from './bridge.js'

export async function openWindow({ label, path, title, width = 800, height = 600 }) {
  if (hasBridge()) {
    try {
      await invoke('plugin:webview|create_webview_window', {
        options: { label, url: path, title, width, height },
      })
      return
    } catch (e) {
      throw new Error(`无法打开窗口「${title}」：${errorText(e)}`)
    }
  }
  const w = window.open(new URL(path, location.origin).href, label, `width=${width},height=${height}`)
  if (!w) throw new Error(`浏览器阻止了弹出窗口「${title}」，请允许本页打开新窗口`)
}
