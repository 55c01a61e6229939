// node's ssh2 against the bastion, as node programs use it: one
// connection, authenticated with the key and then the code prompt, then
// each step named, in turn:
//   use     a terminal session (type, read, resize, exit status), commands
//           refused, SFTP (list, put, get checked by hash, rename, remove)
//   quick   --runs sessions one after another, each asking for the SFTP
//           subsystem and closed the moment it is granted, without waiting
//           for the server's close; then one SFTP session that works
//   ended   --runs SFTP sessions one after another, each ended with
//           sftp.end() the moment it is ready (which closes its channel
//           the same way); then one that works
// Prints "ok <what>" for each step done; any other outcome ends with
// "FAIL <message>" and status 1. ssh2 comes from the build tree
// (NODE_PATH), installed there from the lockfile beside this file.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { Client } = require('ssh2');

function fail(msg) {
  process.stdout.write('FAIL ' + msg + '\n', () => process.exit(1));
}

function args() {
  const a = { host: '127.0.0.1', dir: '.', runs: 1, hostkey: '' };
  const argv = process.argv.slice(2);
  a.steps = [];
  while (argv.length && !argv[0].startsWith('--')) a.steps.push(argv.shift());
  while (argv.length) {
    const k = argv.shift().replace(/^--/, '');
    a[k] = argv.shift();
  }
  a.port = Number(a.port);
  a.runs = Number(a.runs);
  return a;
}

function connect(a) {
  return new Promise((resolve, reject) => {
    const c = new Client();
    let prompts = 0;
    c.on('ready', () => {
      if (prompts !== 1) return reject(new Error('the code was asked for ' + prompts + ' times'));
      resolve(c);
    });
    c.on('error', reject);
    const key = fs.readFileSync(a.key);
    c.connect({
      host: a.host,
      port: a.port,
      username: a.login,
      readyTimeout: 30000,
      hostVerifier: (raw) => {
        if (!a.hostkey) return true;
        const fp = 'SHA256:' + crypto.createHash('sha256').update(raw).digest('base64').replace(/=+$/, '');
        return fp === a.hostkey;
      },
      authHandler: [
        { type: 'publickey', username: a.login, key },
        {
          type: 'keyboard-interactive',
          username: a.login,
          prompt: (name, instructions, lang, questions, finish) => {
            for (const q of questions)
              if (q.prompt !== 'Verification code: ' || q.echo) return finish([]);
            prompts += questions.length;
            finish(questions.map(() => a.code));
          },
        },
      ],
    });
  });
}

const call = (f) => new Promise((resolve, reject) => f((err, v) => (err ? reject(err) : resolve(v))));

// What a stream gives, until `want` shows or `ms` pass.
function reader(stream) {
  const r = { got: '', waiters: [], ended: false };
  const check = () => {
    r.waiters = r.waiters.filter((w) => {
      if (r.got.includes(w.want)) {
        clearTimeout(w.timer);
        w.resolve(true);
        return false;
      }
      if (r.ended) {
        clearTimeout(w.timer);
        w.resolve(false);
        return false;
      }
      return true;
    });
  };
  stream.on('data', (d) => {
    r.got += d.toString('utf8');
    check();
  });
  stream.on('close', () => {
    r.ended = true;
    check();
  });
  r.expect = (want, ms) =>
    new Promise((resolve) => {
      const w = { want, resolve };
      w.timer = setTimeout(() => {
        r.waiters = r.waiters.filter((x) => x !== w);
        resolve(false);
      }, ms);
      r.waiters.push(w);
      check();
    });
  r.tail = () => JSON.stringify(r.got.slice(-400));
  return r;
}

async function shell(c) {
  const s = await call((cb) => c.shell({ term: 'xterm', cols: 80, rows: 24 }, cb));
  const exit = new Promise((resolve) => s.on('exit', (code) => resolve(code)));
  const r = reader(s);
  if (!(await r.expect('Session recorded.', 30000))) fail('no shell: ' + r.tail());
  s.write('echo S$(stty size)E\n');
  if (!(await r.expect('S24 80E', 30000))) fail('size: ' + r.tail());
  s.setWindow(30, 100, 0, 0);
  // The new size travels beside the keystrokes: asked again until it shows.
  let shown = false;
  for (let i = 0; i < 50 && !shown; i++) {
    s.write('echo S$(stty size)E\n');
    shown = await r.expect('S30 100E', 500);
  }
  if (!shown) fail('the new size never showed: ' + r.tail());
  s.write('exit 7\n');
  const code = await exit;
  if (code !== 7) fail('exit status ' + code);
  console.log('ok shell');
}

// Commands are refused, each on a channel of its own, and the connection
// serves on.
async function refused(c) {
  for (let i = 0; i < 3; i++) {
    try {
      const s = await call((cb) => c.exec('md5sum /dev/null', cb));
      s.close();
      fail('a command was run');
    } catch (e) {
      if (!/Unable to exec/.test(String(e))) fail('exec: ' + e);
    }
  }
  console.log('ok refused');
}

const sum = (b) => crypto.createHash('sha256').update(b).digest('hex');

async function files(c, a) {
  const sftp = await call((cb) => c.sftp(cb));
  await call((cb) => sftp.readdir('.', cb));
  const data = crypto.randomBytes(3 << 20);
  const up = path.join(a.dir, 'node-up.bin');
  const down = path.join(a.dir, 'node-down.bin');
  fs.writeFileSync(up, data);
  await call((cb) => sftp.fastPut(up, 'node-up.bin', cb));
  await call((cb) => sftp.fastGet('node-up.bin', down, cb));
  if (sum(fs.readFileSync(down)) !== sum(data)) fail('the file came back changed');
  await call((cb) => sftp.rename('node-up.bin', 'node-moved.bin', cb));
  await call((cb) => sftp.unlink('node-moved.bin', cb));
  const names = (await call((cb) => sftp.readdir('.', cb))).map((e) => e.filename);
  if (names.includes('node-up.bin') || names.includes('node-moved.bin')) fail('rename or remove left ' + names);
  sftp.end();
  console.log('ok sftp');
}

// `open` gives a channel, `end` closes it; --runs of them one after another.
async function inARow(c, a, what, open, end) {
  for (let i = 0; i < a.runs; i++) {
    let ch;
    try {
      ch = await open();
    } catch (e) {
      fail(what + ': session ' + (i + 1) + ' of ' + a.runs + ' refused: ' + e);
    }
    end(ch);
  }
  const sftp = await call((cb) => c.sftp(cb));
  await call((cb) => sftp.readdir('.', cb));
  sftp.end();
  console.log('ok ' + what + ' ' + a.runs);
}

const quick = (c, a) =>
  inARow(c, a, 'quick', () => call((cb) => c.subsys('sftp', cb)), (stream) => stream.close());
const ended = (c, a) =>
  inARow(c, a, 'ended', () => call((cb) => c.sftp(cb)), (sftp) => sftp.end());

async function main() {
  const a = args();
  const steps = {
    use: async (c) => {
      await shell(c);
      await refused(c);
      await files(c, a);
    },
    quick: (c) => quick(c, a),
    ended: (c) => ended(c, a),
  };
  if (!a.steps.length || a.steps.some((s) => !steps[s])) fail('steps: use, quick, ended');
  const c = await connect(a);
  for (const step of a.steps) await steps[step](c);
  c.end();
  process.stdout.write('', () => process.exit(0));
}

main().catch((e) => fail(String(e && e.stack ? e.stack : e)));
