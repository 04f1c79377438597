// The server never plays sound, yet the speech engine opens an audio device
// when it starts, whatever its output mode: it tries the user's sound server
// and then the sound card, which contacts a sound server the server has no
// business with and prints about missing devices or home directories. This
// definition takes the place of the audio layer's device lookup in the ttsd
// program (the engine's library resolves the name here first): there is no
// device, as on a machine without sound, which the engine handles in its
// synchronous mode.
struct audio_object;

extern "C" __attribute__((visibility("default"))) audio_object *create_audio_device_object(
    const char * /*device*/, const char * /*application_name*/, const char * /*description*/) {
    return nullptr;
}
