#!/usr/bin/python3
"""Load and history checker for the crash trials (driven by chaos_test).

  chaos.py load  DIR  -- publishers and consumers against the brokers named in DIR/trial.json;
                         writes DIR/ready once every consumer is attached, DIR/published when
                         the publishers stop, and DIR/history.jsonl at the end.
  chaos.py check DIR  -- proves the properties over DIR/history.jsonl, DIR/cursors.jsonl and
                         DIR/stored.json; prints figures and every violation, exits 1 on any.
  chaos.py summary LOG...  -- totals per scenario over the trial lines of chaos_test outputs.

Every timestamp is time.monotonic(), the same clock (CLOCK_MONOTONIC) as the C++ side's
steady_clock, so the history and the fault log can be ordered against each other.

Messages are told apart by their bodies: "h<publisher>-<n>" over HTTP (also the idempotency
key), "a<publisher>-<n>" over AMQP; a body ending in "-poison" is refused by every consumer,
so it must reach the dead-letter topic of each subscription after five deliveries.
"""
import asyncio
import http.client
import json
import os
import random
import re
import sys
import threading
import time

TOPIC = "orders"
SUBS = ("ws", "amqp")
MAX_DELIVERIES = 5
# After the fifth refused delivery the broker holds a message 16 s before dead-lettering it.
DLQ_HOLD = 16.0


def now():
    return time.monotonic()


class History:
    def __init__(self):
        self.mu = threading.Lock()
        self.events = []

    def add(self, **ev):
        ev.setdefault("t", now())
        with self.mu:
            self.events.append(ev)

    def snapshot(self):
        with self.mu:
            return list(self.events)


def poisoned(body):
    return body.endswith("-poison")


class Load:
    def __init__(self, d):
        self.dir = d
        with open(os.path.join(d, "trial.json")) as f:
            self.trial = json.load(f)
        self.brokers = self.trial["brokers"]  # [{"http": port, "amqp": port}]
        self.token = self.trial["token"]
        self.rng = random.Random(self.trial["seed"])
        self.h = History()
        self.stop_pub = threading.Event()
        self.stop_all = threading.Event()
        self.mu = threading.Lock()
        self.answered = set()  # bodies answered 200 / confirmed
        self.acked = {s: set() for s in SUBS}
        self.poison_done = {s: {} for s in SUBS}  # body -> time of the last refused 5th+ delivery
        self.attached = {}  # consumer name -> bool

    def mark(self, name):
        with open(os.path.join(self.dir, name), "w") as f:
            f.write("%f\n" % now())

    def resumed(self):
        return os.path.exists(os.path.join(self.dir, "resumed"))

    def pick(self, rng, kind):
        b = rng.choice(self.brokers)
        return b["idx"], b[kind]

    # -- publishers --

    def http_publisher(self, pid, seed):
        rng = random.Random(seed)
        n = 0
        poison_left = self.trial["poison"]
        while not self.stop_pub.is_set():
            n += 1
            body = "h%d-%d" % (pid, n)
            if poison_left and rng.random() < 0.05:
                body += "-poison"
                poison_left -= 1
            idx, port = self.pick(rng, "http")
            t0 = now()
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                c.request("POST", "/v1/pub/main/%s" % TOPIC, body=body.encode(),
                          headers={"Authorization": "Bearer " + self.token, "X-Idem-Key": body,
                                   "X-Subject": "chaos"})
                r = c.getresponse()
                text = r.read()
                c.close()
            except Exception as e:  # a broker being killed: the publish is simply not answered
                self.h.add(k="pubfail", via="http", body=body, broker=idx, err=repr(e)[:120], t0=t0)
                time.sleep(0.05)
                continue
            if r.status != 200:
                self.h.add(k="pubfail", via="http", body=body, broker=idx, err="%d %s" % (r.status, text[:120]), t0=t0)
                time.sleep(0.05)
                continue
            res = json.loads(text)
            self.h.add(k="pub", via="http", body=body, broker=idx, seq=res["seq"], epoch=res["epoch"], t0=t0)
            with self.mu:
                self.answered.add(body)
            time.sleep(rng.random() * 0.01)

    def amqp_publisher(self, pid, seed):
        import pika
        rng = random.Random(seed)
        n = 0
        conn = None
        while not self.stop_pub.is_set():
            if conn is None:
                idx, port = self.pick(rng, "amqp")
                try:
                    conn = pika.BlockingConnection(self.params(port))
                    ch = conn.channel()
                    ch.confirm_delivery()
                except Exception:
                    conn = None
                    time.sleep(0.1)
                    continue
            n += 1
            body = "a%d-%d" % (pid, n)
            t0 = now()
            try:
                ch.basic_publish("", TOPIC, body.encode())
            except Exception as e:
                self.h.add(k="pubfail", via="amqp", body=body, broker=idx, err=repr(e)[:120], t0=t0)
                try:
                    conn.close()
                except Exception:
                    pass
                conn = None
                continue
            self.h.add(k="pub", via="amqp", body=body, broker=idx, t0=t0)
            with self.mu:
                self.answered.add(body)
        if conn is not None:
            try:
                conn.close()
            except Exception:
                pass

    def params(self, port):
        import pika
        return pika.ConnectionParameters(host="127.0.0.1", port=port, virtual_host="/",
                                         credentials=pika.PlainCredentials("app", self.token),
                                         connection_attempts=1, socket_timeout=3, blocked_connection_timeout=5,
                                         heartbeat=2)

    # -- consumers --

    def settle_choice(self, rng, body, attempt):
        """ack, or nack: poison always; 5% of first deliveries while publishing."""
        if poisoned(body):
            return "nack"
        if attempt == 1 and not self.stop_pub.is_set() and rng.random() < 0.05:
            return "nack"
        return "ack"

    def note_poison(self, sub, body, attempt):
        if attempt >= MAX_DELIVERIES:
            with self.mu:
                self.poison_done[sub][body] = now()

    async def ws_consumer(self, name, seed, sticky=None):
        import websockets
        rng = random.Random(seed)
        # Every consumer starts on broker 0 and moves on to the next broker when its
        # connection fails, so a paused or killed broker's subscribers gather on a survivor.
        at = 0 if sticky is None else sticky
        while not self.stop_all.is_set():
            b = self.brokers[at]
            url = "ws://127.0.0.1:%d/v1/sub/main/%s/ws?create=1&start=earliest" % (b["http"], TOPIC)
            t0 = now()  # a take-over made for this connection happens after it
            try:
                # Pings find a stopped broker; the sticky consumer waits for its broker instead.
                kw = dict(ping_interval=None) if sticky is not None else dict(ping_interval=0.5, ping_timeout=1.5)
                async with websockets.connect(url, open_timeout=2, close_timeout=1, max_queue=None,
                                              extra_headers={"Authorization": "Bearer " + self.token}, **kw) as ws:
                    hello = json.loads(await asyncio.wait_for(ws.recv(), 10))
                    if hello.get("t") != "hello":
                        self.h.add(k="attachfail", sub="ws", who=name, broker=b["idx"], frame=hello)
                        await asyncio.sleep(0.2)
                        continue
                    self.h.add(k="attach", sub="ws", who=name, broker=b["idx"], t0=t0)
                    self.attached[name] = True
                    await ws.send(json.dumps({"t": "credit", "n": 20}))
                    while not self.stop_all.is_set():
                        try:
                            frame = await asyncio.wait_for(ws.recv(), 0.5)
                        except asyncio.TimeoutError:
                            continue
                        msg = json.loads(frame)
                        if msg.get("t") != "msg":
                            continue
                        body = (await asyncio.wait_for(ws.recv(), 10)).decode()
                        seq, att = msg["seq"], msg["attempt"]
                        self.h.add(k="dlv", sub="ws", who=name, broker=b["idx"], body=body, seq=seq, attempt=att)
                        what = self.settle_choice(rng, body, att)
                        self.h.add(k=what, sub="ws", who=name, broker=b["idx"], body=body, seq=seq, attempt=att)
                        await ws.send(json.dumps({"t": what, "seq": seq, "attempt": att}))
                        if what == "ack":
                            with self.mu:
                                self.acked["ws"].add(body)
                        elif poisoned(body):
                            self.note_poison("ws", body, att)
            except Exception as e:
                self.h.add(k="closed", sub="ws", who=name, broker=b["idx"], err=repr(e)[:120])
                if sticky is not None and self.resumed():
                    # The paused broker ended this connection after its resume: it stood down.
                    self.h.add(k="stooddown", who=name, broker=b["idx"])
                    return
                if sticky is None:
                    at = (at + 1) % len(self.brokers)
                await asyncio.sleep(0.1)

    def amqp_consumer(self, name, seed):
        import pika
        rng = random.Random(seed)
        counts = {}
        at = 0
        while not self.stop_all.is_set():
            idx, port = at, self.brokers[at]["amqp"]
            try:
                conn = pika.BlockingConnection(self.params(port))
                ch = conn.channel()
                ch.queue_declare(TOPIC, durable=True)
                ch.basic_qos(prefetch_count=20)

                def on_msg(c, m, p, raw, idx=idx):
                    body = raw.decode()
                    counts[body] = counts.get(body, 0) + 1
                    self.h.add(k="dlv", sub="amqp", who=name, broker=idx, body=body, redelivered=m.redelivered)
                    what = self.settle_choice(rng, body, 1 if not m.redelivered else 2)
                    self.h.add(k=what, sub="amqp", who=name, broker=idx, body=body)
                    if what == "ack":
                        c.basic_ack(m.delivery_tag)
                        with self.mu:
                            self.acked["amqp"].add(body)
                    else:
                        c.basic_nack(m.delivery_tag, requeue=True)
                        if poisoned(body):
                            self.note_poison("amqp", body, counts[body])

                ch.basic_consume(TOPIC, on_msg)
                self.h.add(k="attach", sub="amqp", who=name, broker=idx)
                self.attached[name] = True
                while not self.stop_all.is_set():
                    conn.process_data_events(time_limit=0.3)
                conn.close()
            except Exception as e:
                self.h.add(k="closed", sub="amqp", who=name, broker=idx, err=repr(e)[:120])
                at = (at + 1) % len(self.brokers)
                time.sleep(0.1)

    # -- the run --

    def quiet(self, seconds):
        with self.h.mu:
            last = max((e["t"] for e in self.h.events if e["k"] == "dlv"), default=0)
        return now() > last + seconds

    def drained(self):
        with self.mu:
            missing = any(b not in self.acked[s] for s in SUBS for b in self.answered if not poisoned(b))
        # A message the broker dead-lettered early (its blocker rule) is never acknowledged,
        # nor refused five times: once nothing has been delivered for longer than any back-off
        # and the dead-letter hold, the drain is over and the checker judges.
        if self.quiet(DLQ_HOLD + 9):
            return True
        if missing:
            return False
        with self.mu:
            if self.trial["poison"]:
                # Each refused poison message waits out its hold before the dead-letter copy.
                t = now()
                for s in SUBS:
                    want = [b for b in self.answered if poisoned(b)]
                    for b in want:
                        last = self.poison_done[s].get(b)
                        if last is None or t < last + DLQ_HOLD + 4:
                            return False
        return True

    def run(self):
        tr = self.trial
        loop = asyncio.new_event_loop()
        threads = []
        names = ["ws%d" % i for i in range(tr["ws_consumers"])]
        tasks = [loop.create_task(self.ws_consumer(n, tr["seed"] * 31 + i)) for i, n in enumerate(names)]
        if tr.get("sticky") is not None:
            names.append("sticky")
            tasks.append(loop.create_task(self.ws_consumer("sticky", tr["seed"] * 37, sticky=tr["sticky"])))
        for i in range(tr["amqp_consumers"]):
            n = "amqp%d" % i
            names.append(n)
            threads.append(threading.Thread(target=self.amqp_consumer, args=(n, tr["seed"] * 41 + i), daemon=True))
        for t in threads:
            t.start()

        async def wait_attached():
            deadline = now() + 60
            while now() < deadline and not all(self.attached.get(n) for n in names):
                await asyncio.sleep(0.05)
            return all(self.attached.get(n) for n in names)

        if not loop.run_until_complete(wait_attached()):
            self.h.add(k="error", err="consumers did not attach")
        self.mark("ready")
        pubs = []
        for i in range(tr["http_publishers"]):
            pubs.append(threading.Thread(target=self.http_publisher, args=(i, tr["seed"] * 43 + i), daemon=True))
        for i in range(tr["amqp_publishers"]):
            pubs.append(threading.Thread(target=self.amqp_publisher, args=(i, tr["seed"] * 47 + i), daemon=True))
        for t in pubs:
            t.start()

        async def publish_then_drain():
            await asyncio.sleep(tr["seconds"])
            self.stop_pub.set()
            for t in pubs:
                await loop.run_in_executor(None, t.join)
            self.mark("published")
            deadline = now() + tr["drain"]
            while now() < deadline and not self.drained():
                await asyncio.sleep(0.2)
            if not self.drained():
                self.h.add(k="drain-timeout")
            self.stop_all.set()
            await asyncio.gather(*tasks, return_exceptions=True)

        loop.run_until_complete(publish_then_drain())
        for t in threads:
            t.join(10)
        with open(os.path.join(self.dir, "history.jsonl"), "w") as f:
            for ev in self.h.snapshot():
                f.write(json.dumps(ev) + "\n")


# -- the checker --

def read_jsonl(path):
    out = []
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line:
                    out.append(json.loads(line))
    return out


def check(d):
    hist = read_jsonl(os.path.join(d, "history.jsonl"))
    cursors = read_jsonl(os.path.join(d, "cursors.jsonl"))
    faults = read_jsonl(os.path.join(d, "faults.jsonl"))
    with open(os.path.join(d, "stored.json")) as f:
        stored = json.load(f)
    with open(os.path.join(d, "trial.json")) as f:
        trial = json.load(f)
    bad = []

    def violation(prop, text, *events):
        bad.append("VIOLATION [%s] %s%s" % (prop, text, "".join("\n    " + json.dumps(e) for e in events[:6])))

    # With more than 64 acknowledged ranges above it, the broker dead-letters the blocker at
    # cursor + 1 early, as attempts 5: allowed, and counted, when its log says so.
    forced = {s: set() for s in SUBS}
    for name in sorted(os.listdir(d)):
        if name.startswith("murl") and name.endswith(".log"):
            with open(os.path.join(d, name), errors="replace") as f:
                for line in f:
                    m = re.search(r'msg="force-advancing .* sub=(\S+) seq=(\d+)', line)
                    if m and m.group(1) in forced:
                        forced[m.group(1)].add(int(m.group(2)))

    epoch = stored["epoch"]
    rows = stored["rows"]  # [seq, epoch, idem, body]
    by_body = {}
    by_seq = {}
    for seq, ep, idem, body in rows:
        by_body.setdefault(body, []).append(seq)
        by_seq[seq] = body
    pubs = [e for e in hist if e["k"] == "pub"]

    # 1. Answered publishes are stored and delivered to every subscription.
    lost = [e for e in pubs if e["body"] not in by_body]
    twice = [b for b, seqs in by_body.items() if len(seqs) > 1]
    for b in twice:
        violation("stored", "%s stored %d times (seqs %s); no publish is retried" % (b, len(by_body[b]), by_body[b]),
                  *[e for e in pubs if e["body"] == b])
    for e in lost:
        violation("stored", "answered publish %s is not in the table" % e["body"], e)
    delivered = {s: set() for s in SUBS}
    for e in hist:
        if e["k"] == "dlv":
            delivered[e["sub"]].add(e["body"])
    undelivered = 0
    for s in SUBS:
        for e in pubs:
            if e["body"] not in delivered[s]:
                undelivered += 1
                violation("delivered", "answered publish %s never delivered to subscription %s" % (e["body"], s), e)

    # 2. No (epoch, seq) answered twice; stored rows hold what was answered; answers in
    #    real-time order get increasing seqs.
    dup = 0
    seen = {}
    for e in pubs:
        if e["via"] != "http":
            continue
        key = (e["epoch"], e["seq"])
        if key in seen:
            dup += 1
            violation("unique", "(epoch %d, seq %d) answered to %s and %s" % (key + (seen[key]["body"], e["body"])), seen[key], e)
        seen[key] = e
        if e["epoch"] != epoch:
            violation("unique", "answered epoch %d differs from the table's %d" % (e["epoch"], epoch), e)
        elif by_seq.get(e["seq"]) != e["body"]:
            violation("unique", "seq %d holds %r, answered for %s" % (e["seq"], by_seq.get(e["seq"]), e["body"]), e)
    ordered = []
    for e in pubs:
        seqs = [e["seq"]] if e["via"] == "http" else by_body.get(e["body"], [])
        if len(seqs) == 1:
            ordered.append((e["t0"], e["t"], seqs[0], e))
    # For every pair a, b with a answered before b was sent: seq(a) < seq(b). Sorting by
    # send time, the highest seq answered before each send must be below its seq.
    ordered.sort(key=lambda x: x[1])
    by_send = sorted(ordered, key=lambda x: x[0])
    i = 0
    best = None
    order_bad = 0
    for t0, t1, seq, e in by_send:
        while i < len(ordered) and ordered[i][1] < t0:
            if best is None or ordered[i][2] > best[2]:
                best = ordered[i]
            i += 1
        if best is not None and best[2] >= seq:
            order_bad += 1
            violation("order", "%s (seq %d) answered before %s was sent, which got seq %d" % (best[3]["body"], best[2], e["body"], seq), best[3], e)

    # 3. Dead letters: at most one per message and subscription (repeats with the same key
    #    after a crash are counted apart), only after five deliveries, and every message
    #    refused five times is there.
    dlq_repeats = 0
    dlq_total = 0
    forced_total = 0
    for s in SUBS:
        got = {}
        for seq, ep, idem, headers in stored["dlq"].get(s, []):
            env = json.loads(headers)
            got.setdefault(env["src_seq"], []).append((idem, env))
        dlq_total += len(got)
        dlv = {}
        last_refusal = {}
        for e in hist:
            if e["k"] == "dlv" and e["sub"] == s:
                dlv.setdefault(e["body"], []).append(e)
            if e["k"] == "nack" and e["sub"] == s and poisoned(e["body"]):
                n = sum(1 for x in dlv.get(e["body"], []))
                if (s == "ws" and e["attempt"] >= MAX_DELIVERIES) or (s == "amqp" and n >= MAX_DELIVERIES):
                    last_refusal[e["body"]] = e
        for src, copies in got.items():
            body = by_seq.get(src)
            keys = {k for k, _ in copies}
            if len(keys) > 1:
                violation("dlq", "seq %d dead-lettered under %d keys" % (src, len(keys)), *[c for _, c in copies])
            if len(copies) > 1:
                dlq_repeats += len(copies) - 1
                if not trial["crashes_broker"]:
                    violation("dlq", "seq %d dead-lettered %d times in a trial where no broker crashed" % (src, len(copies)))
            env = copies[0][1]
            if src in forced[s]:
                forced_total += 1
                continue
            if env["attempts"] < MAX_DELIVERIES:
                violation("dlq", "seq %d dead-lettered after %d attempts" % (src, env["attempts"]), env)
            if body is not None and not poisoned(body):
                violation("dlq", "seq %d (%s) dead-lettered though never refused five times" % (src, body), env,
                          *dlv.get(body, []))
            if s == "ws" and body is not None and not any(e["attempt"] >= MAX_DELIVERIES for e in dlv.get(body, [])):
                violation("dlq", "seq %d dead-lettered before its fifth delivery" % src, env, *dlv.get(body, []))
        end = stored["t"]
        for body, e in last_refusal.items():
            seqs = by_body.get(body, [])
            if e["t"] + DLQ_HOLD + 4 < end and not any(q in got for q in seqs):
                violation("dlq", "%s refused on its fifth delivery to %s and never dead-lettered" % (body, s), e)

    # 4. A stored cursor never passes an unsettled message: every stored seq at or below a
    #    sampled cursor was acknowledged before the sample, or dead-lettered.
    settled_at = {s: {} for s in SUBS}
    for e in hist:
        if e["k"] == "ack":
            for q in ([e["seq"]] if "seq" in e else by_body.get(e["body"], [])):
                settled_at[e["sub"]].setdefault(q, e["t"])
    dlq_seqs = {s: set() for s in SUBS}
    for s in SUBS:
        for seq, ep, idem, headers in stored["dlq"].get(s, []):
            dlq_seqs[s].add(json.loads(headers)["src_seq"])
    seqs_sorted = sorted(by_seq)
    cursor_bad = 0
    checked = 0
    for c in cursors:
        s = c["sub"]
        if s not in SUBS or c["epoch"] != epoch:
            continue
        checked += 1
        for q in seqs_sorted:
            if q > c["cursor"]:
                break
            t = settled_at[s].get(q)
            if (t is None or t > c["t"]) and q not in dlq_seqs[s]:
                cursor_bad += 1
                violation("cursor", "%s cursor %d stored by %.3f passes seq %d (%s), %s" % (
                    s, c["cursor"], c["t"], q, by_seq[q], "never acked" if t is None else "acked at %.3f" % t), c)
                break

    # The paused broker stands down: once a consumer attached to another broker during the
    # pause, nothing reaches the paused broker's sticky consumer after the resume, and its
    # connection is ended.
    takeovers = 0
    in_flight_at_pause = 0
    for f in faults:
        if f["what"] != "pause":
            continue
        took = [e for e in hist if e["k"] == "attach" and e["sub"] == "ws" and e["broker"] != f["broker"]
                and f["t"] <= e["t"] <= f["until"]]
        if not took:
            continue
        takeovers += 1
        # A broker that takes a subscription over from another does not dispatch for one
        # lease (2 s): a lower bound, which only a premature dispatch can break.
        earlier = [e for e in hist if e["k"] == "attach" and e["sub"] == "ws" and e["broker"] == took[0]["broker"]
                   and e["t"] < f["t"]]
        if not earlier and "t0" in took[0]:
            first = [e for e in hist if e["k"] == "dlv" and e["sub"] == "ws" and e["broker"] == took[0]["broker"]]
            first.sort(key=lambda e: e["t"])
            if first and first[0]["t"] < took[0]["t0"] + 2.0:
                violation("lease", "broker %d delivered %.3f s after the connection that took the subscription over" % (
                    took[0]["broker"], first[0]["t"] - took[0]["t0"]), took[0], first[0])
        # The one delivery the sticky consumer's sender may have been writing when the pause
        # hit completes after the resume (a lease is checked before a send, not during it);
        # a second one is a dispatch after the lease ran out.
        late = [e for e in hist if e["k"] == "dlv" and e.get("who") == "sticky" and e["t"] > f["until"]]
        in_flight_at_pause += min(len(late), 1)
        if len(late) > 1:
            violation("lease", "broker %d delivered %d messages after its resume although broker %d took the "
                      "subscription over" % (f["broker"], len(late), took[0]["broker"]), f, took[0], *late)
        if not any(e["k"] == "stooddown" and e["t"] > f["until"] for e in hist):
            violation("lease", "broker %d did not stand down after its resume" % f["broker"], f, took[0])

    for e in hist:
        if e["k"] in ("error", "drain-timeout"):
            violation("harness", e["k"], e)

    fails = sum(1 for e in hist if e["k"] == "pubfail")
    dlvs = sum(1 for e in hist if e["k"] == "dlv")
    print("trial seed=%d scenario=%s answered=%d (http %d, amqp %d) unanswered=%d stored=%d deliveries=%d "
          "faults=%d cursor-samples=%d dead-letters=%d forced-dead-letters=%d dlq-repeats=%d lost=%d undelivered=%d dup-seqs=%d "
          "stored-twice=%d order=%d cursor=%d paused-takeovers=%d stood-down=%d sent-after-resume=%d violations=%d" % (
              trial["seed"], trial["scenario"], len(pubs), sum(1 for e in pubs if e["via"] == "http"),
              sum(1 for e in pubs if e["via"] == "amqp"), fails, len(rows), dlvs, len(faults), checked, dlq_total,
              forced_total, dlq_repeats, len(lost), undelivered, dup, len(twice), order_bad, cursor_bad, takeovers,
              sum(1 for e in hist if e["k"] == "stooddown"), in_flight_at_pause, len(bad)))
    for b in bad[:40]:
        print(b)
    return 1 if bad else 0


def summary(paths):
    """Totals per scenario over the trial lines of chaos_test outputs."""
    totals = {}
    for path in paths:
        with open(path, errors="replace") as f:
            for line in f:
                if not line.startswith("trial seed="):
                    continue
                fields = dict(re.findall(r"([a-z-]+)=(\d+|[a-z-]+)", line))
                answered = int(re.search(r"answered=(\d+)", line).group(1))
                t = totals.setdefault(fields["scenario"], {"trials": 0, "failed": 0, "answered": 0})
                t["trials"] += 1
                t["answered"] += answered
                t["failed"] += 1 if int(fields.get("violations", 0)) else 0
                for k, v in fields.items():
                    if k not in ("seed", "scenario", "answered") and v.isdigit():
                        t[k] = t.get(k, 0) + int(v)
    for name, t in sorted(totals.items()):
        print(name, " ".join("%s=%d" % kv for kv in t.items()))
    return 1 if any(t["failed"] for t in totals.values()) else 0


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "summary":
        return summary(sys.argv[2:])
    if len(sys.argv) != 3 or sys.argv[1] not in ("load", "check"):
        print(__doc__, file=sys.stderr)
        return 2
    if sys.argv[1] == "load":
        Load(sys.argv[2]).run()
        return 0
    return check(sys.argv[2])


if __name__ == "__main__":
    sys.exit(main())
