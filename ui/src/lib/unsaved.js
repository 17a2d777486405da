// Edits that are not on disk yet, by what holds them; leaving the page asks first.
import { computed, reactive } from 'vue'

const pending = reactive(new Set())

export const hasUnsaved = computed(() => pending.size > 0)

export function markUnsaved(key, dirty) {
  if (dirty) pending.add(key)
  else pending.delete(key)
}

window.addEventListener('beforeunload', (e) => {
  if (!pending.size) return
  e.preventDefault()
  e.returnValue = '有尚未保存的修改'
})
