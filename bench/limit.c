/*
 * The floor the engine is measured against: the same EVALSHA (one key, two
 * integer arguments) sent through plain hiredis on one blocking connection,
 * one request in flight, no logging.
 *
 * Usage: limit HOST PORT SHA KEY A B CALLS WARMUP [LATENCY_FILE]
 *
 * Prints one line of key=value pairs:
 *   calls=N wall_s=... calls_per_s=... cpu_us_per_call=... p50_us=... p99_us=...
 * CPU time is this process's user + system time (getrusage) over the measured
 * calls only; latencies come from CLOCK_MONOTONIC around each call. With
 * LATENCY_FILE, the per-call latencies are written there as native-endian
 * 64-bit nanosecond counts, in call order.
 *
 * Only redisConnectWithTimeout, redisCommandArgv, freeReplyObject and
 * redisFree are used, so it builds against hiredis 0.14 and 1.x alike.
 */
#include <errno.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>

#include <hiredis/hiredis.h>

static uint64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static double cpu_seconds(void) {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6 +
           (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec / 1e6;
}

static int compare_u64(const void* a, const void* b) {
    const uint64_t x = *(const uint64_t*)a;
    const uint64_t y = *(const uint64_t*)b;
    return (x > y) - (x < y);
}

/* Nearest rank: the smallest sample with at least `percent` % of the samples
 * at or below it (integer arithmetic, so no rounding surprises). */
static uint64_t percentile(const uint64_t* sorted, size_t n, unsigned percent) {
    size_t rank = (n * percent + 99) / 100;
    if (rank < 1) rank = 1;
    return sorted[rank - 1];
}

static long parse_count(const char* text, const char* what) {
    char* end = NULL;
    errno = 0;
    const long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 100000000L) {
        fprintf(stderr, "limit: bad %s: %s\n", what, text);
        exit(2);
    }
    return value;
}

/* One EVALSHA; the reply must be an array of integers, as the engine expects. */
static int64_t call_once(redisContext* c, int argc, const char** argv, const size_t* lengths) {
    redisReply* reply = redisCommandArgv(c, argc, argv, lengths);
    if (reply == NULL) {
        fprintf(stderr, "limit: no reply: %s\n", c->err ? c->errstr : "unknown error");
        exit(1);
    }
    int64_t sum = 0;
    if (reply->type == REDIS_REPLY_ARRAY) {
        for (size_t i = 0; i < reply->elements; ++i) {
            if (reply->element[i]->type == REDIS_REPLY_INTEGER) {
                sum += (int64_t)reply->element[i]->integer;
            }
        }
    } else if (reply->type == REDIS_REPLY_INTEGER) {
        sum = (int64_t)reply->integer;
    } else {
        fprintf(stderr, "limit: unexpected reply type %d: %.*s\n", reply->type,
                reply->type == REDIS_REPLY_ERROR ? (int)reply->len : 0,
                reply->type == REDIS_REPLY_ERROR ? reply->str : "");
        exit(1);
    }
    freeReplyObject(reply);
    return sum;
}

int main(int argc, char** argv) {
    if (argc != 9 && argc != 10) {
        fprintf(stderr, "usage: %s HOST PORT SHA KEY A B CALLS WARMUP [LATENCY_FILE]\n", argv[0]);
        return 2;
    }
    const char* host = argv[1];
    const int port = (int)parse_count(argv[2], "port");
    const char* sha = argv[3];
    const char* key = argv[4];
    const char* a = argv[5];
    const char* b = argv[6];
    const long calls = parse_count(argv[7], "call count");
    const long warmup = parse_count(argv[8], "warm-up count");
    const char* latency_file = argc == 10 ? argv[9] : NULL;
    if (calls < 1) {
        fprintf(stderr, "limit: the call count must be at least 1\n");
        return 2;
    }

    uint64_t* latencies = malloc((size_t)calls * sizeof *latencies);
    if (latencies == NULL) {
        fprintf(stderr, "limit: out of memory\n");
        return 1;
    }
    /* Touch every page now rather than inside the measured loop. */
    memset(latencies, 0, (size_t)calls * sizeof *latencies);

    struct timeval timeout = {2, 0};
    redisContext* c = redisConnectWithTimeout(host, port, timeout);
    if (c == NULL || c->err) {
        fprintf(stderr, "limit: connect failed: %s\n", c ? c->errstr : "allocation failure");
        return 1;
    }

    const char* command[] = {"EVALSHA", sha, "1", key, a, b};
    const size_t lengths[] = {7, strlen(sha), 1, strlen(key), strlen(a), strlen(b)};
    const int command_argc = (int)(sizeof command / sizeof command[0]);

    volatile int64_t sink = 0;
    for (long i = 0; i < warmup; ++i) {
        sink += call_once(c, command_argc, command, lengths);
    }

    const double cpu_start = cpu_seconds();
    const uint64_t wall_start = now_ns();
    for (long i = 0; i < calls; ++i) {
        const uint64_t started = now_ns();
        sink += call_once(c, command_argc, command, lengths);
        latencies[i] = now_ns() - started;
    }
    const uint64_t wall_ns = now_ns() - wall_start;
    const double cpu = cpu_seconds() - cpu_start;
    (void)sink;

    redisFree(c);

    if (latency_file != NULL) {
        FILE* out = fopen(latency_file, "wb");
        if (out == NULL || fwrite(latencies, sizeof *latencies, (size_t)calls, out) != (size_t)calls ||
            fclose(out) != 0) {
            fprintf(stderr, "limit: cannot write %s: %s\n", latency_file, strerror(errno));
            return 1;
        }
    }

    qsort(latencies, (size_t)calls, sizeof *latencies, compare_u64);
    const double wall_s = (double)wall_ns / 1e9;
    printf("calls=%ld wall_s=%.6f calls_per_s=%.1f cpu_us_per_call=%.3f p50_us=%.3f p99_us=%.3f\n",
           calls, wall_s, (double)calls / wall_s, cpu * 1e6 / (double)calls,
           (double)percentile(latencies, (size_t)calls, 50) / 1e3,
           (double)percentile(latencies, (size_t)calls, 99) / 1e3);
    free(latencies);
    return 0;
}
