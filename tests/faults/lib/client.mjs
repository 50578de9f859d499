// One HTTP request to an instance, classified the way the checker needs:
// answered (with status and body), refused (the request never reached a
// service, so it certainly did nothing) or unknown (sent, but no answer came:
// it may or may not have taken effect).
import http from 'node:http';

export async function call(baseUrl, method, path, body, timeoutMs) {
  if (!baseUrl) return { outcome: 'refused', error: 'no address yet' };
  const payload = body === undefined ? null : Buffer.from(JSON.stringify(body));
  return new Promise((resolve) => {
    let sent = false;
    let settled = false;
    const settle = (result) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      resolve(result);
    };
    const request = http.request(`${baseUrl}${path}`, {
      method,
      agent: false,
      headers: payload ?
        { 'content-type': 'application/json', 'content-length': payload.length } :
        {},
    }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => {
        const text = Buffer.concat(chunks).toString();
        let parsed = null;
        try {
          parsed = text ? JSON.parse(text) : null;
        } catch {
          parsed = null;
        }
        settle({ outcome: 'answered', status: response.statusCode, body: parsed, text });
      });
      response.on('error', (error) => settle({ outcome: 'unknown', error: error.message }));
    });
    request.on('socket', (socket) => socket.on('connect', () => (sent = true)));
    request.on('error', (error) => {
      // Refused before a connection was made: nothing reached the service.
      const refused = !sent && ['ECONNREFUSED', 'EADDRNOTAVAIL'].includes(error.code);
      settle({ outcome: refused ? 'refused' : 'unknown', error: error.code ?? error.message });
    });
    const timer = setTimeout(() => {
      settle({ outcome: 'unknown', error: 'timeout' });
      request.destroy();
    }, timeoutMs);
    request.end(payload ?? undefined);
  });
}
