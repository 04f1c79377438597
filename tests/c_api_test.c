/* Compiled as C99 against the shared library: the public header must be
 * plain C, and the exported names must link. */
#include <stdio.h>
#include <string.h>

#include "ttsapi.h"

/* The voice-format list expands in C: every value of it, and no other, passes
 * the widest voice-format rule. */
#define FORMAT_VALUE(value, container, encoding, rate, bits, text) value,
static const int kFormatValues[] = {TTSAPI_VOICE_FORMATS(FORMAT_VALUE)};
#undef FORMAT_VALUE

static int check_voice_format_list(void) {
    const int n = (int)(sizeof kFormatValues / sizeof kFormatValues[0]);
    int accepted = 0;
    int i;
    for (i = 0; i < n; ++i)
        if (Check_Voiceformat(kFormatValues[i], 1) != 0) return 0;
    for (i = -1; i < 64; ++i)
        if (Check_Voiceformat(i, 1) == 0) ++accepted;
    return accepted == n;
}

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
    if (!check_voice_format_list()) {
        puts("TTSAPI_VOICE_FORMATS against Check_Voiceformat");
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
