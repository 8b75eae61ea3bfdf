// A child process spoken to with one JSON-RPC message per line over its
// standard input and output, one request in flight at a time. Latencies are
// taken from the moment the request is handed to the pipe to the moment the
// reply line has arrived, before it is parsed.
import { spawn } from 'node:child_process';
import fs from 'node:fs';

const kReplyTimeoutMs = 120_000;

export class LineServer {
  constructor(label, command, args, env) {
    this.label = label;
    this.nextID = 0;
    this.buffer = '';
    this.lines = [];
    this.waiter = null;
    this.stderr = '';
    this.failure = null;
    this.startedAt = process.hrtime.bigint();
    this.child = spawn(command, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        this.exitStatus = { code, signal };
        this.wake();
        resolve(this.exitStatus);
      });
    });
    this.child.on('error', (err) => {
      this.failure = err;
      this.wake();
    });
    // A server that dies mid-request makes writes fail; the reply wait reports it.
    this.child.stdin.on('error', (err) => {
      this.failure = this.failure || err;
      this.wake();
    });
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => this.take(chunk));
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => {
      if (this.stderr.length < 8192) this.stderr += chunk;
    });
  }

  get pid() {
    return this.child.pid;
  }

  take(chunk) {
    const at = process.hrtime.bigint();
    this.buffer += chunk;
    let end;
    while ((end = this.buffer.indexOf('\n')) >= 0) {
      const line = this.buffer.slice(0, end);
      this.buffer = this.buffer.slice(end + 1);
      if (line.trim() !== '') this.lines.push({ line, at });
    }
    this.wake();
  }

  wake() {
    const waiter = this.waiter;
    this.waiter = null;
    if (waiter) waiter();
  }

  describeDeath() {
    const how = this.failure
      ? this.failure.message
      : this.exitStatus
        ? `exited (${this.exitStatus.signal || this.exitStatus.code})`
        : 'no reply';
    const err = this.stderr.trim();
    return `${this.label}: ${how}${err ? `; stderr: ${err.slice(0, 500)}` : ''}`;
  }

  async nextLine() {
    const deadline = Date.now() + kReplyTimeoutMs;
    while (this.lines.length === 0) {
      if (this.failure || this.exitStatus) throw new Error(this.describeDeath());
      if (Date.now() > deadline)
        throw new Error(`${this.label}: no reply in ${kReplyTimeoutMs} ms`);
      await new Promise((resolve) => {
        this.waiter = resolve;
        setTimeout(resolve, 1000).unref();
      });
    }
    return this.lines.shift();
  }

  // Sends one request and waits for the reply with its id; lines without that
  // id (notifications a server may send) are passed over.
  async request(method, params) {
    const id = ++this.nextID;
    const message = { jsonrpc: '2.0', id, method };
    if (params !== undefined) message.params = params;
    const text = JSON.stringify(message) + '\n';
    const sentAt = process.hrtime.bigint();
    this.child.stdin.write(text);
    for (;;) {
      const { line, at } = await this.nextLine();
      let reply;
      try {
        reply = JSON.parse(line);
      } catch {
        throw new Error(`${this.label}: reply is not JSON: ${line.slice(0, 200)}`);
      }
      if (reply.id !== id) continue;
      return {
        ms: Number(at - sentAt) / 1e6,
        sinceStartMs: Number(at - this.startedAt) / 1e6,
        reply,
      };
    }
  }

  notify(method, params) {
    const message = { jsonrpc: '2.0', method };
    if (params !== undefined) message.params = params;
    this.child.stdin.write(JSON.stringify(message) + '\n');
  }

  // Peak resident memory so far in KiB (VmHWM), or null when unreadable.
  peakResidentKiB() {
    try {
      const status = fs.readFileSync(`/proc/${this.pid}/status`, 'utf8');
      const match = /^VmHWM:\s+(\d+)\s+kB/m.exec(status);
      return match ? Number(match[1]) : null;
    } catch {
      return null;
    }
  }

  // Closes standard input and waits for the process to end; kills it when it
  // does not end by itself within a few seconds.
  async close() {
    if (!this.exitStatus) this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 10_000);
    const status = await this.exited;
    clearTimeout(timer);
    return status;
  }
}
