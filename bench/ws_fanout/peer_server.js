// The peer: echo to the sender, then one copy to every other client, as our relay does.
const { WebSocketServer } = require('ws');
const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, path: '/ws' });
wss.on('listening', () => console.log(`listening ${wss.address().port}`));
wss.on('connection', (ws) => {
  ws.send('pong');
  ws.on('message', (data, isBinary) => {
    const text = data.toString();
    if (['ping', 'pong', 'heartbeat'].includes(text.toLowerCase())) return ws.send('pong');
    ws.send(text);
    for (const other of wss.clients) if (other !== ws) other.send(text);
  });
});
