// The speech engine behind the server. The engine keeps global state, so one
// thread owns it and synthesises one job at a time; each job collects its
// audio and marks in a queue of its own that a connection thread drains. The
// engine never waits on a connection: a job whose unread audio grows past its
// bound is aborted instead.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ttsd {

// Engine settings of one job, derived from the request header.
struct Voice {
    std::string name;  // the engine's voice name, with "+variant"
    int rate = 175;    // words per minute
    int volume = 100;  // percent
    int pitch = 50;    // 0..100
};

// Speaker number to voice: spk_id / 100 picks the language, spk_id % 100 the
// variant (0 the language's own voice).
std::string voice_name(int spk_id);
// Header prosody bytes (half the caller's value; 255 for the default) to
// engine settings.
Voice make_voice(int spk_id, unsigned volume, unsigned speed, unsigned pitch);

struct MarkEvent {
    std::string name;
    int ms = 0;        // position in the audio
    int position = 0;  // the engine's character position in the document (from 1)
};

// A <mark name="..."/> of a document, found before synthesis.
struct DocumentMark {
    std::string name;
    int position = 0;  // character position of the tag (from 1)
};
std::vector<DocumentMark> scan_marks(const std::string &document);

class Job {
  public:
    enum class Text { Plain, Phonemes, Ssml };

    Job(std::string text, Text kind, Voice voice, std::size_t max_buffered_samples);

    // What the engine produced since the last take.
    struct Output {
        std::vector<std::int16_t> samples;
        std::vector<MarkEvent> marks;
        bool done = false;
        int error = 0;  // once done: 0, or the server's negative result code
    };
    // Waits up to `wait` for new output; returns what there is (possibly
    // nothing).
    Output take(std::chrono::milliseconds wait);
    // The requester no longer wants the audio; the engine drops the job.
    void cancel();
    bool cancelled() const { return cancelled_; }

    // Engine side.
    bool push(const short *samples, int n);  // false: cancelled or over the bound
    void add_mark(MarkEvent m);
    void finish(int error);

    const std::string text;
    const Text kind;
    const Voice voice;

  private:
    const std::size_t max_buffered_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::int16_t> samples_;
    std::vector<MarkEvent> marks_;
    bool done_ = false;
    int error_ = 0;
    std::atomic<bool> cancelled_{false};
};

class Engine {
  public:
    // Initialises the engine and starts its thread; false (with a message)
    // when the engine cannot start.
    bool start(std::string &error);
    // Aborts the current job, fails the queued ones and releases the engine.
    void stop();
    int rate() const { return rate_; }
    void submit(const std::shared_ptr<Job> &job);
    std::size_t queued() const;

    static constexpr int kFailed = -12;  // result code of a failed synthesis

  private:
    void run();
    void synthesise(Job &job);

    int rate_ = 0;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Job>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace ttsd
