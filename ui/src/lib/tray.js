// The tray icon, from the main window's page: a left click brings the main
// window back, the right button opens a menu with 显示主窗口 and 退出.
import { invoke, listen } from './bridge.js'

const SHOW = 'tavori-tray-show'
const QUIT = 'tavori-tray-quit'

export async function showMainWindow() {
  for (const cmd of ['show', 'unminimize', 'set_focus']) await invoke(`plugin:window|${cmd}`, { label: 'main' })
}

// mayQuit() resolves to false when the user wants to stay (unsaved edits).
export async function setupTray({ mayQuit = async () => true } = {}) {
  const [menu] = await invoke('plugin:menu|new', {
    kind: 'Menu',
    options: { items: [{ id: SHOW, text: '显示主窗口' }, { item: 'Separator' }, { id: QUIT, text: '退出' }] },
  })
  const icon = await invoke('plugin:tray|get_by_id', { id: 'main' })
  if (icon !== null && icon !== undefined) await invoke('plugin:tray|set_menu', { rid: icon, menu })
  // The page hears a press and a release for every click; showing twice changes nothing.
  await listen('tray_mouseLeftClick', () => showMainWindow().catch(() => {}))
  await listen('menu-event', async (e) => {
    if (e.payload === SHOW) await showMainWindow().catch(() => {})
    if (e.payload === QUIT && (await mayQuit())) await invoke('plugin:process|exit', { code: 0 })
  })
}
