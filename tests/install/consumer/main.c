#include <ttsapi.h>

int main(void) { return Check_SpeakerID(600) == 0 && Check_SpeakerID(601) == -10 ? 0 : 1; }
