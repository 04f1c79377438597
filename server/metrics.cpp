/*
 * Builds the server's single metric set and feeds it. The ServerMetrics constructor registers each
 * family in member order, which is also the order of the rendered page; every unlabelled metric is
 * bound directly to its only child. The count_* hooks update counters when their events happen,
 * while render sets every gauge from a Live snapshot and then renders the registry. The registry
 * member is declared before the references, so it exists before they are bound.
 */
#include "metrics.h"

namespace ttsd::metrics {

// ---- the server's metrics ----

ServerMetrics::ServerMetrics()
    : requests(registry.counter("ttsd_requests_total",
                                "Requests served, by kind and result code (status dialogues are "
                                "counted as health checks instead).",
                                {"kind", "result"})),
      checks(registry.counter("ttsd_health_checks_total",
                              "Status dialogues (SMON), the balancer's health checks among them.",
                              {"result"})),
      sent_bytes(registry.counter("ttsd_sent_bytes_total",
                                  "Voice bytes sent to clients (before encryption), by kind.",
                                  {"kind"})),
      file_bytes(registry
                     .counter("ttsd_file_bytes_total",
                              "Bytes written into files by file and effect requests.")
                     .with({})),
      synthesis_seconds(registry
                            .counter("ttsd_synthesis_seconds_total",
                                     "Time the engine's workers spent synthesising.")
                            .with({})),
      audio_seconds(
          registry.counter("ttsd_audio_seconds_total", "Seconds of audio synthesised.").with({})),
      first_audio(registry
                      .histogram("ttsd_first_audio_seconds",
                                 "Time from a synthesis request being accepted to its first "
                                 "audio from the engine.",
                                 {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10})
                      .with({})),
      connections_total(
          registry.counter("ttsd_connections_total", "Client connections accepted.").with({})),
      connections_open(
          registry.gauge("ttsd_connections_open", "Client connections open now.").with({})),
      jobs_queued(
          registry.gauge("ttsd_jobs_queued", "Synthesis jobs waiting for a worker.").with({})),
      jobs_running(
          registry.gauge("ttsd_jobs_running", "Synthesis jobs being synthesised.").with({})),
      jobs_paused(registry
                      .gauge("ttsd_jobs_paused",
                             "Synthesis jobs paused until their clients read what they hold.")
                      .with({})),
      workers(registry.gauge("ttsd_workers", "Synthesis workers.").with({})),
      workers_busy(
          registry.gauge("ttsd_workers_busy", "Synthesis workers busy with a job.").with({})) {
    // Making both result children up front shows both series at zero before the first check.
    checks.with({"ok"});
    checks.with({"failed"});
}

ServerMetrics &server() {
    // A function-local static is built on first call; C++ makes that initialisation thread-safe.
    static ServerMetrics m;
    return m;
}

void count_request(const RequestOutcome &r) {
    ServerMetrics &m = server();
    // The result code becomes a string label, so every distinct code is its own series, e.g.
    // result 0 -> result="0".
    m.requests.with({std::string(r.kind), std::to_string(r.result)}).inc();
    // File bytes always go to the unlabelled counter, even at zero, whereas a sent_bytes child is
    // made only when some bytes were sent.
    if (r.to_file)
        m.file_bytes.add(static_cast<double>(r.bytes));
    else if (r.bytes > 0)
        m.sent_bytes.with({std::string(r.kind)}).add(static_cast<double>(r.bytes));
    if (r.audio_seconds > 0) m.audio_seconds.add(r.audio_seconds);
    // A negative value means there was no audio; zero is still observed.
    if (r.first_audio >= 0) m.first_audio.observe(r.first_audio);
}

void count_health_check(bool ok) {
    server().checks.with({ok ? "ok" : "failed"}).inc();
}

void count_connection() {
    server().connections_total.inc();
}

void count_synthesis(double seconds) {
    server().synthesis_seconds.add(seconds);
}

std::string render(const Live &live) {
    ServerMetrics &m = server();
    // The gauges are set only here, from the caller's counts, just before each render.
    m.connections_open.set(static_cast<double>(live.connections));
    // One fact under two names: a running job holds exactly one worker (a
    // paused one gives its turn up and its worker idles), so the workers busy
    // are the jobs running. ttsd_workers_busy is kept for the dashboards and
    // alerts written against it.
    const auto running = static_cast<double>(live.running);
    m.jobs_running.set(running);
    m.workers_busy.set(running);
    m.jobs_queued.set(static_cast<double>(live.queued));
    m.jobs_paused.set(static_cast<double>(live.paused));
    m.workers.set(live.workers);
    return m.registry.render();
}

}  // namespace ttsd::metrics
