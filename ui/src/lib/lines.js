// Prepared-lines files: how they are read, and how a random line of one is
// chosen and rendered the way the local service does it (so the page can show
// the line it plays).

export const LINES_DIR = 'Tavtools/Data/txt'
export const DOCS = Object.freeze({ baseDir: 'Document' })

// Bytes to text without loss: UTF-8 only (a byte-order mark stays in the text,
// so a save writes it back). Anything else is not UTF-8: it is shown read-only,
// with a GB18030 (GBK) reading when the bytes are valid as that.
export function decodeLines(bytes) {
  const data = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes)
  try {
    return { utf8: true, text: new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(data) }
  } catch {
    let gbk = null
    try {
      gbk = new TextDecoder('gb18030', { fatal: true }).decode(data)
    } catch {
      // neither: no reading is offered
    }
    return { utf8: false, text: gbk }
  }
}

// Unicode White_Space; U+FEFF is not one of them.
const WS = '\\u0009-\\u000D\\u0020\\u0085\\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000'
const TRIM = new RegExp(`^[${WS}]+|[${WS}]+$`, 'g')
export const trimWhiteSpace = (s) => s.replace(TRIM, '')

export function nonBlankLines(text) {
  const lines = text.split('\n')
  if (lines.length && lines[lines.length - 1] === '') lines.pop()
  return lines.map((l) => (l.endsWith('\r') ? l.slice(0, -1) : l)).filter((l) => trimWhiteSpace(l) !== '')
}

const pad = (n) => String(n).padStart(2, '0')

// [a|b] picks one alternative; {time} and {dateTime} are the local clock.
export function renderTemplate(line, now = () => new Date(), random = Math.random) {
  let out = line.replace(/\[([^\]]*)\]/g, (_, body) => {
    const options = body.split('|')
    return trimWhiteSpace(options[Math.floor(random() * options.length)])
  })
  let d = now()
  out = out.split('{time}').join(`${pad(d.getHours())}:${pad(d.getMinutes())}`)
  d = now()
  out = out.split('{dateTime}').join(
    `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`)
  return trimWhiteSpace(out)
}

// A random line of the file's text, rendered; null when it has none.
export function pickLine(text, random = Math.random) {
  const lines = nonBlankLines(text)
  if (!lines.length) return null
  return renderTemplate(trimWhiteSpace(lines[Math.floor(random() * lines.length)]), undefined, random)
}

// A new file's name as the user typed it: gives { name } or { error }.
export function checkFileName(raw) {
  let name = trimWhiteSpace(raw || '')
  if (!name) return { error: '请输入文件名' }
  if (/[\\/:\u0000-\u001f]/.test(name)) return { error: '文件名不能包含 \\ / : 或控制字符' }
  if (name.startsWith('.')) return { error: '文件名不能以“.”开头' }
  if (!name.endsWith('.txt')) name += '.txt'
  if (name === '.txt') return { error: '请输入文件名' }
  return { name }
}
