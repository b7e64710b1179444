"""Many wrong web logins at once, and the server's memory after them: for
the functional test (web_front_test.py) and the benchmark
(bench/web_login_memory.py)."""

import json
import socket
import time


def rss_mib(pid):
    """The resident set of process `pid`, in MiB."""
    with open('/proc/%d/status' % pid) as status:
        for line in status:
            if line.startswith('VmRSS:'):
                return int(line.split()[1]) / 1024.0
    raise AssertionError('no VmRSS for %d' % pid)


def wrong_logins(port, count, login='alice', sources=128):
    """`count` logins with a wrong password, all sent before any reply is
    read, from `sources` loopback addresses (the login pool caps what one
    address may queue); gives their statuses."""
    body = json.dumps({'login': login, 'password': 'not-the-password'}).encode()
    data = (b'POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n'
            b'Content-Length: %d\r\nConnection: close\r\n\r\n' % (port, len(body))) + body
    peers = []
    try:
        for i in range(count):
            peer = socket.socket()
            peer.bind(('127.0.%d.%d' % (1 + (i % sources) // 250, 1 + (i % sources) % 250), 0))
            peer.settimeout(300)
            peer.connect(('127.0.0.1', port))
            peer.sendall(data)
            peers.append(peer)
        statuses = []
        for peer in peers:
            reply = b''
            while b'\r\n' not in reply:
                piece = peer.recv(4096)
                if not piece:
                    break
                reply += piece
            statuses.append(int(reply.split(b' ')[1]) if reply.startswith(b'HTTP/1.1 ') else None)
        return statuses
    finally:
        for peer in peers:
            peer.close()


def settle(pid, target_mib, seconds):
    """Waits up to `seconds` for the resident set to fall to `target_mib`;
    gives (the last figure, seconds waited)."""
    start = time.monotonic()
    while True:
        rss = rss_mib(pid)
        waited = time.monotonic() - start
        if rss <= target_mib or waited >= seconds:
            return rss, waited
        time.sleep(0.1)
