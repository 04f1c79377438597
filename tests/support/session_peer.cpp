/*
 * Acts as the server side of an encrypted session. It builds a challenge, derives the session key
 * from it, and sends handshake plus challenge as its hello. It enciphers voice data into response
 * records with that key.
 */
#include "session_peer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "records.h"
#include "session_cipher.h"

namespace tts::test {

// The challenge takes up to 15 bytes of text, with the rest of its kChallengeSize bytes left zero.
SessionPeer::SessionPeer(std::string_view text) : challenge(wire::kChallengeSize, 0) {
    std::copy(text.begin(), text.begin() + std::min<std::size_t>(text.size(), 15),
              challenge.begin());
    EXPECT_EQ(session::derive_key(challenge.data(), key), session::kKeyBytes);
}

ByteVec SessionPeer::hello() const {
    return cat({handshake(), challenge});
}

std::string SessionPeer::encrypt(const std::string &plain) const {
    const ByteVec cipher = session::encipher(bytes_of(plain), key);
    EXPECT_FALSE(cipher.empty());
    return {cipher.begin(), cipher.end()};
}

ByteVec SessionPeer::cipher_record(int code, const std::string &plain, int last) const {
    return record(code, encrypt(plain), last);
}

}  // namespace tts::test
