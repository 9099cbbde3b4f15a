/* AMQP load client on librabbitmq: 1 KiB bodies, a durable queue on the default exchange,
 * mandatory publishes in confirm mode. Prints rates, latency percentiles and the broker's CPU
 * microseconds per message (utime+stime of --pid from /proc), and the engine's (--dbpid).
 *
 *   amqp_bench --port 5672 --token T --pid 1234 [--dbpid 1233] [--shape all|confirm1|confirm16|window256|drain|latency]
 *              [--seconds 10] [--backlog 100000] [--rate 1000]
 */
#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

/* Each selected shape opens its own connections, puts load on the broker, measures elapsed time
   and CPU ticks around it, and hands the totals to report, which turns them into rates and
   per-message figures. main runs the shapes one after another, so their loads never overlap. The
   settings below are written by main before a thread exists and are only read afterwards, which is
   why they need no lock. A failed setup step, publish or consume ends the process through die, so
   no figures are printed for that shape. */
static int port = 5672;
static const char* token = "";
static int pid = 0;
static int dbpid = 0;
static double seconds = 10;
static long backlog = 100000;
static int rate = 1000;
/* Filled once in main and then shared read-only by the publishers; shapeLatency stamps its
   messages and therefore works on a copy. */
static char body[1024];

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Answers 0 for a pid that was not given or whose stat file can't be opened, so callers need no
   separate check. */
static long long ticksOf(int which) {
  if (which <= 0) return 0;
  char path[64], buf[4096];
  snprintf(path, sizeof path, "/proc/%d/stat", which);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  /* The command name in parentheses may itself contain spaces or ")", so counting fields is only
     reliable after the last ")". */
  char* p = strrchr(buf, ')');
  if (!p) return 0;
  long long ut = 0, st = 0;
  /* fields after ")": state(3) ... utime(14) stime(15) */
  int field = 2;
  /* The command name was field 2, so the first token here becomes field 3. strtok keeps hidden
     static state; this works because ticks are read from the main thread only. */
  for (char* tok = strtok(p + 1, " "); tok; tok = strtok(NULL, " ")) {
    ++field;
    if (field == 14) ut = atoll(tok);
    if (field == 15) {
      st = atoll(tok);
      break;
    }
  }
  return ut + st;
}

/* CPU ticks used so far by the broker and the engine. */
struct cpu {
  long long broker, engine;
};
static struct cpu cpuTicks(void) {
  struct cpu c = {ticksOf(pid), ticksOf(dbpid)};
  return c;
}
static struct cpu cpuSince(struct cpu c0) {
  struct cpu c = cpuTicks();
  c.broker -= c0.broker;
  c.engine -= c0.engine;
  return c;
}

static void die(const char* what) {
  fprintf(stderr, "amqp_bench: %s\n", what);
  exit(1);
}

/* Logs in as "bench" with the token as the PLAIN password, asking for frames of up to 131072 bytes
   and no heartbeats, so a connection may sit idle between calls. All later calls use channel 1,
   opened here. A librabbitmq connection must not be shared between threads without locking, so
   each thread calls this for itself. */
static amqp_connection_state_t connectTo(void) {
  amqp_connection_state_t c = amqp_new_connection();
  amqp_socket_t* s = amqp_tcp_socket_new(c);
  if (amqp_socket_open(s, "127.0.0.1", port) != 0) die("connect");
  amqp_rpc_reply_t r = amqp_login(c, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "bench", token);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) die("login refused");
  amqp_channel_open(c, 1);
  if (amqp_get_rpc_reply(c).reply_type != AMQP_RESPONSE_NORMAL) die("channel.open");
  return c;
}

/* The flags are passive 0, durable 1, exclusive 0, auto-delete 0. Non-exclusive matters because
   the drain and latency shapes consume over a different connection than the one that declares. */
static void declare(amqp_connection_state_t c, const char* q) {
  amqp_queue_declare(c, 1, amqp_cstring_bytes(q), 0, 1, 0, 0, amqp_empty_table);
  if (amqp_get_rpc_reply(c).reply_type != AMQP_RESPONSE_NORMAL) die("queue.declare");
}

static void confirmSelect(amqp_connection_state_t c) {
  amqp_confirm_select(c, 1);
  if (amqp_get_rpc_reply(c).reply_type != AMQP_RESPONSE_NORMAL) die("confirm.select");
}

/* The empty exchange name routes by queue name. With mandatory set, a message that reaches no
   queue comes back as basic.return instead of vanishing silently. */
static void publish(amqp_connection_state_t c, const char* q, const char* b, size_t n) {
  amqp_bytes_t bb = {n, (void*)b};
  if (amqp_basic_publish(c, 1, amqp_empty_bytes, amqp_cstring_bytes(q), 1, 0, NULL, bb) != 0) die("publish");
}

/* Waits for one confirm; returns 1 for an ack, 0 for a nack. Returns are skipped. */
static int waitConfirm(amqp_connection_state_t c) {
  amqp_frame_t f;
  for (;;) {
    /* Decoded frames live in the connection's memory pools; without this release they would pile
       up over a long run. */
    amqp_maybe_release_buffers(c);
    if (amqp_simple_wait_frame(c, &f) != AMQP_STATUS_OK) die("connection lost");
    /* Skips header and body frames, such as those that follow a basic.return. */
    if (f.frame_type != AMQP_FRAME_METHOD) continue;
    if (f.payload.method.id == AMQP_BASIC_ACK_METHOD) return 1;
    if (f.payload.method.id == AMQP_BASIC_NACK_METHOD) return 0;
    if (f.payload.method.id == AMQP_BASIC_RETURN_METHOD) fprintf(stderr, "unexpected return\n");
  }
}

static int cmpd(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  /* Yields -1, 0 or 1. Returning x - y as an int would cut differences below one second to 0 and
     break the sort. */
  return x < y ? -1 : x > y;
}

static void report(const char* shape, long msgs, double secs, struct cpu ticks, double* lat, long nlat) {
  /* CPU microseconds per message that one tick stands for. With 100 ticks per second and 10000
     messages this is 1, so 250 ticks print as 250 us/msg. Zero messages give 0 rather than a
     division by zero. */
  double per = msgs > 0 ? 1e6 / (double)sysconf(_SC_CLK_TCK) / (double)msgs : 0;
  double us = (double)ticks.broker * per, dbus = (double)ticks.engine * per;
  printf("%-44s %9ld msgs %7.2f s %10.0f msgs/s", shape, msgs, secs, msgs / secs);
  if (nlat > 0) {
    /* Sorts the caller's array in place, so sample order is lost. With 1000 samples the lines
       below pick indexes 500, 900, 990 and 999; integer division keeps each index below nlat. */
    qsort(lat, (size_t)nlat, sizeof *lat, cmpd);
    printf("  p50 %.3f ms p90 %.3f ms p99 %.3f ms max %.3f ms", lat[nlat / 2] * 1e3, lat[nlat * 9 / 10] * 1e3,
           lat[nlat * 99 / 100] * 1e3, lat[nlat - 1] * 1e3);
  }
  if (pid > 0) printf("  broker %.1f CPU us/msg", us);
  if (dbpid > 0) printf("  engine %.1f CPU us/msg", dbus);
  printf("\n");
  fflush(stdout);
}

/* --- one publisher waiting for each confirm --- */
struct pubArgs {
  char q[64];
  double until;
  long sent;
  double* lat;
  long nlat, cap;
};

static void* confirmEach(void* arg) {
  struct pubArgs* a = arg;
  amqp_connection_state_t c = connectTo();
  declare(c, a->q);
  confirmSelect(c);
  /* The deadline is on now()'s clock and is checked only before a publish, so a message already
     sent is still waited for and counted. */
  while (now() < a->until) {
    double t0 = now();
    publish(c, a->q, body, sizeof body);
    if (!waitConfirm(c)) die("nack");
    /* Samples stop at cap while sent goes on counting, so the rate stays right even when the
       latency array is full. */
    if (a->nlat < a->cap) a->lat[a->nlat++] = now() - t0;
    a->sent++;
  }
  amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(c);
  return NULL;
}

static void shapeConfirm(int conns) {
  struct pubArgs* args = calloc((size_t)conns, sizeof *args);
  pthread_t* th = calloc((size_t)conns, sizeof *th);
  /* One deadline for all threads, fixed before they connect, so connection setup comes out of the
     measured time. */
  double until = now() + seconds;
  struct cpu c0 = cpuTicks();
  double t0 = now();
  for (int i = 0; i < conns; ++i) {
    snprintf(args[i].q, sizeof args[i].q, "bench_confirm%d_%d_%d", conns, (int)getpid(), i);
    args[i].until = until;
    args[i].cap = 1000000;
    args[i].lat = malloc(sizeof(double) * (size_t)args[i].cap);
    pthread_create(&th[i], NULL, confirmEach, &args[i]);
  }
  long total = 0, nlat = 0;
  for (int i = 0; i < conns; ++i) {
    pthread_join(th[i], NULL);
    total += args[i].sent;
    nlat += args[i].nlat;
  }
  double secs = now() - t0;
  struct cpu ticks = cpuSince(c0);
  /* Asks for at least one element, since malloc(0) may return NULL. */
  double* lat = malloc(sizeof(double) * (size_t)(nlat > 0 ? nlat : 1));
  long k = 0;
  for (int i = 0; i < conns; ++i) {
    /* Pools the samples of all connections, so the percentiles describe every recorded message and
       not an average of per-connection figures. */
    memcpy(lat + k, args[i].lat, sizeof(double) * (size_t)args[i].nlat);
    k += args[i].nlat;
    free(args[i].lat);
  }
  char name[64];
  snprintf(name, sizeof name, "%d connection%s, wait for each confirm", conns, conns > 1 ? "s" : "");
  report(name, total, secs, ticks, lat, nlat);
  free(lat);
  free(args);
  free(th);
}

/* Publishes n messages (or, with n 0, until the time end) keeping up to window confirms
 * outstanding; answers the number confirmed. */
static long publishWindow(amqp_connection_state_t c, const char* q, long n, int window, double end) {
  long sent = 0, confirmed = 0;
  for (;;) {
    int more = n > 0 ? sent < n : now() < end;
    /* Fills the window, after which each confirm makes room for one more publish: with window 256,
       256 go out, one confirm arrives, then message 257 is sent. */
    while (more && sent - confirmed < window) {
      publish(c, q, body, sizeof body);
      sent++;
      more = n > 0 ? sent < n : now() < end;
    }
    /* Leaves only when nothing is outstanding, so on return each counted message has been acked by
       the broker. */
    if (!more && confirmed == sent) break;
    if (!waitConfirm(c)) die("nack");
    confirmed++;
  }
  return confirmed;
}

static void shapeWindow(void) {
  char q[64];
  snprintf(q, sizeof q, "bench_window_%d", (int)getpid());
  amqp_connection_state_t c = connectTo();
  declare(c, q);
  confirmSelect(c);
  struct cpu c0 = cpuTicks();
  double t0 = now();
  long n = publishWindow(c, q, 0, 256, now() + seconds);
  report("1 connection, 256 confirms outstanding", n, now() - t0, cpuSince(c0), NULL, 0);
  amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(c);
}

static void shapeDrain(void) {
  char q[64];
  snprintf(q, sizeof q, "bench_drain_%d", (int)getpid());
  amqp_connection_state_t p = connectTo();
  declare(p, q);
  confirmSelect(p);
  /* The end time of 0 is ignored while backlog is positive. The publisher is closed before the
     clock starts, so only consuming is timed. */
  publishWindow(p, q, backlog, 256, 0);
  amqp_connection_close(p, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(p);

  amqp_connection_state_t c = connectTo();
  /* A non-global prefetch applies to consumers started later on the channel, so this has to come
     before basic.consume. */
  amqp_basic_qos(c, 1, 0, 256, 0);
  if (amqp_get_rpc_reply(c).reply_type != AMQP_RESPONSE_NORMAL) die("qos");
  amqp_basic_consume(c, 1, amqp_cstring_bytes(q), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
  if (amqp_get_rpc_reply(c).reply_type != AMQP_RESPONSE_NORMAL) die("consume");
  struct cpu c0 = cpuTicks();
  double t0 = now();
  long got = 0;
  while (got < backlog) {
    amqp_envelope_t env;
    amqp_maybe_release_buffers(c);
    /* The 30 seconds limit the wait for one message, not the whole drain. */
    struct timeval tv = {30, 0};
    amqp_rpc_reply_t r = amqp_consume_message(c, &env, &tv, 0);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) die("consume stalled");
    amqp_basic_ack(c, 1, env.delivery_tag, 0);
    /* The envelope owns its message memory; it is freed only after its delivery tag has been used
       for the ack. */
    amqp_destroy_envelope(&env);
    got++;
  }
  char name[80];
  snprintf(name, sizeof name, "drain %ld backlog, prefetch 256, ack each", backlog);
  report(name, got, now() - t0, cpuSince(c0), NULL, 0);
  amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(c);
}

/* Shared by shapeLatency and its consumer thread. lat has room for n samples, and the consumer
   stops at n, so it can't overrun. */
struct latArgs {
  char q[64];
  long n;
  double* lat;
  long nlat;
};

static void* latConsumer(void* arg) {
  struct latArgs* a = arg;
  amqp_connection_state_t c = connectTo();
  amqp_basic_qos(c, 1, 0, 256, 0);
  amqp_get_rpc_reply(c);
  amqp_basic_consume(c, 1, amqp_cstring_bytes(a->q), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
  if (amqp_get_rpc_reply(c).reply_type != AMQP_RESPONSE_NORMAL) die("consume");
  while (a->nlat < a->n) {
    amqp_envelope_t env;
    amqp_maybe_release_buffers(c);
    struct timeval tv = {30, 0};
    amqp_rpc_reply_t r = amqp_consume_message(c, &env, &tv, 0);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) die("latency consumer stalled");
    double sent = 0;
    /* The first bytes of the body hold the publisher's now(). Both ends run in this process on the
       same monotonic clock, so the difference is a true one-way delay. memcpy avoids assuming that
       the body is aligned for a double. */
    memcpy(&sent, env.message.body.bytes, sizeof sent);
    a->lat[a->nlat++] = now() - sent;
    amqp_basic_ack(c, 1, env.delivery_tag, 0);
    amqp_destroy_envelope(&env);
  }
  amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(c);
  return NULL;
}

static void shapeLatency(void) {
  struct latArgs a;
  memset(&a, 0, sizeof a);
  snprintf(a.q, sizeof a.q, "bench_latency_%d", (int)getpid());
  a.n = (long)(seconds * rate);
  a.lat = malloc(sizeof(double) * (size_t)a.n);
  amqp_connection_state_t p = connectTo();
  /* Must come before the consumer thread starts, because latConsumer subscribes without declaring
     the queue. */
  declare(p, a.q);
  confirmSelect(p);
  pthread_t th;
  pthread_create(&th, NULL, latConsumer, &a);
  /* Gives the consumer time to connect and subscribe, so that its setup does not show up as
     latency of the first messages. */
  usleep(300000);
  struct cpu c0 = cpuTicks();
  double t0 = now();
  long sent = 0, confirmed = 0;
  char msg[sizeof body];
  memcpy(msg, body, sizeof msg);
  while (sent < a.n) {
    /* Due times count from t0 and not from the previous send: at 1000 msgs/s message 5 is due at
       t0 + 5 ms, however late message 4 was. After a delay the loop sends without waiting until it
       has caught up. */
    double due = t0 + (double)sent / rate;
    double t = now();
    if (t < due) {
      /* confirms are read between sends so the publisher never falls behind */
      if (confirmed < sent) {
        amqp_frame_t f;
        struct timeval tv = {0, (long)((due - t) * 1e6)};
        if (amqp_simple_wait_frame_noblock(p, &f, &tv) == AMQP_STATUS_OK && f.frame_type == AMQP_FRAME_METHOD &&
            f.payload.method.id == AMQP_BASIC_ACK_METHOD)
          confirmed++;
      } else {
        usleep((useconds_t)((due - t) * 1e6));
      }
      /* An arriving frame can end the wait early, so the due time is checked again before sending. */
      continue;
    }
    /* Stamped just before the publish, so latency runs from the actual send and not from the due
       time. */
    double ts = now();
    memcpy(msg, &ts, sizeof ts);
    publish(p, a.q, msg, sizeof msg);
    sent++;
  }
  while (confirmed < sent) {
    if (!waitConfirm(p)) die("nack");
    confirmed++;
  }
  /* The thread writes into a, which lives on this stack frame, so it must have ended before the
     results are read or the function returns. */
  pthread_join(th, NULL);
  char name[64];
  snprintf(name, sizeof name, "publish -> deliver at %d msgs/s", rate);
  report(name, a.nlat, now() - t0, cpuSince(c0), a.lat, a.nlat);
  amqp_connection_close(p, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(p);
  free(a.lat);
}

int main(int argc, char** argv) {
  const char* shape = "all";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--port")) port = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--token")) token = argv[i + 1];
    else if (!strcmp(argv[i], "--pid")) pid = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--dbpid")) dbpid = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--shape")) shape = argv[i + 1];
    else if (!strcmp(argv[i], "--seconds")) seconds = atof(argv[i + 1]);
    else if (!strcmp(argv[i], "--backlog")) backlog = atol(argv[i + 1]);
    else if (!strcmp(argv[i], "--rate")) rate = atoi(argv[i + 1]);
    else die("unknown flag");
  }
  for (size_t i = 0; i < sizeof body; ++i) body[i] = (char)('a' + i % 26);
  int all = !strcmp(shape, "all");
  if (all || !strcmp(shape, "confirm1")) shapeConfirm(1);
  if (all || !strcmp(shape, "confirm16")) shapeConfirm(16);
  if (all || !strcmp(shape, "window256")) shapeWindow();
  if (all || !strcmp(shape, "drain")) shapeDrain();
  if (all || !strcmp(shape, "latency")) shapeLatency();
  return 0;
}
