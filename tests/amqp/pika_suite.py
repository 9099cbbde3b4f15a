#!/usr/bin/python3
"""The AMQP gateway driven by pika, a real AMQP 0-9-1 client.

usage: pika_suite.py all AMQP_PORT HTTP_PORT TOKEN PREFIX
       pika_suite.py restart-declare AMQP_PORT TOKEN PREFIX
       pika_suite.py restart-after AMQP_PORT TOKEN PREFIX
Prints one "ok <case>" line per passed case; any failure raises and exits non-zero.
"""
import asyncio
import json
import sys
import time
import urllib.request

import pika
import pika.exceptions


def params(port, token, **kw):
    return pika.ConnectionParameters(host="127.0.0.1", port=port, virtual_host="/",
                                     credentials=pika.PlainCredentials("app", token),
                                     connection_attempts=1, socket_timeout=10, **kw)


def ok(name):
    print("ok", name, flush=True)


def pump(conn, seconds):
    """Handles events for the whole period: process_data_events returns at the first
    dispatched delivery, however much of its time limit is left."""
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return
        conn.process_data_events(time_limit=left)


def wait_for(conn, cond, what, timeout=60, each=None):
    """Handles events until cond() holds; a slow build gets the whole timeout, and only a
    server that never gets there fails. each() runs after every round of events."""
    end = time.monotonic() + timeout
    while True:
        if each:
            each()
        if cond():
            return
        left = end - time.monotonic()
        assert left > 0, "timed out waiting for " + what
        conn.process_data_events(time_limit=min(left, 0.2))


def case_refused(port):
    for pw in ["", "not-a-token"]:
        try:
            pika.BlockingConnection(params(port, pw))
        except pika.exceptions.ProbableAccessDeniedError as e:
            # pika reports the server's Connection.Close as an access refusal
            assert "403" in str(e) or "ACCESS_REFUSED" in str(e), str(e)
            continue
        except pika.exceptions.ConnectionClosedByBroker as e:
            assert e.reply_code == 403, e
            assert e.reply_text == "ACCESS_REFUSED - invalid bearer token or vhost", e.reply_text
            continue
        raise AssertionError("connection without a valid token was accepted")
    ok("refused without token")


def case_topic_confirm_consume(port, token, prefix):
    conn = pika.BlockingConnection(params(port, token))
    ch = conn.channel()
    ex, q = prefix + "_ex", prefix + "_shared"
    ch.exchange_declare(ex, exchange_type="topic", durable=True)
    ch.queue_declare(q, durable=True)
    ch.queue_bind(q, ex, routing_key="#")
    ch.confirm_delivery()
    for i in range(30):
        ch.basic_publish(ex, "a.b.%d" % i, b"m%d" % i, pika.BasicProperties(content_type="text/plain"))
    ok("confirmed publish acked")

    # prefetch 10: never more than 10 unacknowledged
    cch = conn.channel()
    cch.basic_qos(prefetch_count=10)
    got = []
    cch.basic_consume(q, lambda c, m, p, b: got.append((m, p, b)))
    # Deliveries may arrive over several reads (a slow build writes them as they come).
    wait_for(conn, lambda: len(got) >= 10, "the first 10 deliveries")
    pump(conn, 0.5)
    assert len(got) == 10, len(got)
    ok("prefetch 10 holds at 10")
    assert all(m.redelivered is False for m, _, _ in got)
    assert got[0][2] == b"m0" and got[0][1].content_type == "text/plain"

    # nack with requeue of the first: redelivered later with redelivered=true
    first = got[0]
    cch.basic_nack(first[0].delivery_tag, requeue=True)
    # reject without requeue of the second: gone for good
    second = got[1]
    cch.basic_reject(second[0].delivery_tag, requeue=False)
    for m, _, _ in got[2:]:
        cch.basic_ack(m.delivery_tag)
    acked = [10]  # got[:10] are settled; later deliveries are acked as they arrive

    def ack_new():
        for m, _, _ in got[acked[0]:]:
            cch.basic_ack(m.delivery_tag)
        acked[0] = len(got)

    wait_for(conn, lambda: any(b == b"m0" and m.redelivered for m, _, b in got), "the nacked message again",
             each=ack_new)
    ok("nack requeue redelivered=true")
    # every other message arrives; m1 must never come back
    want = {b"m%d" % i for i in range(30)} - {b"m1"}
    wait_for(conn, lambda: want <= {b for _, _, b in got[2:]}, "the rest of the 30 messages", each=ack_new)
    pump(conn, 0.5)
    ack_new()
    assert [b for _, _, b in got].count(b"m1") == 1, "rejected message came back"
    ok("reject without requeue drops")
    conn.close()


def case_get(port, token, prefix):
    conn = pika.BlockingConnection(params(port, token))
    ch = conn.channel()
    q = prefix + "_get"
    ch.queue_declare(q)
    ch.confirm_delivery()
    ch.basic_publish("", q, b"one")
    method, props, body = ch.basic_get(q)
    assert method is not None and body == b"one", (method, body)
    assert method.message_count == 0
    ch.basic_ack(method.delivery_tag)
    ok("get-ok message count 0")
    t0 = time.time()
    method, props, body = ch.basic_get(q)
    waited = time.time() - t0
    assert method is None
    print("info get-empty after %.0f ms" % (waited * 1000), flush=True)
    ok("get-empty on empty queue")
    conn.close()


def case_mandatory_and_big(port, token, prefix):
    conn = pika.BlockingConnection(params(port, token))
    ch = conn.channel()
    ch.confirm_delivery()
    try:
        ch.basic_publish("", prefix + "_nowhere", b"lost", mandatory=True)
        raise AssertionError("unroutable mandatory publish was not returned")
    except pika.exceptions.UnroutableError as e:
        ret = e.messages[0]
        assert ret.method.reply_code == 312 and ret.method.reply_text == "NO_ROUTE", ret.method
        assert ret.body == b"lost"
    ok("mandatory unroutable returned 312 NO_ROUTE then acked")
    q = prefix + "_big"
    ch.queue_declare(q)
    try:
        ch.basic_publish("", q, b"x" * 70000)
        raise AssertionError("70000-byte body was acked")
    except pika.exceptions.NackError:
        pass
    ok("70000-byte body nacked")
    # the channel stays usable after the nack
    ch.basic_publish("", q, b"small")
    conn.close()


def case_rpc(port, token, prefix):
    srv = pika.BlockingConnection(params(port, token))
    cli = pika.BlockingConnection(params(port, token))
    sch, cch = srv.channel(), cli.channel()
    rpcq = prefix + "_rpc"
    sch.queue_declare(rpcq)
    reply = cch.queue_declare("", exclusive=True).method.queue
    assert reply.startswith("amq.gen_") and len(reply) == 24, reply
    answers = []
    cch.basic_consume(reply, lambda c, m, p, b: answers.append((p.correlation_id, b)), auto_ack=True)

    def serve(c, m, p, b):
        c.basic_publish("", p.reply_to, b"re:" + b, pika.BasicProperties(correlation_id=p.correlation_id))
        c.basic_ack(m.delivery_tag)

    sch.basic_consume(rpcq, serve)
    cch.basic_publish("", rpcq, b"ping", pika.BasicProperties(reply_to=reply, correlation_id="7"))
    deadline = time.monotonic() + 60
    while not answers and time.monotonic() < deadline:
        srv.process_data_events(time_limit=0.1)
        cli.process_data_events(time_limit=0.1)
    assert answers == [("7", b"re:ping")], answers
    ok("exclusive server-named reply queue")
    srv.close()
    cli.close()


def case_http_to_amqp(port, http_port, token, prefix):
    conn = pika.BlockingConnection(params(port, token))
    ch = conn.channel()
    q = prefix + "_fromhttp"
    ch.queue_declare(q)
    req = urllib.request.Request("http://127.0.0.1:%d/v1/pub/main/%s" % (http_port, q), data=b"over http",
                                 headers={"Authorization": "Bearer " + token, "X-Subject": "h.s"}, method="POST")
    with urllib.request.urlopen(req, timeout=10) as r:
        assert r.status == 200
    got = []
    ch.basic_consume(q, lambda c, m, p, b: got.append((m, p, b)), auto_ack=True)
    wait_for(conn, lambda: got, "the message published over http")
    m, p, b = got[0]
    assert b == b"over http" and m.routing_key == "h.s", (b, m)
    assert p.content_type is None and p.headers is None and p.correlation_id is None, p
    ok("http publish consumed over amqp without properties")
    conn.close()


def case_amqp_to_ws(port, http_port, token, prefix):
    import websockets
    conn = pika.BlockingConnection(params(port, token))
    ch = conn.channel()
    q = prefix + "_tows"
    ch.queue_declare(q)
    ch.confirm_delivery()
    ch.basic_publish("", q, b"to ws", pika.BasicProperties(content_type="application/json", delivery_mode=2,
                                                             headers={"n": 5, "s": "x"}, app_id="suite"))
    conn.close()
    url = "ws://127.0.0.1:%d/v1/sub/main/%s/wsread?create=1&start=earliest&token=%s" % (http_port, q, token)

    async def read():
        async with websockets.connect(url, open_timeout=20, close_timeout=2) as ws:
            await asyncio.wait_for(ws.recv(), 20)  # hello
            await ws.send(json.dumps({"t": "credit", "n": 1}))
            msg = json.loads(await asyncio.wait_for(ws.recv(), 20))
            body = await asyncio.wait_for(ws.recv(), 20)
            await ws.send(json.dumps({"t": "ack", "seq": msg["seq"], "attempt": msg["attempt"]}))
            return msg, body

    msg, body = asyncio.run(read())
    assert body == b"to ws", body
    want = '{"content_type":"application/json","headers":{"n":5,"s":"x"},"delivery_mode":2,"app_id":"suite"}'
    assert msg["headers"] == want, msg["headers"]
    ok("amqp properties read over websocket as json headers")


def restart_declare(port, token, prefix):
    conn = pika.BlockingConnection(params(port, token))
    ch = conn.channel()
    ch.exchange_declare(prefix + "_rex", exchange_type="topic", durable=True)
    ch.queue_declare(prefix + "_rq", durable=True)
    ch.queue_bind(prefix + "_rq", prefix + "_rex", routing_key="r.#")
    conn.close()
    ok("durable topology declared")


def restart_after(port, token, prefix):
    conn = pika.BlockingConnection(params(port, token))
    ch = conn.channel()
    ch.confirm_delivery()
    ch.basic_publish(prefix + "_rex", "r.x", b"after restart", mandatory=True)
    method, props, body = None, None, None
    deadline = time.monotonic() + 60
    while method is None and time.monotonic() < deadline:
        method, props, body = ch.basic_get(prefix + "_rq", auto_ack=True)
    assert body == b"after restart", body
    ok("publish through restored durable binding")
    conn.close()


def main():
    mode = sys.argv[1]
    if mode == "all":
        port, http_port, token, prefix = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
        case_refused(port)
        case_topic_confirm_consume(port, token, prefix)
        case_get(port, token, prefix)
        case_mandatory_and_big(port, token, prefix)
        case_rpc(port, token, prefix)
        case_http_to_amqp(port, http_port, token, prefix)
        case_amqp_to_ws(port, http_port, token, prefix)
    elif mode == "restart-declare":
        restart_declare(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    elif mode == "restart-after":
        restart_after(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    else:
        raise SystemExit("unknown mode " + mode)


main()
