// Prepared-lines files: how they are read and named. The local service picks and
// renders a random line of one itself.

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
