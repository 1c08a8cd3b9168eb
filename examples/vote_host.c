/*
 * vote_host: a small host program on the vote server C API (libbromhub).
 *
 * It opens a gateway over UDP, waits for the gateway to register, starts a
 * vote (keys A to D), prints every answer as it arrives and stops after a
 * number of answers or a time-out; then it closes and destroys the server.
 *
 *   vote_host --local 127.0.0.1:6000 --gateway 127.0.0.1:6001 --answers 10
 *
 * The library calls back on its own threads. The callbacks print and leave
 * what the main thread waits for in atomic variables, which the main thread
 * looks at every few milliseconds until a deadline.
 */
#include <bromhub/bromhub.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <threads.h>
#include <time.h>

/* VOTE_SESSION is both the session the vote is started on and the only session whose results
   on_result counts; HIGHEST_KEY of 4 gives the letters A to D, since 'A' + 4 - 1 is 'D'. */
enum { VOTE_SESSION = 1, HIGHEST_KEY = 4 };

/* Exit statuses. */
enum { EXIT_DONE = 0, EXIT_INCOMPLETE = 1, EXIT_USAGE = 2, EXIT_NO_PORT = 3 };

static const char usage[] =
    "usage: vote_host --local IP:PORT --gateway IP:PORT [--answers N] [--timeout SECONDS]\n"
    "\n"
    "Opens the gateway at --gateway over UDP (this program listens on --local; port 0:\n"
    "any free port), waits for its registration, starts a vote with the keys A to D\n"
    "and prints each answer as it arrives. It stops after N answers (default: none,\n"
    "it runs until the time-out) or after SECONDS (default 10), then closes.\n"
    "exit status: 0 N answers arrived (or the time ran out with no N given), 1 no\n"
    "registration, the vote refused or fewer than N answers, 2 usage error,\n"
    "3 the local UDP port could not be opened\n";

/* What the callbacks have seen. */
static atomic_int registered;
/* The gateway's last answer to a session command: SeqNo << 8 | status; -1 none. */
static atomic_long session_reply = -1;
/* Only on_result increments this, and only for vote records of VOTE_SESSION; the main thread reads
   it through has_answers and the final report. */
static atomic_int answers;

static void on_register(uintptr_t server, const char* feature, const char* version, const char* name, const char* id) {
    (void)server;
    printf("gateway %s registered (feature code %s, version %s, id %s)\n", name, feature, version, id);
    fflush(stdout);
    atomic_store(&registered, 1);
}

static void on_session(uintptr_t server, unsigned short seq, unsigned char status) {
    (void)server;
    /* Packs both values into one atomic so the main thread never sees a SeqNo paired with another
       reply's status; SeqNo 5 with status 0 is stored as 1280. */
    atomic_store(&session_reply, (long)seq << 8 | status);
}

static void on_result(uintptr_t server, unsigned short session_id, unsigned char tlv_type, const void* record16) {
    BromResultRecord_ r;
    (void)server;
    /* Records of other TLV types or other sessions are neither printed nor counted. */
    if (tlv_type != BROM_TLV_VOTE || session_id != VOTE_SESSION) return;
    /* The fields are read from a local copy of sizeof r bytes rather than through the untyped
       pointer. */
    memcpy(&r, record16, sizeof r);
    /* Keys 1 to 8 print as letters, so Key 3 prints 'C'; any other value, 0 included, is reported
       as an answer without a key. */
    if (r.Vote.Key >= 1 && r.Vote.Key <= 8)
        printf("%d-%02d%02d%02d-%d answered %c\n", r.DevID.type, r.DevID.year, r.DevID.month, r.DevID.day,
               r.DevID.serial, 'A' + r.Vote.Key - 1);
    else
        printf("%d-%02d%02d%02d-%d answered without a key\n", r.DevID.type, r.DevID.year, r.DevID.month, r.DevID.day,
               r.DevID.serial);
    fflush(stdout);
    atomic_fetch_add(&answers, 1);
}

static void on_error(uintptr_t server, int code, const char* text) {
    (void)server;
    fprintf(stderr, "vote_host: library error %d: %s\n", code, text ? text : "");
}

/* Waits until done(arg) holds or the deadline passes; 1 when it holds. */
static int wait_until(const struct timespec* deadline, int (*done)(long), long arg) {
    const struct timespec step = {0, 5 * 1000 * 1000}; /* 5 ms */
    struct timespec now;
    /* done is checked before the clock, so a condition that already holds returns 1 even when the
       deadline has passed. */
    while (!done(arg)) {
        timespec_get(&now, TIME_UTC);
        if (now.tv_sec > deadline->tv_sec || (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec))
            return 0;
        thrd_sleep(&step, NULL);
    }
    return 1;
}

static int is_registered(long unused) { return (void)unused, atomic_load(&registered); }
/* The vote sent as SeqNo `seq` was answered. */
static int vote_answered(long seq) {
    const long reply = atomic_load(&session_reply);
    /* The -1 start value fails the first test, so no reply means not answered; 1280 >> 8 gives 5
       and matches a vote sent as SeqNo 5. */
    return reply >= 0 && reply >> 8 == seq;
}
/* With no --answers, wanted is 0 and this never holds, so the final wait runs to the deadline;
   that is the run-until-time-out mode. */
static int has_answers(long wanted) { return wanted > 0 && atomic_load(&answers) >= wanted; }

/* "IP:PORT" into its parts; 1 when it reads. */
static int parse_address(const char* text, char* ip, size_t ip_size, int* port) {
    const char* colon = strrchr(text, ':');
    char* end = NULL;
    long p;
    if (colon == NULL || (size_t)(colon - text) >= ip_size || colon == text) return 0;
    p = strtol(colon + 1, &end, 10);
    /* An empty port, trailing characters and ports outside 0 to 65535 fail; port 0 is accepted
       here. */
    if (*(colon + 1) == '\0' || *end != '\0' || p < 0 || p > 65535) return 0;
    memcpy(ip, text, (size_t)(colon - text));
    ip[colon - text] = '\0';
    *port = (int)p;
    return 1;
}

static int parse_count(const char* text, long low, long high, long* value) {
    char* end = NULL;
    *value = strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && *value >= low && *value <= high;
}

int main(int argc, char** argv) {
    char local_ip[64] = "", gateway_ip[64] = "";
    int local_port = -1, gateway_port = -1, status = EXIT_DONE, i;
    long timeout = 10, n = 0;
    const unsigned char flags[4] = {1, 0, 0, 0}; /* keys shown as letters */
    struct timespec deadline;
    uintptr_t server;

    for (i = 1; i < argc; ++i) {
        const char* a = argv[i];
        /* Every option but --help takes the following argument as its value; --help is checked
           first, so it works as the last argument. */
        const char* v = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            fputs(usage, stdout);
            return EXIT_DONE;
        }
        if (v == NULL) {
            fprintf(stderr, "vote_host: %s needs a value\n%s", a, usage);
            return EXIT_USAGE;
        }
        /* The value is consumed before it is checked, so a bad value ends in the usage error
           rather than being read as an option. */
        ++i;
        if (strcmp(a, "--local") == 0 && parse_address(v, local_ip, sizeof local_ip, &local_port)) continue;
        /* The gateway needs a real port, while --local may be 0 for any free port. */
        if (strcmp(a, "--gateway") == 0 && parse_address(v, gateway_ip, sizeof gateway_ip, &gateway_port) &&
            gateway_port > 0)
            continue;
        if (strcmp(a, "--answers") == 0 && parse_count(v, 1, 100000, &n)) continue;
        if (strcmp(a, "--timeout") == 0 && parse_count(v, 1, 3600, &timeout)) continue;
        fprintf(stderr, "vote_host: bad argument %s %s\n%s", a, v, usage);
        return EXIT_USAGE;
    }
    /* Both ports start at -1, so this catches an option that was never given. */
    if (local_port < 0 || gateway_port < 0) {
        fprintf(stderr, "vote_host: --local and --gateway are needed\n%s", usage);
        return EXIT_USAGE;
    }
    server = CreateBromServer(0);
    if (server == 0) {
        fprintf(stderr, "vote_host: CreateBromServer failed\n");
        return EXIT_INCOMPLETE;
    }
    /* All callbacks are registered before the UDP side is opened, so the handlers are in place
       once the server starts receiving. */
    Registercallback(server, BROM_CB_ERROR, (BromCallback)on_error);
    Registercallback(server, BROM_CB_REGISTER, (BromCallback)on_register);
    Registercallback(server, BROM_CB_SESSION, (BromCallback)on_session);
    Registercallback(server, BROM_CB_RESULT, (BromCallback)on_result);

    if (!OpenBromUDPServer(server, local_ip, local_port, gateway_ip, gateway_port)) {
        fprintf(stderr, "vote_host: cannot open UDP %s:%d\n", local_ip, local_port);
        /* Opening failed, so the server is only destroyed, not closed. */
        DestoryBromServer(server);
        return EXIT_NO_PORT;
    }

    timespec_get(&deadline, TIME_UTC);
    /* One deadline is shared by the registration, vote and answer waits, so --timeout bounds the
       whole run, not each step. */
    deadline.tv_sec += timeout;
    if (!wait_until(&deadline, is_registered, 0)) {
        fprintf(stderr, "vote_host: no gateway registered within %ld s\n", timeout);
        status = EXIT_INCOMPLETE;
    }
    if (status == EXIT_DONE) {
        const int seq = SndSetSessionVote(server, VOTE_SESSION, 0, HIGHEST_KEY, flags);
        /* A SeqNo of 0 is taken as the vote not having been sent. */
        if (seq == 0) {
            fprintf(stderr, "vote_host: the vote was not sent\n");
            status = EXIT_INCOMPLETE;
        } else if (!wait_until(&deadline, vote_answered, seq)) {
            fprintf(stderr, "vote_host: the gateway did not answer the vote\n");
            status = EXIT_INCOMPLETE;
        } else if ((atomic_load(&session_reply) & 0xFF) != 0) {
            fprintf(stderr, "vote_host: the gateway refused the vote (status %ld)\n",
                    atomic_load(&session_reply) & 0xFF);
            status = EXIT_INCOMPLETE;
        } else {
            printf("vote started (session %d, SeqNo %d), keys A to %c\n", VOTE_SESSION, seq, 'A' + HIGHEST_KEY - 1);
            fflush(stdout);
        }
    }
    if (status == EXIT_DONE) {
        /* The wait's result is ignored; the answer count compared below decides the exit status. */
        wait_until(&deadline, has_answers, n);
        printf("%d answers\n", atomic_load(&answers));
        if (n > 0 && atomic_load(&answers) < n) {
            fprintf(stderr, "vote_host: %d of %ld answers within %ld s\n", atomic_load(&answers), n, timeout);
            status = EXIT_INCOMPLETE;
        }
    }

    /* Every path that opened the server ends here, successful or not, closing it before destroying
       it. */
    CloseBromServer(server);
    DestoryBromServer(server);
    return status;
}
