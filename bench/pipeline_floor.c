/*
 * The floor of bench/pipeline.py: one request of five EVALSHA calls (one key
 * each, one integer argument) through plain hiredis on one blocking
 * connection, all five appended with redisAppendCommand, then their five
 * replies read with redisGetReply. No logging, no retries.
 *
 * Usage: pipeline_floor HOST PORT SHA KEY1 KEY2 KEY3 KEY4 KEY5
 *
 * Connects once, prints "ready", then reads commands from standard input, one
 * a line, until it ends:
 *   run SECONDS     requests back to back until SECONDS have passed
 * and answers each with one line of key=value pairs:
 *   requests=N errors=E wall_s=... cpu_s=...
 * where E counts the calls whose reply was a server error, and cpu_s is this
 * process's user + system time (getrusage) over the requests only. Any reply
 * other than an integer or an error, or a connection failure, ends the
 * program with status 1.
 *
 * Only redisConnectWithTimeout, redisSetTimeout, redisAppendCommand,
 * redisGetReply, freeReplyObject and redisFree are used, so it builds against hiredis 0.14
 * and 1.x alike.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>

#include <hiredis/hiredis.h>

#define CALLS 5
/* Every run stops after this many requests even if its time is not up. */
#define MAX_REQUESTS 5000000L

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static double cpu_seconds(void) {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6 +
           (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec / 1e6;
}

/* One request: five EVALSHA written in one go, then their replies in order.
 * Returns how many of them the server answered with an error. */
static int request(redisContext* c, const char* sha, char* const* keys) {
    for (int i = 0; i < CALLS; ++i) {
        if (redisAppendCommand(c, "EVALSHA %s 1 %s 1", sha, keys[i]) != REDIS_OK) {
            fprintf(stderr, "pipeline_floor: cannot append: %s\n", c->errstr);
            exit(1);
        }
    }
    int errors = 0;
    for (int i = 0; i < CALLS; ++i) {
        void* raw = NULL;
        if (redisGetReply(c, &raw) != REDIS_OK || raw == NULL) {
            fprintf(stderr, "pipeline_floor: no reply: %s\n", c->err ? c->errstr : "unknown error");
            exit(1);
        }
        redisReply* reply = raw;
        if (reply->type == REDIS_REPLY_ERROR) {
            ++errors;
        } else if (reply->type != REDIS_REPLY_INTEGER) {
            fprintf(stderr, "pipeline_floor: unexpected reply type %d\n", reply->type);
            exit(1);
        }
        freeReplyObject(reply);
    }
    return errors;
}

int main(int argc, char** argv) {
    if (argc != 4 + CALLS) {
        fprintf(stderr, "usage: %s HOST PORT SHA KEY1 KEY2 KEY3 KEY4 KEY5\n", argv[0]);
        return 2;
    }
    char* end = NULL;
    errno = 0;
    const long port = strtol(argv[2], &end, 10);
    if (errno != 0 || end == argv[2] || *end != '\0' || port < 1 || port > 65535) {
        fprintf(stderr, "pipeline_floor: bad port: %s\n", argv[2]);
        return 2;
    }
    const char* sha = argv[3];
    char* const* keys = argv + 4;

    struct timeval timeout = {1, 0}; /* the other contenders' timeout_ms, 1000 */
    redisContext* c = redisConnectWithTimeout(argv[1], (int)port, timeout);
    if (c == NULL || c->err) {
        fprintf(stderr, "pipeline_floor: connect failed: %s\n", c ? c->errstr : "allocation failure");
        return 1;
    }
    /* Replies must come within the same limit as the other contenders'. */
    if (redisSetTimeout(c, timeout) != REDIS_OK) {
        fprintf(stderr, "pipeline_floor: cannot set the timeout: %s\n", c->errstr);
        return 1;
    }
    printf("ready\n");
    fflush(stdout);

    char line[128];
    while (fgets(line, sizeof line, stdin) != NULL) {
        double seconds = 0;
        if (sscanf(line, "run %lf", &seconds) != 1 || !(seconds > 0)) {
            fprintf(stderr, "pipeline_floor: bad command: %s", line);
            return 2;
        }
        long requests = 0, errors = 0;
        const double cpu_start = cpu_seconds();
        const double start = now_s();
        const double stop = start + seconds;
        double now = start;
        while (requests < MAX_REQUESTS) {
            errors += request(c, sha, keys);
            ++requests;
            now = now_s();
            if (now >= stop) {
                break;
            }
        }
        const double cpu = cpu_seconds() - cpu_start;
        printf("requests=%ld errors=%ld wall_s=%.6f cpu_s=%.6f\n", requests, errors, now - start, cpu);
        fflush(stdout);
    }
    redisFree(c);
    return 0;
}
