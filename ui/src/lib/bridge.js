// The one way to the native side: window.__TAVORI__, injected by the host
// into its own window. In a plain browser it is missing, and every call
// fails with a message that says so.
export const NO_BRIDGE = '未连接到 Tavori 程序：此功能只能在 Tavori 窗口中使用'

export function hasBridge() {
  return typeof window !== 'undefined' && !!window.__TAVORI__
}

// Words of any rejection value (an Error, a string, or a JSON error value).
export function errorText(e) {
  if (e == null) return '未知错误'
  if (typeof e === 'string') return e
  if (e instanceof Error) return e.message || String(e)
  if (typeof e.message === 'string') return e.message
  try {
    return JSON.stringify(e)
  } catch {
    return String(e)
  }
}

export async function invoke(cmd, args = {}) {
  if (!hasBridge()) throw new Error(NO_BRIDGE)
  try {
    return await window.__TAVORI__.invoke(cmd, args)
  } catch (e) {
    throw new Error(errorText(e))
  }
}

// Resolves to an unlisten function.
export async function listen(event, handler) {
  if (!hasBridge()) throw new Error(NO_BRIDGE)
  return window.__TAVORI__.listen(event, handler)
}
