// A TCP proxy between one instance and PostgreSQL that misbehaves on
// command: it delays every chunk, stalls (holds everything until the fault
// ends, as a network partition that TCP outlives), drops (closes every
// connection quietly and closes new ones at once) or resets (the same with
// RST).
import net from 'node:net';

// One direction of one connection: chunks leave in order, each no earlier
// than its due time, and none while the proxy stalls.
class Pipe {
  constructor(proxy, from, to) {
    this.proxy = proxy;
    this.to = to;
    this.queue = [];
    this.timer = null;
    from.on('data', (chunk) => {
      this.queue.push({ chunk, due: Date.now() + proxy.delayMs });
      this.pump();
    });
  }

  pump() {
    if (this.timer || this.proxy.stalled) return;
    while (this.queue.length > 0) {
      const wait = this.queue[0].due - Date.now();
      if (wait > 0) {
        this.timer = setTimeout(() => {
          this.timer = null;
          this.pump();
        }, wait);
        return;
      }
      if (!this.to.destroyed) this.to.write(this.queue.shift().chunk);
      else this.queue.shift();
    }
  }
}

export class FaultProxy {
  constructor(targetPort) {
    this.targetPort = targetPort;
    this.delayMs = 0;
    this.stalled = false;
    this.refusing = null;  // null, "drop" or "reset"
    this.pipes = new Set();
    this.sockets = new Set();
    this.server = net.createServer((client) => this.accept(client));
  }

  listen() {
    return new Promise((resolve) => {
      this.server.listen(0, '127.0.0.1', () => {
        this.port = this.server.address().port;
        resolve(this.port);
      });
    });
  }

  accept(client) {
    if (this.refusing) {
      this.end(client, this.refusing);
      return;
    }
    const upstream = net.connect(this.targetPort, '127.0.0.1');
    const pipes = [new Pipe(this, client, upstream), new Pipe(this, upstream, client)];
    for (const pipe of pipes) this.pipes.add(pipe);
    for (const socket of [client, upstream]) {
      this.sockets.add(socket);
      socket.on('error', () => {});
      socket.on('close', () => {
        this.sockets.delete(socket);
        for (const pipe of pipes) this.pipes.delete(pipe);
        // Either side gone ends the other once what is queued for it left.
        const other = socket === client ? upstream : client;
        if (!other.destroyed) other.end();
      });
    }
  }

  end(socket, how) {
    socket.on('error', () => {});
    if (how === 'reset') socket.resetAndDestroy();
    else socket.destroy();
  }

  // Sets the fault in force: { delayMs }, { stall: true }, { refuse: "drop" | "reset" } or {}.
  set({ delayMs = 0, stall = false, refuse = null } = {}) {
    this.delayMs = delayMs;
    this.stalled = stall;
    this.refusing = refuse;
    if (refuse) {
      for (const socket of this.sockets) this.end(socket, refuse);
      this.sockets.clear();
    }
    for (const pipe of this.pipes) pipe.pump();
  }

  close() {
    this.set({ refuse: 'drop' });
    return new Promise((resolve) => this.server.close(resolve));
  }
}
