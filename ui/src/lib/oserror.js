// File errors of the host's fs facility ("<what> <path>: <reason> (os error <n>)",
// "forbidden path: <path>") in words a user can act on.
const ERRNO = {
  1: '操作不被允许',
  2: '文件或文件夹不存在',
  5: '读写出错（磁盘或设备故障）',
  13: '没有访问权限',
  17: '已经有同名的文件或文件夹',
  20: '路径中有一段不是文件夹',
  21: '这是一个文件夹，不是文件',
  24: '打开的文件太多',
  28: '磁盘空间不足',
  30: '磁盘是只读的',
  36: '名字太长',
  39: '文件夹不是空的',
  122: '超出了磁盘配额',
}

export function fileErrorText(message) {
  const text = String(message ?? '')
  if (text.startsWith('forbidden path')) return '不允许访问这个位置（只能使用「文档」和程序数据文件夹）'
  const m = /\(os error (\d+)\)\s*$/.exec(text)
  if (m && ERRNO[m[1]]) return `${ERRNO[m[1]]}（系统错误 ${m[1]}）`
  if (m) return `系统错误 ${m[1]}：${text}`
  return text
}
