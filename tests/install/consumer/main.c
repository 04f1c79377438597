/* A plain C program using the installed library: it reaches the units that
 * hold the library's C++ runtime needs (the requests with their SIGTERM guard,
 * the envelope with its processor check), so linking it statically shows
 * whether the package names everything the static library needs. */
#include <stdio.h>
#include <string.h>
#include <ttsapi.h>

int main(void) {
    int failures = 0;
    if (Check_SpeakerID(600) != 0 || Check_SpeakerID(601) != -10) ++failures;

    /* Refused before any connection: no server name. */
    if (TTSRequestFile(NULL, 7000, "hi", 2, "d", "f.wav", 0, 1) != TTS_ERR_SERVER) ++failures;

    unsigned char key[32];
    memset(key, 7, sizeof key);
    const unsigned char plain[] = "sixteen bytes and some more";
    unsigned char *cipher = NULL, *back = NULL;
    const int n = aeskq_Encrypt(plain, (int)sizeof plain, key, 32, 256, 2, &cipher);
    const int m = n > 0 ? aeskq_Decrypt(cipher, n, key, 32, 256, 2, &back) : -1;
    if (m != (int)sizeof plain || back == NULL || memcmp(back, plain, sizeof plain) != 0)
        ++failures;
    aeskq_free(&cipher);
    aeskq_free(&back);

    if (strcmp(TTSResultName(-3), "TTS_ERR_CONNECT") != 0) ++failures;
    if (failures != 0) fprintf(stderr, "consumer: %d checks failed\n", failures);
    return failures == 0 ? 0 : 1;
}
