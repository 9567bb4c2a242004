// Drives dev-registry with the npm package "consul", an independent client.
//
// Usage: node consul_compat.js MODULES_DIR HOST PORT
//   MODULES_DIR holds node_modules/consul; the agent runs with
//   --check-deregister-min 1s. Exits 0 when every check holds.
'use strict';

const assert = require('assert/strict');
const net = require('net');
const path = require('path');

const [modulesDir, host, port] = process.argv.slice(2);
const Consul = require(path.join(modulesDir, 'node_modules', 'consul'));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function eventually(condition, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await condition()) return;
    await sleep(50);
  }
  throw new Error('never happened: ' + what);
}

// The status of a refused call.
async function refusal(promise) {
  try {
    await promise;
  } catch (err) {
    return { status: err.statusCode ?? err.response?.statusCode, message: err.message };
  }
  throw new Error('not refused');
}

function listen() {
  return new Promise((resolve) => {
    const server = net.createServer((socket) => socket.destroy());
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

async function checkKv(consul) {
  assert.equal(await consul.kv.set('app/a', '1', { flags: 3 }), true);
  assert.equal(await consul.kv.set('app/sub/b', '2'), true);
  const entry = await consul.kv.get('app/a');
  assert.equal(entry.Value, '1');
  assert.equal(entry.Flags, 3);
  assert.equal(await consul.kv.get('app/missing'), undefined);
  assert.deepEqual((await consul.kv.get({ key: 'app/', recurse: true })).map((e) => e.Key), ['app/a', 'app/sub/b']);
  assert.deepEqual(await consul.kv.keys('app/'), ['app/a', 'app/sub/b']);
  assert.deepEqual(await consul.kv.keys({ key: 'app/', separator: '/' }), ['app/a', 'app/sub/']);
  assert.equal((await consul.kv.get({ key: 'app/a', raw: true })).toString(), '1');

  assert.equal(await consul.kv.set({ key: 'cas', value: 'x', cas: 0 }), true);
  // This client reads Consul's "false" as undefined.
  assert.ok(!(await consul.kv.set({ key: 'cas', value: 'y', cas: 0 })));
  const { ModifyIndex } = await consul.kv.get('cas');
  assert.equal(await consul.kv.set({ key: 'cas', value: 'z', cas: ModifyIndex }), true);
  assert.ok(!(await consul.kv.del({ key: 'cas', cas: ModifyIndex })));
  assert.equal(await consul.kv.del('app/a'), true);
  assert.equal(await consul.kv.get('app/a'), undefined);

  const conflict = await refusal(consul.kv.set({ key: 'k', value: 'v', cas: 0, acquire: 'x' }));
  assert.equal(conflict.status, 400);
}

async function checkSessions(consul) {
  const { ID: id } = await consul.session.create({ ttl: '10s', behavior: 'delete', lockdelay: '1s' });
  const info = await consul.session.info(id);
  assert.equal(info.TTL, '10s');
  assert.equal(info.LockDelay, 1e9);
  assert.equal((await consul.session.renew(id))[0].ID, id);
  assert.equal(await consul.kv.set({ key: 'lock', value: 'held', acquire: id }), true);
  assert.equal((await consul.kv.get('lock')).Session, id);
  await consul.session.destroy(id);
  assert.equal(await consul.kv.get('lock'), undefined, 'a "delete" session takes its locks along');

  // This client passes a TTL through as given; Consul wants a string.
  const numeric = await refusal(consul.session.create({ ttl: 10 }));
  assert.equal(numeric.status, 400);
  const short = await refusal(consul.session.create({ ttl: '1s' }));
  assert.equal(short.status, 500);
  assert.match(short.message, /Invalid Session TTL/);
}

async function checkServices(consul) {
  const server = await listen();
  const up = server.address().port;
  await consul.agent.service.register({
    name: 'web', id: 'web1', address: '127.0.0.1', port: up, tags: ['v1'],
    check: { tcp: `127.0.0.1:${up}`, interval: '1s', deregistercriticalserviceafter: '1s' },
  });
  await consul.agent.service.register({ name: 'db', id: 'db1', port: 5432, check: { ttl: '10s' } });

  const status = async (id) => (await consul.agent.check.list())[id]?.Status;
  await eventually(async () => (await status('service:web1')) === 'passing', 'the TCP check passes');
  assert.equal(await status('service:db1'), 'critical');
  assert.deepEqual(await consul.catalog.service.list(), { web: ['v1'], db: [] });
  assert.deepEqual((await consul.catalog.service.nodes('web')).map((n) => n.ServicePort), [up]);
  assert.deepEqual((await consul.health.service({ service: 'web', passing: true })).map((e) => e.Service.ID), ['web1']);
  assert.deepEqual(await consul.health.service({ service: 'db', passing: true }), []);
  await consul.agent.check.pass({ id: 'service:db1', note: 'ready' });
  assert.equal(await status('service:db1'), 'passing');

  // A watch (blocking queries) sees the instance go once it stops answering,
  // and the agent removes it after its deregistration time.
  const watch = consul.watch({ method: consul.health.service, options: { service: 'web', passing: true } });
  const seen = [];
  watch.on('change', (data) => seen.push(data.length));
  watch.on('error', (err) => seen.push(err));
  await eventually(() => seen.length > 0, 'the watch reports');
  assert.deepEqual(seen, [1]);
  server.close();
  await eventually(() => seen.at(-1) === 0, 'the watch sees the instance fail');
  watch.end();
  await eventually(async () => !('web1' in await consul.agent.service.list()), 'web1 is deregistered');
  assert.deepEqual(await consul.catalog.service.nodes('web'), []);

  await consul.agent.service.deregister('db1');
  assert.deepEqual(await consul.agent.service.list(), {});
  assert.ok(await consul.status.leader());
}

async function main() {
  const consul = new Consul({ host, port });
  await checkKv(consul);
  await checkSessions(consul);
  await checkServices(consul);
  consul.destroy();
  console.log('npm consul checks passed');
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
