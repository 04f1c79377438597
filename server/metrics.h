// The server's metrics: its own set in a registry (metric_registry.h), the
// hooks that count, and the page rendered from it (served by
// metrics_endpoint.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "metric_registry.h"

namespace ttsd::metrics {

// The server's own metrics.
struct ServerMetrics {
    ServerMetrics();
    Registry registry;
    Family<Counter> &requests;    // by kind and result code; health checks apart
    Family<Counter> &checks;      // status dialogues, by result
    Family<Counter> &sent_bytes;  // voice bytes sent to clients, by kind
    Counter &file_bytes;          // bytes written into files (file and effect requests)
    Counter &synthesis_seconds;   // time workers spent synthesising
    Counter &audio_seconds;       // audio the engine produced
    Histogram &first_audio;       // request accepted -> first audio from the engine
    Counter &connections_total;
    Gauge &connections_open;
    Gauge &jobs_queued;
    Gauge &jobs_running;
    Gauge &jobs_paused;
    Gauge &workers;
    Gauge &workers_busy;  // the value of jobs_running, kept for compatibility (render)
};

// The process's metrics, made on first use.
ServerMetrics &server();

// What one finished request contributes; `first_audio` < 0 when the request
// produced no audio.
struct RequestOutcome {
    std::string_view kind;
    int result = 0;
    long long bytes = 0;   // voice bytes sent, or bytes written to a file
    bool to_file = false;  // a file request or an effect: `bytes` went into a file
    double audio_seconds = 0;
    double first_audio = -1;
};

// The hooks, one call each at the place where the event happens.
void count_request(const RequestOutcome &r);
void count_health_check(bool ok);
void count_connection();               // accepted (the accept loop)
void count_synthesis(double seconds);  // one job's time on a worker

// What the server holds at a moment, read from its own counts when a page is
// rendered: the gauges are never updated anywhere else.
struct Live {
    long connections = 0;     // accepted and not yet closed, whatever they wait for
    std::size_t running = 0;  // jobs with a worker (each busy with one job)
    std::size_t queued = 0;   // jobs waiting for a worker
    int workers = 0;          // --workers
    std::size_t paused = 0;   // jobs paused until their clients read (workers idle)
};
// Sets the gauges from `live` and renders the server's registry.
std::string render(const Live &live);

}  // namespace ttsd::metrics
