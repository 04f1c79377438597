#include "engine.h"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <array>

#include "metrics.h"

namespace ttsd {

namespace {

// spk_id / 100: the language of the voice.
constexpr std::array<const char *, 7> kLanguages = {"en-us", "en", "de", "fr", "es", "it", "cmn"};
// spk_id % 100, from 1: the variant (wrapping round the list).
constexpr std::array<const char *, 12> kVariants = {"m1", "m2", "m3", "m4", "m5", "m6",
                                                    "m7", "f1", "f2", "f3", "f4", "f5"};

constexpr int kBufferMs = 50;  // audio per engine callback: small, so records stream

// State of the synthesis in progress; touched only by the engine thread.
struct Current {
    Job *job = nullptr;
    std::atomic<bool> abort{false};
    std::vector<DocumentMark> expected;
    std::vector<bool> reported_by_engine;
    std::size_t next = 0;  // first expected mark not yet emitted
    int last_ms = 0;
    long long samples = 0;  // audio produced so far

    void emit(const std::string &name, int ms, int position) {
        last_ms = std::max(last_ms, ms);
        job->add_mark({name, last_ms, position});
    }
    // Emits the expected marks before index `end` that the engine skipped.
    void emit_skipped(std::size_t end, int ms, int position) {
        for (; next < end; ++next)
            emit(expected[next].name, ms, position);
    }
    void on_mark(const char *name, int ms, int position) {
        // The engine keeps a single-quoted name's closing quote (and what
        // follows it): match on the name without them.
        std::string n = name == nullptr ? std::string() : std::string(name);
        while (!n.empty() && (n.back() == ' ' || n.back() == '\'' || n.back() == '"'))
            n.pop_back();
        for (std::size_t j = next; j < expected.size(); ++j) {
            if (expected[j].name != n) continue;
            emit_skipped(j, ms, position);
            reported_by_engine[j] = true;
            emit(n, ms, position);
            next = j + 1;
            return;
        }
        // Already emitted for it at a sentence start: do not report it twice.
        for (std::size_t j = 0; j < next; ++j) {
            if (expected[j].name == n && !reported_by_engine[j]) {
                reported_by_engine[j] = true;
                return;
            }
        }
        emit(n, ms, position);  // a mark the scan did not see
    }
    // A sentence starts: the marks standing before it that the engine dropped
    // (it drops a mark right after a sentence's end) are emitted here.
    void on_sentence(int ms, int position) {
        std::size_t end = next;
        while (end < expected.size() && expected[end].position < position)
            ++end;
        emit_skipped(end, ms, position);
    }
};

Current g_current;

int on_synth(short *wav, int numsamples, espeak_EVENT *events) {
    Current &c = g_current;
    if (c.job == nullptr) return 1;
    if (wav != nullptr && numsamples > 0) {
        c.samples += numsamples;
        if (!c.job->push(wav, numsamples)) c.abort = true;
    }
    for (espeak_EVENT *e = events; e != nullptr && e->type != espeakEVENT_LIST_TERMINATED; ++e) {
        if (c.job->kind != Job::Text::Ssml) break;
        if (e->type == espeakEVENT_MARK)
            c.on_mark(e->id.name, e->audio_position, e->text_position);
        else if (e->type == espeakEVENT_SENTENCE)
            c.on_sentence(e->audio_position, e->text_position);
    }
    return c.abort || c.job->cancelled() ? 1 : 0;
}

int percent_of(unsigned half_value, int normal, int lo, int hi) {
    if (half_value == 255) return normal;
    const int value = static_cast<int>(half_value) * 2;  // the caller's value, 100 = normal
    return std::clamp(normal * value / 100, lo, hi);
}

}  // namespace

std::string voice_name(int spk_id) {
    const int lang = std::clamp(spk_id / 100, 0, static_cast<int>(kLanguages.size()) - 1);
    std::string name = kLanguages[static_cast<std::size_t>(lang)];
    const int variant = std::max(spk_id, 0) % 100;
    if (variant > 0) {
        name += '+';
        name += kVariants[static_cast<std::size_t>(variant - 1) % kVariants.size()];
    }
    return name;
}

Voice make_voice(int spk_id, unsigned volume, unsigned speed, unsigned pitch) {
    Voice v;
    v.name = voice_name(spk_id);
    v.volume = percent_of(volume, 100, 0, 200);
    v.rate = percent_of(speed, espeakRATE_NORMAL, espeakRATE_MINIMUM, espeakRATE_MAXIMUM);
    v.pitch = percent_of(pitch, 50, 0, 100);
    return v;
}

std::vector<DocumentMark> scan_marks(const std::string &doc) {
    std::vector<DocumentMark> out;
    int chars = 0;  // characters before index i (UTF-8 continuation bytes not counted)
    auto count = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to && k < doc.size(); ++k)
            if ((static_cast<unsigned char>(doc[k]) & 0xC0) != 0x80) ++chars;
    };
    std::size_t i = 0;
    while (i < doc.size()) {
        if (doc.compare(i, 4, "<!--") == 0) {
            const std::size_t end = doc.find("-->", i + 4);
            const std::size_t stop = end == std::string::npos ? doc.size() : end + 3;
            count(i, stop);
            i = stop;
            continue;
        }
        const bool is_mark = doc.compare(i, 5, "<mark") == 0 && i + 5 < doc.size() &&
                             (doc[i + 5] == ' ' || doc[i + 5] == '\t' || doc[i + 5] == '\n' ||
                              doc[i + 5] == '\r' || doc[i + 5] == '/');
        if (is_mark) {
            const std::size_t close = doc.find('>', i);
            const std::size_t stop = close == std::string::npos ? doc.size() : close + 1;
            const std::string tag = doc.substr(i, stop - i);
            std::size_t at = tag.find("name");
            while (at != std::string::npos) {
                std::size_t k = at + 4;
                while (k < tag.size() && (tag[k] == ' ' || tag[k] == '\t'))
                    ++k;
                if (k < tag.size() && tag[k] == '=') {
                    ++k;
                    while (k < tag.size() && (tag[k] == ' ' || tag[k] == '\t'))
                        ++k;
                    if (k < tag.size() && (tag[k] == '"' || tag[k] == '\'')) {
                        const std::size_t end = tag.find(tag[k], k + 1);
                        if (end != std::string::npos)
                            out.push_back({tag.substr(k + 1, end - k - 1), chars + 1});
                    }
                    break;
                }
                at = tag.find("name", at + 4);
            }
            count(i, stop);
            i = stop;
            continue;
        }
        count(i, i + 1);
        ++i;
    }
    return out;
}

Job::Job(std::string t, Text k, Voice v, std::size_t max_buffered_samples)
    : text(std::move(t)), kind(k), voice(std::move(v)), max_buffered_(max_buffered_samples) {}

Job::Output Job::take(std::chrono::milliseconds wait) {
    Output out;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return done_ || !samples_.empty() || !marks_.empty(); });
    out.samples.swap(samples_);
    out.marks.swap(marks_);
    out.done = done_;
    out.error = error_;
    return out;
}

void Job::cancel() {
    cancelled_ = true;
    std::lock_guard lock(mu_);
    cv_.notify_all();
}

bool Job::push(const short *samples, int n) {
    std::lock_guard lock(mu_);
    if (cancelled_) return false;
    if (samples_.size() + static_cast<std::size_t>(n) > max_buffered_) {
        error_ = Engine::kFailed;  // the reader fell too far behind
        return false;
    }
    samples_.insert(samples_.end(), samples, samples + n);
    cv_.notify_all();
    return true;
}

void Job::add_mark(MarkEvent m) {
    std::lock_guard lock(mu_);
    marks_.push_back(std::move(m));
    cv_.notify_all();
}

void Job::finish(int error) {
    std::lock_guard lock(mu_);
    if (error_ == 0) error_ = error;
    done_ = true;
    cv_.notify_all();
}

bool Engine::start(std::string &error) {
    rate_ =
        espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, kBufferMs, nullptr, espeakINITIALIZE_DONT_EXIT);
    if (rate_ <= 0) {
        error = "the speech engine did not start (is espeak-ng-data installed?)";
        return false;
    }
    espeak_SetSynthCallback(on_synth);
    metrics::server().workers.set(1);
    thread_ = std::thread([this] { run(); });
    return true;
}

void Engine::stop() {
    {
        std::lock_guard lock(mu_);
        if (!thread_.joinable()) return;
        stopping_ = true;
        g_current.abort = true;
    }
    cv_.notify_all();
    thread_.join();
    for (auto &job : queue_)
        job->finish(kFailed);
    metrics::job_dequeued(queue_.size());
    queue_.clear();
    espeak_Terminate();
}

void Engine::submit(const std::shared_ptr<Job> &job) {
    {
        std::lock_guard lock(mu_);
        if (stopping_) {
            job->finish(kFailed);
            return;
        }
        queue_.push_back(job);
        metrics::job_queued();
    }
    cv_.notify_one();
}

std::size_t Engine::queued() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

void Engine::run() {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            job = queue_.front();
            queue_.pop_front();
            metrics::job_dequeued();
        }
        if (job->cancelled()) {
            job->finish(kFailed);
            continue;
        }
        synthesise(*job);
    }
}

void Engine::synthesise(Job &job) {
    const metrics::JobRun running;
    Current &c = g_current;
    if (espeak_SetVoiceByName(job.voice.name.c_str()) != EE_OK &&
        espeak_SetVoiceByName("en") != EE_OK) {
        job.finish(kFailed);
        return;
    }
    espeak_SetParameter(espeakRATE, job.voice.rate, 0);
    espeak_SetParameter(espeakVOLUME, job.voice.volume, 0);
    espeak_SetParameter(espeakPITCH, job.voice.pitch, 0);
    espeak_SetParameter(espeakRANGE, 50, 0);

    c.job = &job;
    c.expected = job.kind == Job::Text::Ssml ? scan_marks(job.text) : std::vector<DocumentMark>{};
    c.reported_by_engine.assign(c.expected.size(), false);
    c.next = 0;
    c.last_ms = 0;
    c.samples = 0;
    {
        std::lock_guard lock(mu_);
        c.abort = stopping_;
    }

    unsigned flags = espeakCHARS_AUTO;
    if (job.kind == Job::Text::Ssml) flags |= espeakSSML;
    if (job.kind == Job::Text::Phonemes) flags |= espeakPHONEMES;
    const espeak_ERROR r = espeak_Synth(job.text.c_str(), job.text.size() + 1, 0, POS_CHARACTER, 0,
                                        flags, nullptr, nullptr);
    const bool failed = r != EE_OK || c.abort;
    if (!failed) {
        // Marks after the last sentence that the engine never reported.
        const int end = static_cast<int>(c.samples * 1000 / rate_);
        for (; c.next < c.expected.size(); ++c.next)
            c.emit(c.expected[c.next].name, end, c.expected[c.next].position);
    }
    c.job = nullptr;
    job.finish(failed || job.cancelled() ? kFailed : 0);
}

}  // namespace ttsd
