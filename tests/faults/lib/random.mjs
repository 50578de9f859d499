// A small seeded generator (mulberry32), so a campaign's schedule and
// workload choices repeat from the seed it prints.
export class Random {
  constructor(seed) {
    this.state = seed >>> 0;
  }

  // A float in [0, 1).
  next() {
    this.state = (this.state + 0x6d2b79f5) >>> 0;
    let t = this.state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  }

  // An integer in [low, high].
  int(low, high) {
    return low + Math.floor(this.next() * (high - low + 1));
  }

  pick(items) {
    return items[Math.floor(this.next() * items.length)];
  }

  chance(probability) {
    return this.next() < probability;
  }

  // Random bytes, for the sealed fields the service stores as they come.
  bytes(count) {
    const out = Buffer.alloc(count);
    for (let i = 0; i < count; ++i) out[i] = Math.floor(this.next() * 256);
    return out;
  }

  shuffle(items) {
    for (let i = items.length - 1; i > 0; --i) {
      const j = Math.floor(this.next() * (i + 1));
      [items[i], items[j]] = [items[j], items[i]];
    }
    return items;
  }
}
