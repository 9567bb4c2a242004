"""Drives dev-registry with python-consul, an independent Consul client.

Usage: consul_compat.py HOST PORT. Exits 0 when every check holds.
"""
import sys
import threading
import time

import consul


def main(host, port):
    c = consul.Consul(host=host, port=int(port))

    # Key/value: put, get, flags, base64 values, 404 for a missing key.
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

    # Sessions and locks.
    sid = c.session.create(behavior='delete', ttl=10)
    assert c.session.renew(sid)['ID'] == sid
    _, info = c.session.info(sid)
    assert info['Behavior'] == 'delete' and info['TTL'] == '10s', info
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

    # Deletes.
    assert c.kv.delete('app/a') is True
    assert [i['Key'] for i in c.kv.get('app/', recurse=True)[1]] == ['app/b', 'app/empty']
    assert c.kv.delete('app/', recurse=True) is True
    assert c.kv.get('app/', recurse=True)[1] is None

    # Agent services and leader status.
    assert c.agent.service.register('web', service_id='web1', address='127.0.0.1', port=8080,
                                    check=consul.Check.tcp('127.0.0.1', 8080, '5s', '10s', '30s')) is True
    services = c.agent.services()
    assert services['web1']['Service'] == 'web' and services['web1']['Port'] == 8080, services
    # python-consul deregisters with GET, which Consul 1.x refuses; it wants PUT.
    assert c.agent.service.deregister('web1') is False
    assert c.http.put(consul.base.CB.bool(), '/v1/agent/service/deregister/web1') is True
    assert 'web1' not in c.agent.services()
    assert c.status.leader()
    print('python-consul checks passed')


if __name__ == '__main__':
    main(*sys.argv[1:3])
