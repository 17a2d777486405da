// A get_live_html result as labelled facts. The record is the room while the
// broadcast runs and the streamer's record once it has ended.
const STATUS = { 2: '直播中', 3: '暂停中', 4: '已下播' }

function parseObject(text) {
  try {
    const v = JSON.parse(text)
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null
  } catch {
    return null
  }
}

// The lookup always closes the captured text with a "}"; where the capture was a
// whole object already, that one is too many.
const parse = (text) => parseObject(text) ?? (text.endsWith('}') ? parseObject(text.slice(0, -1)) : null)

const text = (v) => (typeof v === 'string' && v !== '' ? v : typeof v === 'number' ? String(v) : null)

export function describeRoom(result) {
  const room = parse(result.room_info)
  const ended = !result.unique_id
  const fields = []
  const add = (key, label, value) => value !== null && value !== undefined && fields.push({ key, label, value })
  if (ended) {
    add('status', '状态', '已下播')
    add('streamer', '主播', text(room?.nickname))
  } else {
    const s = room?.status
    add('status', '状态', s === undefined ? '未知' : (STATUS[s] ?? `未知（${s}）`))
    add('title', '标题', text(room?.title))
    add('streamer', '主播', text(room?.owner?.nickname))
    add('viewers', '观看人数', text(room?.user_count_str) ?? text(room?.stats?.user_count_str)
      ?? text(room?.room_view_stats?.display_value) ?? text(room?.user_count))
    add('room', '房间号', text(room?.id_str))
  }
  add('ttwid', '访客 Cookie（ttwid）', result.ttwid ? `已获取（${result.ttwid.length} 个字符）` : '没有')
  if (!ended) add('uniqueId', '页面用户标识', result.unique_id)
  if (!room) add('note', '说明', '房间数据不是可读的 JSON，见下方原始数据')
  return { fields, raw: room ? JSON.stringify(room, null, 2) : result.room_info }
}
