// A small HTTP/1.1 client over a plain socket: it sends bytes exactly as
// given and reports the reply exactly as it came (status, every header,
// the body bytes, and whether the service closed the connection), which an
// ordinary client hides.

import net from 'node:net';

const replyLimitMs = 20000;

// Parses the first complete reply in `bytes`, skipping interim 1xx replies.
// Gives null while more bytes are needed; `ended` says the peer has closed.
function parseReply(bytes, isHead, ended) {
  let offset = 0;
  const interim = [];
  for (;;) {
    const headEnd = bytes.indexOf('\r\n\r\n', offset);
    if (headEnd < 0) return null;
    const lines = bytes.subarray(offset, headEnd).toString('latin1').split('\r\n');
    const match = /^HTTP\/1\.[01] (\d{3})/.exec(lines[0]);
    if (!match) throw new Error(`not an HTTP status line: ${JSON.stringify(lines[0])}`);
    const status = Number(match[1]);
    const headers = new Map();
    for (const line of lines.slice(1)) {
      const colon = line.indexOf(':');
      const name = line.slice(0, colon).trim().toLowerCase();
      const value = line.slice(colon + 1).trim();
      headers.set(name, headers.has(name) ? `${headers.get(name)}, ${value}` : value);
    }
    offset = headEnd + 4;
    if (status >= 100 && status < 200) {
      interim.push(status);
      continue;
    }
    const rest = bytes.subarray(offset);
    if (isHead || status === 204 || status === 304) {
      return { status, headers, body: Buffer.alloc(0), interim };
    }
    if ((headers.get('transfer-encoding') || '').toLowerCase() === 'chunked') {
      const body = decodeChunked(rest);
      return body && { status, headers, body, interim };
    }
    if (headers.has('content-length')) {
      const length = Number(headers.get('content-length'));
      if (rest.length < length) return null;
      return { status, headers, body: rest.subarray(0, length), interim };
    }
    return ended ? { status, headers, body: rest, interim } : null;
  }
}

function decodeChunked(bytes) {
  const parts = [];
  let offset = 0;
  for (;;) {
    const lineEnd = bytes.indexOf('\r\n', offset);
    if (lineEnd < 0) return null;
    const size = parseInt(bytes.subarray(offset, lineEnd).toString('latin1'), 16);
    const start = lineEnd + 2;
    if (size === 0) return Buffer.concat(parts);
    if (bytes.length < start + size + 2) return null;
    parts.push(bytes.subarray(start, start + size));
    offset = start + size + 2;
  }
}

// Sends `request` (the whole request: head and body) on a new connection and
// resolves with the first reply. With `awaitClose` it also waits for the
// service to close the connection, and fails if it does not within the
// limit; otherwise the connection is dropped once the reply is complete.
export function exchange({ host, port }, request, { isHead = false, awaitClose = false } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host, port });
    const chunks = [];
    let reply = null;
    let settled = false;
    const finish = (error, value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      socket.destroy();
      if (error) reject(error);
      else resolve(value);
    };
    const timer = setTimeout(() => {
      finish(new Error(reply ? 'the service kept the connection open' : 'no complete reply in time'));
    }, replyLimitMs);
    const consider = (ended) => {
      try {
        reply = reply || parseReply(Buffer.concat(chunks), isHead, ended);
      } catch (error) {
        finish(error);
        return;
      }
      if (reply && (!awaitClose || ended)) finish(null, { ...reply, closed: ended });
      else if (ended) finish(new Error('the connection closed before a complete reply'));
    };
    socket.on('data', (data) => {
      chunks.push(data);
      consider(false);
    });
    socket.on('end', () => consider(true));
    // A reset after a complete reply is the service closing the connection.
    socket.on('error', (error) => (reply ? finish(null, { ...reply, closed: true }) : finish(error)));
    socket.write(request);
  });
}
