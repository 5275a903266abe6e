/*
 * The floor of bench/instructions.py: bench/limit.c's EVALSHA loop (one key,
 * two integer arguments, plain hiredis, one blocking connection, one request
 * in flight, no logging) without its clocks, latency list and report, so that
 * a callgrind run of it counts the calls and little else.
 *
 * Usage: floor HOST PORT SHA KEY A B CALLS WARMUP
 *
 * Runs WARMUP calls, then CALLS calls, and prints one line:
 *   calls=N first=X last=Y
 * where X and Y are the first element of the first and of the last measured
 * reply (the script's counter), so the caller can check that every call ran.
 * Any other reply than an array of integers ends the program with status 1.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <hiredis/hiredis.h>

static long parse_count(const char* text, const char* what) {
    char* end = NULL;
    errno = 0;
    const long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 100000000L) {
        fprintf(stderr, "floor: bad %s: %s\n", what, text);
        exit(2);
    }
    return value;
}

/* One EVALSHA; returns the first element of the reply, an array of integers. */
static long long call_once(redisContext* c, int argc, const char** argv, const size_t* lengths) {
    redisReply* reply = redisCommandArgv(c, argc, argv, lengths);
    if (reply == NULL) {
        fprintf(stderr, "floor: no reply: %s\n", c->err ? c->errstr : "unknown error");
        exit(1);
    }
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements < 1) {
        fprintf(stderr, "floor: unexpected reply type %d: %.*s\n", reply->type,
                reply->type == REDIS_REPLY_ERROR ? (int)reply->len : 0,
                reply->type == REDIS_REPLY_ERROR ? reply->str : "");
        exit(1);
    }
    long long first = 0;
    for (size_t i = 0; i < reply->elements; ++i) {
        if (reply->element[i]->type != REDIS_REPLY_INTEGER) {
            fprintf(stderr, "floor: element %zu of the reply is not an integer\n", i);
            exit(1);
        }
        if (i == 0) {
            first = reply->element[i]->integer;
        }
    }
    freeReplyObject(reply);
    return first;
}

int main(int argc, char** argv) {
    if (argc != 9) {
        fprintf(stderr, "usage: %s HOST PORT SHA KEY A B CALLS WARMUP\n", argv[0]);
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
    if (calls < 1) {
        fprintf(stderr, "floor: the call count must be at least 1\n");
        return 2;
    }

    struct timeval timeout = {10, 0};
    redisContext* c = redisConnectWithTimeout(host, port, timeout);
    if (c == NULL || c->err) {
        fprintf(stderr, "floor: connect failed: %s\n", c ? c->errstr : "allocation failure");
        return 1;
    }

    const char* command[] = {"EVALSHA", sha, "1", key, a, b};
    const size_t lengths[] = {7, strlen(sha), 1, strlen(key), strlen(a), strlen(b)};
    const int command_argc = (int)(sizeof command / sizeof command[0]);

    for (long i = 0; i < warmup; ++i) {
        call_once(c, command_argc, command, lengths);
    }
    const long long first = call_once(c, command_argc, command, lengths);
    long long last = first;
    for (long i = 1; i < calls; ++i) {
        last = call_once(c, command_argc, command, lengths);
    }
    redisFree(c);
    printf("calls=%ld first=%lld last=%lld\n", calls, first, last);
    return 0;
}
