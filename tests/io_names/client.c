/* A C program that has its own `readline` besides this library: GNU
 * readline's (WITH_GNU_READLINE) or one it defines. It reads a line through
 * that readline, then makes a buffer request to 127.0.0.1:PORT and prints
 * both outcomes. Built against the shared library in both link orders and
 * against the static library, it must print the same each time. */
#define _POSIX_C_SOURCE 200809L
#define TTSAPI_NO_IO_NAMES

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifdef WITH_GNU_READLINE
#include <readline/readline.h>
#else
static char own_line[] = "own readline";
char *readline(const char *prompt);
char *readline(const char *prompt) {
    (void)prompt;
    return strdup(own_line);
}
#endif

#include "ttsapi.h"

#ifdef WITH_GNU_READLINE
/* GNU readline reads its input through a descriptor: a pipe that holds one
 * line, and the prompt goes nowhere. */
static int feed_readline(const char *line) {
    int p[2];
    if (pipe(p) != 0) return -1;
    const size_t n = strlen(line);
    if (write(p[1], line, n) != (ssize_t)n) return -1;
    close(p[1]);
    rl_instream = fdopen(p[0], "r");
    rl_outstream = fopen("/dev/null", "w");
    return rl_instream != NULL && rl_outstream != NULL ? 0 : -1;
}
#endif

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
#ifdef WITH_GNU_READLINE
    if (feed_readline("a line\n") != 0) {
        perror("feeding readline");
        return 2;
    }
#endif
    char *line = readline("> ");
    printf("readline: %s\n", line != NULL ? line : "(null)");
    free(line);

    int sockfd = -1, len = -1, ret = 0;
    char *voice =
        TTSRequestBuffer(&sockfd, "127.0.0.1", atoi(argv[1]), "hello", 5, &len, 0, 0, 1, 1, &ret);
    printf("buffer: %d %d %.*s\n", ret, len, voice != NULL ? len : 0, voice != NULL ? voice : "");
    free(voice);
    return 0;
}
