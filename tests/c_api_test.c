/* Compiled as C99 against the shared library: the public header must be
 * plain C, and the exported names must link. */
#include <stdio.h>
#include <string.h>

#include "ttsapi.h"

int main(void) {
    int failures = 0;
    if (g_nConnectTimeout != 3 || g_nSendReceiveTimeout != 300) {
        puts("unexpected initial timeouts");
        ++failures;
    }
    if (Check_SpeakerID(600) != 0 || Check_SpeakerID(601) != -10) {
        puts("Check_SpeakerID");
        ++failures;
    }
    if (CheckParameters("hi", 0, 1, 20) != 1) {
        puts("CheckParameters");
        ++failures;
    }
    if (TTSRequestFile(NULL, 1, "x", 1, NULL, "f", 0, 0) != -1) {
        puts("TTSRequestFile");
        ++failures;
    }
    if (CloseKQSocket(-1) != -1) {
        puts("CloseKQSocket");
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
