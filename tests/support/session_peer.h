// The server's side of the encrypted mode for the tests: the handshake and
// challenge it sends, and voice data enciphered under the session key the
// challenge gives (lib/session_cipher). C++17, so that the C++ layer's test
// uses it too.
#pragma once

#include <string>
#include <string_view>

#include "fake_server.h"

namespace tts::test {

struct SessionPeer {
    ByteVec challenge;
    unsigned char key[33] = {};  // a key slot: 32 key bytes and a zero byte

    explicit SessionPeer(std::string_view text = "0123456789abcde");  // at most 15 characters
    ByteVec hello() const;                                            // handshake and challenge
    std::string encrypt(const std::string &plain) const;
    ByteVec cipher_record(int code, const std::string &plain, int last) const;
};

}  // namespace tts::test
