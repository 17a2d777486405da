// A relay text as a barrage line: {name, text}. JSON objects with a name
// and a content field are shown as such; anything else is shown as it is.
export function barrageLine(raw) {
  try {
    const v = JSON.parse(raw)
    if (v && typeof v === 'object' && !Array.isArray(v)) {
      const name = v.nickname ?? v.name ?? v.user ?? ''
      const text = v.content ?? v.text ?? v.msg ?? v.message
      if (typeof text === 'string') return { name: String(name), text }
    }
  } catch {
    // not JSON: plain text
  }
  return { name: '', text: String(raw) }
}
