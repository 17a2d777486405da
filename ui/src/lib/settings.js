// The settings store "settings.json" through the store facility.
import { invoke } from './bridge.js'

let storeId = null

async function store() {
  if (storeId === null) storeId = await invoke('plugin:store|load', { path: 'settings.json' })
  return storeId
}

// The stored value, or undefined when the key is not set.
export async function getSetting(key) {
  const answer = await invoke('plugin:store|get', { rid: await store(), key })
  // The facility answers [value, exists].
  if (Array.isArray(answer) && answer.length === 2 && typeof answer[1] === 'boolean') {
    return answer[1] ? answer[0] : undefined
  }
  return answer ?? undefined
}

export async function setSetting(key, value) {
  const rid = await store()
  await invoke('plugin:store|set', { rid, key, value })
  await invoke('plugin:store|save', { rid })
}

// Gives whether the key was there.
export async function deleteSetting(key) {
  const rid = await store()
  const had = await invoke('plugin:store|delete', { rid, key })
  await invoke('plugin:store|save', { rid })
  return had
}
