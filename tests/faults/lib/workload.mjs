// Concurrent clients spread over the instances: creates (with and without
// view limits and expiries), views (limited notes are also raced from
// several instances at once, past their limit), deletes with the right and
// the wrong token, reports and, now and then, a moderator's takedown. Every
// operation goes into the history with its start and end, its instance and
// its outcome.
import { createHash } from 'node:crypto';
import { call } from './client.mjs';
import { run } from './run.mjs';

const REQUEST_TIMEOUT_MS = 15000;
// A short pause after each operation keeps the clients from taking every
// core of a shared machine; races come from the clients running at once.
const PACE_MS = 6;

// A sealed note's fields: Base64 of the sizes the service checks. Their
// content is random: the service stores them without opening them.
function sealed(random, bytes) {
  return {
    encrypted_content: random.bytes(bytes).toString('base64'),
    salt: random.bytes(16).toString('base64'),
    nonce: random.bytes(24).toString('base64'),
  };
}

// The history keeps a digest of the sealed fields rather than the fields
// themselves, which would make it hundreds of megabytes in a long run.
function sealedDigest({ encrypted_content, salt, nonce }) {
  return createHash('sha256').update(`${encrypted_content}|${salt}|${nonce}`).digest('base64url');
}

function recorded(body) {
  if (!body || body.encrypted_content === undefined) return body;
  const { encrypted_content, salt, nonce, ...rest } = body;
  return { ...rest, sealed: sealedDigest(body) };
}

export class Workload {
  constructor({ instances, history, random, clients, serverBinary, adminDb }) {
    Object.assign(this, { instances, history, random, clients, serverBinary, adminDb });
    this.notes = [];
    this.stopping = false;
  }

  // Runs one operation and records it; resolves to the record.
  async operation(kind, instance, fields, method, path, body) {
    const op = { kind, instance: instance.name, ...fields, start: Date.now() };
    const result = await call(instance.url, method, path, body, REQUEST_TIMEOUT_MS);
    op.end = Date.now();
    op.outcome = result.outcome;
    if (result.outcome === 'answered') {
      op.status = result.status;
      op.body = recorded(result.body) ?? result.text.slice(0, 200);
    } else {
      op.error = result.error;
    }
    this.history.record(op);
    return op;
  }

  pickInstance() {
    return this.random.pick(this.instances);
  }

  // Recent notes are picked more often, so most views find a live note.
  pickNote() {
    if (this.notes.length === 0) return null;
    const back = Math.floor(this.notes.length * this.random.next() ** 3);
    return this.notes[this.notes.length - 1 - back];
  }

  async create() {
    const request = {
      ...sealed(this.random, this.random.int(16, 4096)),
      content_type: this.random.pick(['markdown', 'plaintext']),
      expires_in_days: this.random.pick([null, null, 1, 7]),
      max_views: this.random.pick([null, null, 1, 1, 3, 5]),
    };
    const op = await this.operation('create', this.pickInstance(),
        { request: recorded(request), phase: 'workload' }, 'POST', '/api/v1/notes', request);
    if (op.status === 201) {
      this.notes.push({ id: op.body.id, token: op.body.deletion_token, request });
    }
  }

  view(note, instance, phase = 'workload') {
    return this.operation('view', instance, { note: note.id, phase }, 'GET',
        `/api/v1/notes/${note.id}`);
  }

  // Views a limited note from several instances at once, more often than its limit.
  race(note) {
    const count = note.request.max_views + this.random.int(1, 2);
    return Promise.all(Array.from({ length: count },
        (_, i) => this.view(note, this.instances[i % this.instances.length])));
  }

  delete(note) {
    const right = this.random.chance(0.7);
    const token = right ? note.token : this.random.bytes(32).toString('base64url');
    return this.operation('delete', this.pickInstance(), { note: note.id, right_token: right },
        'DELETE', `/api/v1/notes/${note.id}`, { deletion_token: token });
  }

  report(note) {
    return this.operation('report', this.pickInstance(), { note: note.id }, 'POST',
        '/api/v1/reports', {
          note_ids: [note.id], reason: 'campaign', description: null, reporter_email: null,
        });
  }

  // A moderator's takedown through the admin command, straight on the database.
  async takedown(note) {
    const op = { kind: 'takedown', instance: 'admin', note: note.id, start: Date.now() };
    const result = await run(this.serverBinary,
        ['admin', '--db', this.adminDb, 'takedown', '--reason', 'campaign', note.id],
        { timeoutMs: REQUEST_TIMEOUT_MS });
    op.end = Date.now();
    // A failed command may still have committed: its outcome stays unknown.
    op.outcome = result.code === 0 ? 'answered' : 'unknown';
    if (result.code === 0) op.status = 200;
    this.history.record(op);
  }

  async client() {
    while (!this.stopping) {
      const roll = this.random.next();
      const note = this.pickNote();
      if (!note || roll < 0.3) {
        await this.create();
      } else if (roll < 0.72) {
        await this.view(note, this.pickInstance());
      } else if (roll < 0.8 && note.request.max_views) {
        await this.race(note);
      } else if (roll < 0.9) {
        await this.delete(note);
      } else if (roll < 0.995) {
        await this.report(note);
      } else {
        await this.takedown(note);
      }
      await new Promise((resolve) => setTimeout(resolve, this.random.int(0, PACE_MS)));
    }
  }

  start() {
    this.running = Promise.all(Array.from({ length: this.clients }, () => this.client()));
  }

  async stop() {
    this.stopping = true;
    await this.running;
  }

  // Reads every note created back once, after the faults: the checker decides
  // whether each answer is one the history allows. An answer that is no
  // answer (a timeout, a 503) is retried on the next instance.
  async readBack() {
    let next = 0;
    const reader = async () => {
      while (next < this.notes.length) {
        const note = this.notes[next++];
        for (let attempt = 0; attempt < 5; ++attempt) {
          const op = await this.view(note, this.instances[attempt % this.instances.length],
              'readback');
          if (op.outcome === 'answered' && op.status < 500) break;
        }
      }
    };
    await Promise.all(Array.from({ length: this.clients }, reader));
  }
}
