/* Whole-process time of a command: spawns it N times (output to /dev/null) and prints the median
 * and the minimum wall time from spawn to reaped exit, in microseconds. The same figures for
 * /bin/true, the floor any process pays here, tell how much of it is the command's own.
 *
 *   spawn-time [-n RUNS] COMMAND [ARG...]    prints "median_us min_us"
 *
 * posix_spawn (a vfork-style clone in glibc) keeps the parent's side of the figure small, unlike
 * an interpreter's fork; the first run warms the page cache and is left out. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static int compare(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

/* One run; returns its wall time, or a negative value if it could not run or exited non-zero. */
static double run_once(char** argv, const posix_spawn_file_actions_t* actions) {
    const double start = now_us();
    pid_t pid;
    const int error = posix_spawnp(&pid, argv[0], actions, NULL, argv, environ);
    if (error != 0) {
        fprintf(stderr, "spawn-time: %s: %s\n", argv[0], strerror(error));
        return -1;
    }
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    const double wall = now_us() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "spawn-time: %s exited with status %d\n", argv[0], status);
        return -1;
    }
    return wall;
}

int main(int argc, char** argv) {
    int runs = 200;
    int first = 1;
    if (argc > 2 && strcmp(argv[1], "-n") == 0) {
        runs = atoi(argv[2]);
        first = 3;
    }
    if (first >= argc || runs < 1) {
        fprintf(stderr, "usage: spawn-time [-n RUNS] COMMAND [ARG...]\n");
        return 2;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    double* walls = malloc(sizeof(double) * (size_t)runs);
    if (walls == NULL || run_once(argv + first, &actions) < 0) return 1;
    for (int i = 0; i < runs; ++i) {
        walls[i] = run_once(argv + first, &actions);
        if (walls[i] < 0) return 1;
    }
    qsort(walls, (size_t)runs, sizeof(double), compare);
    const double median = runs % 2 ? walls[runs / 2] : (walls[runs / 2 - 1] + walls[runs / 2]) / 2;
    printf("%.1f %.1f\n", median, walls[0]);
    return 0;
}
