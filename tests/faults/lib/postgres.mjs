// A throwaway PostgreSQL cluster: initdb in a fresh folder, a server on a
// free loopback port with its socket in that folder, trust authentication,
// no fsync. As root every server program runs as the "postgres" user (the
// server refuses to run as root).
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { isRoot, run, runOrThrow } from './run.mjs';

function findBin() {
  const root = '/usr/lib/postgresql';
  const versions = fs.existsSync(root) ?
    fs.readdirSync(root).filter((name) => fs.existsSync(path.join(root, name, 'bin', 'initdb')))
        .sort((a, b) => Number(b) - Number(a)) :
    [];
  if (versions.length === 0) {
    throw new Error(`no PostgreSQL server under ${root} (install the postgresql package)`);
  }
  return path.join(root, versions[0], 'bin');
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export class PostgresCluster {
  static async start(dir, cleanup) {
    const bin = findBin();
    fs.mkdirSync(dir, { recursive: true });
    if (isRoot) await runOrThrow('chown', ['postgres:postgres', dir]);
    const cluster = new PostgresCluster(bin, dir, await freePort());
    cleanup.add({ pgctl: path.join(bin, 'pg_ctl'), data: cluster.data, runas: isRoot });
    await cluster.pg('initdb', ['-D', cluster.data, '-A', 'trust', '-U', 'postgres', '-E', 'UTF8',
      '--locale=C', '-N']);
    await cluster.startServer();
    return cluster;
  }

  constructor(bin, dir, port) {
    this.bin = bin;
    this.dir = dir;
    this.data = path.join(dir, 'data');
    this.port = port;
  }

  pg(program, args) {
    return runOrThrow(path.join(this.bin, program), args, { asPostgres: true, cwd: this.dir });
  }

  uri(database = 'postgres', port = this.port) {
    return `postgresql://postgres@127.0.0.1:${port}/${database}`;
  }

  sql(statement, database = 'postgres') {
    return this.pg('psql', ['-X', '-q', '-t', '-A', '-v', 'ON_ERROR_STOP=1',
      '-d', this.uri(database), '-c', statement]);
  }

  startServer() {
    return this.pg('pg_ctl', ['-D', this.data, '-l', path.join(this.dir, 'server.log'), '-w',
      '-t', '60', '-o',
      `-p ${this.port} -k ${this.dir} -c listen_addresses=127.0.0.1 -c fsync=off`, 'start']);
  }

  // mode: "fast" (connections ended, a clean stop) or "immediate" (a crash,
  // recovered from the log at the next start).
  stopServer(mode) {
    return this.pg('pg_ctl', ['-D', this.data, '-m', mode, '-w', '-t', '60', 'stop']);
  }

  // Ends every connection to `database` but this one; resolves to how many.
  async terminateBackends(database) {
    const output = await this.sql('SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity ' +
        `WHERE datname = '${database}' AND pid <> pg_backend_pid()`);
    return Number(output.trim());
  }

  async isRunning() {
    return (await run(path.join(this.bin, 'pg_ctl'), ['-D', this.data, 'status'],
        { asPostgres: true })).code === 0;
  }
}
