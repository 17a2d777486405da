// A connection to the local relay that stays up: the relay drops a client it
// has heard nothing from for 36 s, so a heartbeat goes out every 15 s; a lost
// connection is made again after a growing pause.
import { SERVICE_WS, probeService } from './service.js'

// The relay answers these words (any case) with "pong" and relays them to nobody.
export const isHeartbeat = (text) => /^(ping|pong|heartbeat)$/i.test(text)

export const PING_EVERY_MS = 15000
const RETRY_MS = [1000, 2000, 4000, 8000, 15000]

// onText(text) for every text but heartbeat words; onState({ state, retryIn, code })
// with state connecting | open | waiting (retryIn ms) | closed.
export function openRelay({ onText, onState = () => {}, url = SERVICE_WS }) {
  let socket = null
  let pinger = null
  let retry = null
  let failures = 0
  let stopped = false

  function report(state, extra = {}) {
    onState({ state, ...extra })
  }

  function connect() {
    retry = null
    report('connecting')
    const ws = new WebSocket(url)
    socket = ws
    ws.onopen = () => {
      if (socket !== ws) return
      failures = 0
      report('open')
      pinger = setInterval(() => ws.readyState === WebSocket.OPEN && ws.send('ping'), PING_EVERY_MS)
    }
    ws.onmessage = (ev) => {
      if (socket !== ws) return
      if (typeof ev.data !== 'string' || isHeartbeat(ev.data)) return
      onText(ev.data)
    }
    ws.onclose = (ev) => {
      if (socket !== ws) return
      socket = null
      clearInterval(pinger)
      pinger = null
      if (stopped) return
      if (failures === 0) probeService()
      const wait = RETRY_MS[Math.min(failures, RETRY_MS.length - 1)]
      failures++
      report('waiting', { retryIn: wait, code: ev.code })
      retry = setTimeout(connect, wait)
    }
  }

  connect()
  return {
    // Gives false when the text could not go out now.
    send(text) {
      if (!socket || socket.readyState !== WebSocket.OPEN) return false
      socket.send(text)
      return true
    },
    close() {
      stopped = true
      clearTimeout(retry)
      clearInterval(pinger)
      const ws = socket
      socket = null
      if (ws) ws.close(1000)
      report('closed')
    },
  }
}
