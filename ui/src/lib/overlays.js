// The overlay views, each opened in a window of its own.
export const OVERLAYS = [
  { name: 'time', title: '时间挂件', width: 600, height: 200, about: '全屏时钟，绿幕抠像用' },
  { name: 'buy', title: '购买挂件', width: 400, height: 480, about: '购买按钮和跳动的箭头' },
  { name: 'bottom', title: '底部字幕挂件', width: 800, height: 400, about: '居中的大字和底部轮播' },
  { name: 'barrage', title: '弹幕挂件', width: 400, height: 700, about: '滚动显示中转服务收到的消息' },
]

export function overlayPath(name, query = {}) {
  const q = new URLSearchParams(query).toString()
  return `/index.html#/${name}${q ? `?${q}` : ''}`
}
