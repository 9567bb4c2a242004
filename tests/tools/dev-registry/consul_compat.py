"""Drives dev-registry with python-consul, an independent Consul client.

Where releases of python-consul differ (older ones send some writes as GET,
which Consul 1.x refuses, and have no raw reads), the same requests go out as
plain HTTP, so the outcome does not hang on the installed release.

Usage: consul_compat.py HOST PORT ACL_PORT ACL_TOKEN
  PORT is an agent started with --check-deregister-min 1s; ACL_PORT one
  started with --acl-token ACL_TOKEN. Exits 0 when every check holds.
"""
import json
import socket
import sys
import threading
import time
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import consul


class Http:
    """Plain requests, for answers a client library would hide."""

    def __init__(self, host, port):
        self.base = 'http://%s:%s' % (host, port)

    def call(self, method, path, body=None, headers=None):
        if isinstance(body, str):
            body = body.encode()
        request = urllib.request.Request(self.base + path, data=body, method=method, headers=headers or {})
        try:
            with urllib.request.urlopen(request, timeout=10) as response:
                return response.status, response.read().decode(errors='replace'), response.headers
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode(errors='replace'), error.headers


def expect(answer, status, text=None):
    """Checks an answer's status and, when given, the start of its body."""
    assert answer[0] == status, answer[:2]
    if text is not None:
        assert answer[1].startswith(text), answer[:2]


def eventually(condition, what, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError('never happened: ' + what)


def check_kv(c, http, host, port):
    # Put, get, flags, base64 values, 404 for a missing key.
    assert c.kv.put('app/b', 'v1') is True
    assert c.kv.put('app/a', 'v2', flags=7) is True
    assert c.kv.put('app/empty', '') is True
    index, entry = c.kv.get('app/b')
    assert entry['Key'] == 'app/b' and entry['Value'] == b'v1', entry
    assert entry['Flags'] == 0 and entry['LockIndex'] == 0, entry
    assert entry['CreateIndex'] == entry['ModifyIndex'] == int(index), (index, entry)
    assert c.kv.get('app/empty')[1]['Value'] is None
    index_missing, missing = c.kv.get('app/missing')
    assert missing is None and int(index_missing) > 0

    # Recursive listing, in key order.
    _, items = c.kv.get('app/', recurse=True)
    assert [i['Key'] for i in items] == ['app/a', 'app/b', 'app/empty'], items
    assert items[0]['Flags'] == 7
    assert c.kv.get('nothing/', recurse=True)[1] is None

    # Key listings, folded at a separator.
    for key in ('web/a', 'web/sub/x', 'web/sub/y', 'web/z'):
        assert c.kv.put(key, 'x') is True
    assert c.kv.get('web/', keys=True)[1] == ['web/a', 'web/sub/x', 'web/sub/y', 'web/z']
    assert c.kv.get('web/', keys=True, separator='/')[1] == ['web/a', 'web/sub/', 'web/z']
    assert c.kv.get('nothing/', keys=True)[1] is None
    status, body, _ = http.call('GET', '/v1/kv/?keys&separator=/')  # the root lists everything
    assert status == 200 and json.loads(body) == ['app/', 'web/'], (status, body)

    # Raw values.
    status, body, headers = http.call('GET', '/v1/kv/app/b?raw')
    assert (status, body) == (200, 'v1') and headers['Content-Type'] == 'text/plain', (status, body, headers)

    # Check-and-set: 0 creates only; otherwise the index must match.
    assert c.kv.put('cas', 'first', cas=0) is True
    assert c.kv.put('cas', 'again', cas=0) is False
    _, entry = c.kv.get('cas')
    assert c.kv.put('cas', 'second', cas=entry['ModifyIndex']) is True
    assert c.kv.put('cas', 'stale', cas=entry['ModifyIndex']) is False
    assert c.kv.get('cas')[1]['Value'] == b'second'
    assert c.kv.delete('cas', cas=entry['ModifyIndex']) is False
    assert c.kv.delete('cas', cas=c.kv.get('cas')[1]['ModifyIndex']) is True
    assert c.kv.get('cas')[1] is None

    # A blocking get wakes on a change...
    index, _ = c.kv.get('app/', recurse=True)
    writer = threading.Timer(0.3, lambda: c.kv.put('app/b', 'v3'))
    writer.start()
    start = time.monotonic()
    new_index, items = consul.Consul(host=host, port=int(port)).kv.get('app/', recurse=True, index=index, wait='5s')
    writer.join()
    assert time.monotonic() - start < 4, 'woke only after the wait'
    assert int(new_index) > int(index)
    assert [i['Value'] for i in items if i['Key'] == 'app/b'] == [b'v3']
    # ... and otherwise answers after the wait with the same index.
    start = time.monotonic()
    same_index, _ = c.kv.get('app/', recurse=True, index=new_index, wait='1s')
    assert 0.9 <= time.monotonic() - start < 3
    assert same_index == new_index

    # Deletes.
    assert c.kv.delete('app/a') is True
    assert [i['Key'] for i in c.kv.get('app/', recurse=True)[1]] == ['app/b', 'app/empty']
    assert c.kv.delete('app/', recurse=True) is True
    assert c.kv.get('app/', recurse=True)[1] is None

    # Refusals, with Consul's statuses and texts.
    for method in ('GET', 'PUT', 'DELETE'):
        expect(http.call(method, '/v1/kv/'), 400, 'Missing key name')
    expect(http.call('PUT', '/v1/kv/k?cas=0&acquire=x'), 400, 'Conflicting flags: acquire=x&cas=0')
    expect(http.call('DELETE', '/v1/kv/k?recurse&cas=1'), 400, 'Conflicting flags')
    expect(http.call('PUT', '/v1/kv/k?flags=abc'), 500, 'strconv.ParseUint: parsing "abc": invalid syntax')
    expect(http.call('PUT', '/v1/kv/k?cas=-1'), 500, 'strconv.ParseUint: parsing "-1": invalid syntax')
    expect(http.call('PUT', '/v1/kv/k?acquire='), 500, 'missing session')
    expect(http.call('PUT', '/v1/kv/k?acquire=nope'), 500, 'invalid session "nope"')
    expect(http.call('PUT', '/v1/kv/big', 'x' * (512 * 1024 + 1)), 413, 'Request body(524289 bytes) too large')
    expect(http.call('PUT', '/v1/kv/huge', 'x' * (5 * 1024 * 1024)), 413, 'Request body too large')
    assert c.kv.get('big')[1] is None and c.kv.get('huge')[1] is None
    try:
        c.kv.put('', 'x')
        raise AssertionError('put a key without a name')
    except consul.ConsulException:
        pass


def check_sessions(c, http):
    sid = c.session.create(behavior='delete', ttl=10)
    assert c.session.renew(sid)['ID'] == sid
    _, info = c.session.info(sid)
    assert info['Behavior'] == 'delete' and info['TTL'] == '10s', info
    assert info['LockDelay'] == 15 * 10**9, info
    assert c.kv.put('lock', 'x', acquire=sid) is True
    _, entry = c.kv.get('lock')
    assert entry['Session'] == sid and entry['LockIndex'] == 1, entry
    other = c.session.create()
    assert c.kv.put('lock', 'y', acquire=other) is False
    assert c.kv.put('lock', 'y', release=sid) is True
    _, entry = c.kv.get('lock')
    assert 'Session' not in entry and entry['Value'] == b'y', entry
    assert c.kv.put('lock', 'z', acquire=sid) is True
    assert c.kv.get('lock')[1]['LockIndex'] == 2
    # Destroying a "delete" session deletes what it holds; lock delay follows.
    assert c.session.destroy(sid) is True
    assert c.kv.get('lock')[1] is None
    assert c.kv.put('lock', 'w', acquire=other) is False
    try:
        c.session.renew(sid)
        raise AssertionError('renewed a destroyed session')
    except consul.NotFound:
        pass
    # A session without lock delay frees its locks at once.
    quick = c.session.create(lock_delay=0)
    assert c.session.info(quick)[1]['LockDelay'] == 0
    assert c.kv.put('quick', 'x', acquire=quick) is True
    assert c.session.destroy(quick) is True
    assert c.kv.put('quick', 'y', acquire=other) is True

    # Validation as Consul does it.
    def create(body):
        return http.call('PUT', '/v1/session/create', json.dumps(body))
    expect(create({'TTL': 10}), 400, 'Request decode failed: json: cannot unmarshal number')
    expect(create({'TTL': '5s'}), 500, "Invalid Session TTL '5000000000', must be between [10s=24h0m0s]")
    expect(create({'TTL': '25h'}), 500, "Invalid Session TTL '90000000000000'")
    expect(create({'TTL': 'soon'}), 500, "Session TTL 'soon' invalid")
    expect(create({'Behavior': 'keep'}), 500, "Invalid Behavior setting 'keep'")
    expect(create({'LockDelay': 1e300}), 400, 'Request decode failed')
    expect(create({'LockDelay': '100000000000h'}), 400, 'Request decode failed')
    # Small numbers are seconds; more than 60 s is kept but enforced as 60 s.
    for body, delay in (({'LockDelay': 5}, 5 * 10**9), ({'LockDelay': '90s'}, 90 * 10**9)):
        status, text, _ = create(body)
        assert status == 200, text
        assert c.session.info(json.loads(text)['ID'])[1]['LockDelay'] == delay
    for action in ('destroy', 'renew'):
        expect(http.call('PUT', '/v1/session/%s/' % action), 400, 'Missing session')
    expect(http.call('GET', '/v1/session/info/'), 400, 'Missing session')


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def check_services(c, http):
    listener = socket.socket()
    listener.bind(('127.0.0.1', 0))
    listener.listen(16)
    up = listener.getsockname()[1]
    down = free_port()

    # One instance that answers, one that does not, one with a TTL check.
    assert c.agent.service.register('web', service_id='web1', address='127.0.0.1', port=up, tags=['v1'],
                                    check=consul.Check.tcp('127.0.0.1', up, '1s', '1s', '1s')) is True
    assert c.agent.service.register('web', service_id='web2', address='127.0.0.1', port=down,
                                    check=consul.Check.tcp('127.0.0.1', down, '1s')) is True
    assert c.agent.service.register('db', service_id='db1', port=5432, check=consul.Check.ttl('10s')) is True
    services = c.agent.services()
    assert services['web1']['Service'] == 'web' and services['web1']['Port'] == up, services

    def status(check_id):
        return c.agent.checks().get(check_id, {}).get('Status')
    eventually(lambda: status('service:web1') == 'passing', 'the TCP check passes')
    eventually(lambda: status('service:web2') == 'critical', 'the TCP check fails')
    checks = c.agent.checks()
    assert checks['service:web2']['Output'].startswith('dial tcp'), checks['service:web2']
    assert checks['service:web1']['ServiceName'] == 'web' and checks['service:web1']['Type'] == 'tcp', checks
    assert status('service:db1') == 'critical'

    # Catalog and health views of the registrations.
    _, names = c.catalog.services()
    assert names == {'web': ['v1'], 'db': []}, names
    _, nodes = c.catalog.service('web')
    assert [(n['ServiceID'], n['ServicePort']) for n in nodes] == [('web1', up), ('web2', down)], nodes
    assert [n['ServiceID'] for n in c.catalog.service('web', tag='v1')[1]] == ['web1']
    assert c.catalog.service('nothing')[1] == []
    _, entries = c.health.service('web')
    assert [e['Service']['ID'] for e in entries] == ['web1', 'web2'], entries
    assert [ch['CheckID'] for ch in entries[0]['Checks']] == ['serfHealth', 'service:web1'], entries[0]
    _, entries = c.health.service('web', passing=True)
    assert [e['Service']['ID'] for e in entries] == ['web1'], entries

    # TTL checks are set through the API; other checks are not.
    expect(http.call('PUT', '/v1/agent/check/pass/service:db1?note=ready'), 200)
    assert c.agent.checks()['service:db1']['Output'] == 'ready'
    assert [e['Service']['ID'] for e in c.health.service('db', passing=True)[1]] == ['db1']
    expect(http.call('PUT', '/v1/agent/check/fail/service:db1'), 200)
    assert c.health.service('db', passing=True)[1] == []
    expect(http.call('PUT', '/v1/agent/check/pass/service:web1'), 500, 'CheckID "service:web1" does not have associated TTL')
    expect(http.call('PUT', '/v1/agent/check/pass/nope'), 404, 'Unknown check ID "nope"')

    # A check of its own, tied to a service.
    assert c.agent.check.register('db-ttl', check=consul.Check.ttl('10s'), check_id='db-extra', service_id='db1')
    assert c.agent.checks()['db-extra']['ServiceID'] == 'db1'
    expect(http.call('PUT', '/v1/agent/check/deregister/db-extra'), 200)
    assert 'db-extra' not in c.agent.checks()

    # A blocking health query wakes when the answering instance goes down,
    # and the instance is removed once critical past its deregistration time
    # (the agent runs with that floor lowered to one second).
    index, _ = c.health.service('web', passing=True)
    listener.close()
    start = time.monotonic()
    new_index, entries = c.health.service('web', passing=True, index=index, wait='10s')
    assert time.monotonic() - start < 8 and int(new_index) > int(index)
    assert entries == [], entries
    eventually(lambda: 'web1' not in c.agent.services(), 'web1 is deregistered')
    assert 'service:web1' not in c.agent.checks()
    assert [n['ServiceID'] for n in c.catalog.service('web')[1]] == ['web2']
    assert 'web2' in c.agent.services(), 'a check without DeregisterCriticalServiceAfter keeps its service'

    # Registrations refused as Consul refuses them.
    def register(body):
        return http.call('PUT', '/v1/agent/service/register', json.dumps(body))
    expect(register({'Port': 1}), 400, 'Missing service name')
    expect(register({'Name': 'x', 'Check': {'TCP': '127.0.0.1:1'}}), 400,
           'Invalid check: Interval must be > 0')
    expect(register({'Name': 'x', 'Check': {'TCP': '127.0.0.1:1', 'Interval': '1s', 'TTL': '1s'}}), 400,
           'Invalid check: Interval and TTL cannot both be specified')
    expect(register({'Name': 'x', 'Check': {'Notes': 'no kind'}}), 400, 'Invalid check: TTL must be > 0')
    expect(register({'Name': 'x', 'Check': {'TTL': 'soon'}}), 400, 'Request decode failed')
    expect(register({'Name': 'x', 'Check': {'TTL': '10s', 'Status': 'fine'}}), 400, 'Status for checks must')
    expect(register({'Name': 'x', 'Port': 'eighty'}), 400, 'Request decode failed')
    expect(register({'Name': 'x', 'Check': {'Args': ['true'], 'Interval': '1s'}}), 400,
           'Invalid check: dev-registry runs only TCP, HTTP and TTL checks')
    assert 'x' not in c.agent.services()

    # Deregistration takes PUT.
    expect(http.call('PUT', '/v1/agent/service/deregister/web2'), 200)
    expect(http.call('PUT', '/v1/agent/service/deregister/web2'), 404, 'Unknown service ID "web2"')
    assert 'web2' not in c.agent.services() and 'service:web2' not in c.agent.checks()
    assert c.status.leader()


class Health(BaseHTTPRequestHandler):
    """A health endpoint answering with the status the test sets."""
    code = 200

    def do_GET(self):
        self.send_response(Health.code)
        self.end_headers()
        self.wfile.write(b'ok')

    def log_message(self, *args):
        pass


def check_http_checks(c, http):
    server = ThreadingHTTPServer(('127.0.0.1', 0), Health)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = 'http://127.0.0.1:%d/health' % server.server_address[1]
    assert c.agent.service.register('api', service_id='api1', port=server.server_address[1],
                                    check=consul.Check.http(url, '1s')) is True

    def check():
        return c.agent.checks()['service:api1']
    # 2xx passes, 429 warns, anything else is critical.
    for code, status in ((200, 'passing'), (429, 'warning'), (503, 'critical')):
        Health.code = code
        eventually(lambda: check()['Status'] == status, 'HTTP %d gives %s' % (code, status))
    assert check()['Output'].startswith('HTTP GET %s: 503 Service Unavailable Output: ok' % url), check()
    assert check()['Type'] == 'http' and check()['Interval'] == '1s', check()
    server.shutdown()
    expect(http.call('PUT', '/v1/agent/service/deregister/api1'), 200)


def check_acl(host, acl_port, token):
    http = Http(host, acl_port)
    expect(http.call('GET', '/v1/kv/k'), 403)
    expect(http.call('GET', '/v1/kv/k', headers={'Authorization': 'Bearer wrong'}), 403, 'ACL not found')
    for headers, query in (({'Authorization': 'Bearer ' + token}, ''), ({'authorization': 'bearer ' + token}, ''),
                           ({'X-Consul-Token': token}, ''), ({}, '?token=' + token)):
        expect(http.call('GET', '/v1/kv/k' + query, headers=headers), 404)
    c = consul.Consul(host=host, port=int(acl_port), token=token)
    assert c.kv.put('k', 'v') is True
    assert c.kv.get('k')[1]['Value'] == b'v'


def main(host, port, acl_port, token):
    c = consul.Consul(host=host, port=int(port))
    http = Http(host, port)
    check_kv(c, http, host, port)
    check_sessions(c, http)
    check_services(c, http)
    check_http_checks(c, http)
    check_acl(host, acl_port, token)
    print('python-consul checks passed')


if __name__ == '__main__':
    main(*sys.argv[1:5])
