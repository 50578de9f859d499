// What a campaign did and saw: operations, faults, instance lifetimes and
// exits, and health probes. Times are wall-clock milliseconds. It is written
// out as JSON, so a history can be checked again without a rerun.
export class History {
  constructor(fields = {}) {
    this.ops = [];
    this.faults = [];
    this.lifetimes = [];
    this.exits = [];
    this.health = [];
    Object.assign(this, fields);
  }

  record(op) {
    op.seq = this.ops.length;
    this.ops.push(op);
  }

  // Starts a fault record; its end is set when the fault is lifted.
  openFault(kind, target, detail = {}) {
    const fault = { kind, target, start: Date.now(), end: null, ...detail };
    this.faults.push(fault);
    return fault;
  }
}
