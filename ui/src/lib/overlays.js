// The overlay views, each opened in a window of its own, at its own place on
// the screen (logical pixels; kept inside the screen when it is smaller).
export const OVERLAYS = [
  { name: 'time', title: '时间挂件', width: 600, height: 200, x: 40, y: 40, about: '大号时钟' },
  { name: 'bottom', title: '底部字幕挂件', width: 800, height: 400, x: 40, y: 300, about: '居中的大字和底部轮播字幕，修改后立即更新' },
  { name: 'buy', title: '购买挂件', width: 400, height: 480, x: 880, y: 40, about: '「立即购买」按钮和跳动的箭头' },
  { name: 'barrage', title: '弹幕挂件', width: 400, height: 700, x: 1320, y: 40, about: '滚动显示消息中转收到的文字' },
]

// The event by which an open bottom overlay takes new texts.
export const BOTTOM_EVENT = 'overlay-bottom-text'

export function overlayPath(name, query = {}) {
  const q = new URLSearchParams(query).toString()
  return `/index.html#/${name}${q ? `?${q}` : ''}`
}

export function bottomLines(text) {
  return text.split('\n').map((s) => s.trim()).filter(Boolean)
}
