/* The version macros of ttsapi.h: usable in #if, and the string is the three
 * numbers that the build took as its project version (TTSAPI_EXPECTED_VERSION,
 * passed in by CMake). */
#include <stdio.h>
#include <string.h>
#include <ttsapi.h>

#if !defined(TTSAPI_VERSION_MAJOR) || !defined(TTSAPI_VERSION_MINOR) || \
    !defined(TTSAPI_VERSION_PATCH) || !defined(TTSAPI_VERSION_STRING)
#error "ttsapi.h does not define the version macros"
#endif
#if TTSAPI_VERSION_MAJOR < 1 || TTSAPI_VERSION_MINOR < 0 || TTSAPI_VERSION_PATCH < 0
#error "the version numbers are not usable in #if"
#endif

int main(void) {
    char joined[64];
    snprintf(joined, sizeof joined, "%d.%d.%d", TTSAPI_VERSION_MAJOR, TTSAPI_VERSION_MINOR,
             TTSAPI_VERSION_PATCH);
    if (strcmp(joined, TTSAPI_VERSION_STRING) != 0) {
        fprintf(stderr, "TTSAPI_VERSION_STRING \"%s\" is not the numbers %s\n",
                TTSAPI_VERSION_STRING, joined);
        return 1;
    }
    if (strcmp(TTSAPI_VERSION_STRING, TTSAPI_EXPECTED_VERSION) != 0) {
        fprintf(stderr, "ttsapi.h says %s, the build says %s\n", TTSAPI_VERSION_STRING,
                TTSAPI_EXPECTED_VERSION);
        return 1;
    }
    return 0;
}
