// A Cast v2 receiver for tests: castv2's Server does TLS, framing and the protobuf messages; this
// script plays the platform receiver and the default media receiver on top of it.
//
//   node chromecast_receiver.js --cert C --key K [--state none|idle|playing|other]
//        [--override JSON] [--fetch]
//
// Standard output gets one JSON line per event: {"event":"listening","port":N} once ready, then
// "connected", every "message" received (source, destination, namespace, raw payload) and
// "closed" when a sender's connection ends. --override maps "<ns>:<TYPE>" of a received request
// (ns: connection, heartbeat, receiver, media) to what to do instead of the normal reply, or to
// a list of such actions used one per request (the last one repeats):
//   "silent"                        no reply
//   "close"                         drop the connection
//   {"raw": "<hex>", "end": bool}   these bytes on the socket, no framing (then the end)
//   {"text": "...", "ns": "media"}  a message with this payload; "$ID" becomes the request id
//   {"binary": "<hex>"}             a BINARY message in the request's namespace
//   {"before": [actions], "pings": N, "unsolicited": true}  sent ahead of the normal reply
// --fetch requests each loaded URL once and logs {"event":"fetched","status":S,"bytes":N,
// "file":F}; of an HLS playlist it also fetches the first entry and the initialisation section.
// --host H and --port P choose where it listens (127.0.0.1, any free port).
'use strict';

const fs = require('fs');
const http = require('http');
const Server = require('castv2').Server;

const NS = {
  connection: 'urn:x-cast:com.google.cast.tp.connection',
  heartbeat: 'urn:x-cast:com.google.cast.tp.heartbeat',
  receiver: 'urn:x-cast:com.google.cast.receiver',
  media: 'urn:x-cast:com.google.cast.media',
};
const SHORT = Object.fromEntries(Object.entries(NS).map(([k, v]) => [v, k]));
const DEFAULT_APP = 'CC1AD845';

function parseArgs(argv) {
  const args = { state: 'none', override: {}, fetch: false, host: '127.0.0.1' };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--fetch') args.fetch = true;
    else if (a === '--override') args.override = JSON.parse(argv[++i]);
    else args[a.replace(/^--/, '')] = argv[++i];
  }
  return args;
}

const args = parseArgs(process.argv.slice(2));

function log(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

// The device's state, shared by every sender as on a real device.
const device = { apps: [], volume: 1.0, nextSession: 1, nextMedia: 1 };

function newMedia(id, state, time) {
  return { mediaSessionId: id, playerState: state, base: time, since: Date.now(), contentId: null };
}

function mediaTime(media) {
  if (media.playerState !== 'PLAYING') return media.base;
  return media.base + (Date.now() - media.since) / 1000;
}

function launch(appId) {
  const n = device.nextSession++;
  const app = { appId, sessionId: 'session-' + n, transportId: 'transport-' + n, media: null };
  device.apps = [app];
  return app;
}

if (args.state === 'idle' || args.state === 'playing') {
  const app = launch(DEFAULT_APP);
  if (args.state === 'playing') app.media = newMedia(device.nextMedia++, 'PLAYING', 0);
} else if (args.state === 'other') {
  // Another sender's application, with its own media session, listed first.
  device.apps = [
    { appId: 'E8C28D3C', sessionId: 'other-session', transportId: 'other-transport',
      media: newMedia(7, 'PLAYING', 42) },
  ];
}

function receiverStatus(requestId) {
  return {
    requestId,
    type: 'RECEIVER_STATUS',
    status: {
      applications: device.apps.map((a) => ({
        appId: a.appId, displayName: a.appId, sessionId: a.sessionId, transportId: a.transportId,
      })),
      volume: { level: device.volume, muted: false },
    },
  };
}

function mediaEntries(app, onlyId) {
  if (!app || !app.media) return [];
  if (onlyId !== undefined && onlyId !== app.media.mediaSessionId) return [];
  return [{
    mediaSessionId: app.media.mediaSessionId,
    playerState: app.media.playerState,
    currentTime: mediaTime(app.media),
  }];
}

function mediaStatus(requestId, app, onlyId) {
  return { type: 'MEDIA_STATUS', status: mediaEntries(app, onlyId), requestId };
}

const server = new Server({
  key: fs.readFileSync(args.key),
  cert: fs.readFileSync(args.cert),
  minVersion: 'TLSv1.2',
});

const connections = {}; // clientId -> {socket, connected: Set of destination ids}
const overrideUse = {};

server.server.on('secureConnection', (socket) => {
  const clientId = [socket.remoteAddress, socket.remotePort].join(':');
  connections[clientId] = { socket, connected: new Set() };
  log({ event: 'connected' });
  socket.once('close', () => {
    delete connections[clientId];
    log({ event: 'closed' });
  });
});

function nextOverride(key) {
  const o = args.override[key];
  if (o === undefined) return undefined;
  if (!Array.isArray(o)) return o;
  const i = Math.min(overrideUse[key] || 0, o.length - 1);
  overrideUse[key] = (overrideUse[key] || 0) + 1;
  return o[i];
}

function send(clientId, source, destination, ns, payload) {
  if (!connections[clientId]) return;
  server.send(clientId, source, destination, ns,
    typeof payload === 'string' || Buffer.isBuffer(payload) ? payload : JSON.stringify(payload));
}

// Runs one override action; true when the normal reply is replaced.
function act(action, ctx) {
  const conn = connections[ctx.clientId];
  if (!conn) return true;
  if (action === 'silent') return true;
  if (action === 'close') {
    conn.socket.destroy();
    return true;
  }
  if (action.raw !== undefined) {
    const bytes = Buffer.from(action.raw, 'hex');
    if (action.end) conn.socket.end(bytes);
    else conn.socket.write(bytes);
    return true;
  }
  if (action.text !== undefined) {
    const ns = NS[action.ns || ctx.short];
    send(ctx.clientId, ctx.destination, ctx.source, ns, action.text.split('$ID').join(String(ctx.requestId)));
    return true;
  }
  if (action.binary !== undefined) {
    send(ctx.clientId, ctx.destination, ctx.source, NS[ctx.short], Buffer.from(action.binary, 'hex'));
    return true;
  }
  for (const b of action.before || []) act(b, ctx);
  for (let i = 0; i < (action.pings || 0); i++) {
    send(ctx.clientId, 'receiver-0', ctx.source, NS.heartbeat, { type: 'PING' });
  }
  if (action.unsolicited) {
    // What a device broadcasts on its own: request id 0, addressed to every sender.
    send(ctx.clientId, 'receiver-0', '*', NS.receiver, receiverStatus(0));
    const app = device.apps[0];
    if (app) send(ctx.clientId, app.transportId, '*', NS.media, mediaStatus(0, app));
  }
  return false;
}

// A playlist is followed as a player would: its first entry (a media playlist or a segment) and
// its initialisation section, so that a test sees a stream really served.
function fetchUrl(url) {
  const file = new URL(url).pathname.split('/').pop();
  http.get(url, (res) => {
    const chunks = [];
    res.on('data', (d) => { chunks.push(d); });
    res.on('end', () => {
      const body = Buffer.concat(chunks);
      log({ event: 'fetched', status: res.statusCode, bytes: body.length, file });
      if (res.statusCode !== 200 || !file.endsWith('.m3u8')) return;
      const lines = body.toString('utf8').split(/\r?\n/);
      const map = lines.map((l) => /^#EXT-X-MAP:.*URI="([^"]+)"/.exec(l)).find((m) => m);
      if (map) fetchUrl(new URL(map[1], url).href);
      const entry = lines.find((l) => l.trim() !== '' && !l.startsWith('#'));
      if (entry) fetchUrl(new URL(entry.trim(), url).href);
    });
  }).on('error', (e) => log({ event: 'fetched', error: e.message, file }));
}

server.on('message', (clientId, source, destination, ns, data) => {
  const binary = Buffer.isBuffer(data);
  log({ event: 'message', source, destination, namespace: ns, binary,
        payload: binary ? data.toString('hex') : data });
  const conn = connections[clientId];
  if (!conn || binary) return;
  let msg;
  try { msg = JSON.parse(data); } catch (e) { return; }
  const short = SHORT[ns];
  const ctx = { clientId, source, destination, short, requestId: msg.requestId };
  const action = nextOverride(short + ':' + msg.type);
  if (action !== undefined && act(action, ctx)) return;

  const reply = (payload) => send(clientId, destination, source, ns, payload);
  if (short === 'connection') {
    if (msg.type === 'CONNECT') conn.connected.add(destination);
    if (msg.type === 'CLOSE') conn.connected.delete(destination);
    return;
  }
  if (short === 'heartbeat') {
    if (msg.type === 'PING') reply({ type: 'PONG' });
    return;
  }
  if (short === 'receiver') {
    if (destination !== 'receiver-0' || !conn.connected.has('receiver-0')) return;
    if (msg.type === 'LAUNCH') launch(msg.appId);
    else if (msg.type === 'SET_VOLUME') {
      if (msg.volume && typeof msg.volume.level === 'number') device.volume = msg.volume.level;
    } else if (msg.type !== 'GET_STATUS') return;
    reply(receiverStatus(msg.requestId));
    return;
  }
  if (short === 'media') {
    // Media requests go to an application's transport, over a virtual connection made first.
    const app = device.apps.find((a) => a.transportId === destination);
    if (!app || !conn.connected.has(destination)) return;
    const media = app.media;
    const sameSession = media && msg.mediaSessionId === media.mediaSessionId;
    if (msg.type === 'LOAD') {
      if (msg.sessionId !== app.sessionId) {
        reply({ type: 'LOAD_FAILED', requestId: msg.requestId });
        return;
      }
      app.media = newMedia(device.nextMedia++, 'PLAYING', msg.currentTime || 0);
      app.media.contentId = msg.media && msg.media.contentId;
      if (args.fetch && app.media.contentId) fetchUrl(app.media.contentId);
      reply(mediaStatus(msg.requestId, app));
    } else if (msg.type === 'GET_STATUS') {
      reply(mediaStatus(msg.requestId, app, msg.mediaSessionId));
    } else if (['PLAY', 'PAUSE', 'SEEK', 'STOP'].includes(msg.type)) {
      if (!sameSession) {
        reply({ type: 'INVALID_REQUEST', reason: 'INVALID_MEDIA_SESSION_ID', requestId: msg.requestId });
        return;
      }
      if (msg.type === 'PLAY') {
        media.base = mediaTime(media);
        media.since = Date.now();
        media.playerState = 'PLAYING';
      } else if (msg.type === 'PAUSE') {
        media.base = mediaTime(media);
        media.playerState = 'PAUSED';
      } else if (msg.type === 'SEEK') {
        media.base = msg.currentTime;
        media.since = Date.now();
      } else {
        media.playerState = 'IDLE';
        reply(mediaStatus(msg.requestId, app));
        app.media = null;
        return;
      }
      reply(mediaStatus(msg.requestId, app));
    }
  }
});

server.on('error', (e) => {
  process.stderr.write('chromecast receiver: ' + e.message + '\n');
});

// castv2 loads its message schema asynchronously; listen once it can encode.
function listenWhenReady() {
  try {
    require('castv2/lib/proto').CastMessage.serialize({
      protocolVersion: 0, sourceId: 'a', destinationId: 'b', namespace: 'c', payloadType: 0,
    });
  } catch (e) {
    setTimeout(listenWhenReady, 5);
    return;
  }
  server.listen(Number(args.port || 0), args.host, () => {
    log({ event: 'listening', port: server.server.address().port });
  });
}
listenWhenReady();
