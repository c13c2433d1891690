/*
 * Collects the service's counters, gauges and two histograms under one mutex and renders them as
 * Prometheus exposition text. Each recording method takes the lock, changes one figure and
 * returns. `text` holds the same lock for the whole rendering, so a scrape sees all figures from
 * one moment. Histograms keep a count per bucket and make the counts cumulative only when written.
 */
#include "server/metrics.hpp"

#include <cstdio>

namespace talvenmar::server {
namespace {

// %.17g keeps enough digits for the label to parse back to the same double, and whole bounds still
// print short: 4096 prints as "4096" and 1 as "1".
std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

}  // namespace

// There is one count per bound plus a last slot for values above every bound, so
// counts_[bounds_.size()] is the +Inf bucket. observe relies on the bounds being ascending.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(bounds_.size() + 1, 0) {}

// Picks the first bound the value does not exceed, since "le" is inclusive. With bounds {1, 2, 4},
// the value 2 lands in slot 1 (le="2"), 3 in slot 2 (le="4") and 5 in slot 3 (+Inf).
void Histogram::observe(double value) {
  std::size_t i = 0;
  while (i < bounds_.size() && value > bounds_[i]) ++i;
  ++counts_[i];
  sum_ += value;
  ++count_;
}

// Each line carries the running total, so the +Inf bucket always equals _count. With bounds {1, 2}
// and counts {1, 0, 2} it writes le="1" 1, le="2" 1 and le="+Inf" 3.
void Histogram::write(std::string& out, std::string_view name) const {
  const std::string base(name);
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    cumulative += counts_[i];
    const std::string le = i < bounds_.size() ? number(bounds_[i]) : "+Inf";
    out += base + "_bucket{le=\"" + le + "\"} " + std::to_string(cumulative) + "\n";
  }
  out += base + "_sum " + number(sum_) + "\n";
  out += base + "_count " + std::to_string(count_) + "\n";
}

// Batch sizes are in records: powers of two up to 1024, then steps of four. Flush times are in
// seconds, from half a millisecond to ten.
Metrics::Metrics()
    : batch_sizes_({1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 4096, 16384, 65536}),
      flush_seconds_(
          {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}) {}

void Metrics::request(std::string_view route, unsigned status) {
  const std::lock_guard lock(mutex_);
  // operator[] starts an unseen (route, status) pair at zero. Because std::map keeps the keys
  // sorted, the series come out in the same order on every scrape.
  ++requests_[{std::string(route), status}];
}

void Metrics::committed(std::size_t records, double flush_seconds) {
  const std::lock_guard lock(mutex_);
  ingests_ += records;
  batch_sizes_.observe(static_cast<double>(records));
  flush_seconds_.observe(flush_seconds);
}

void Metrics::connection_opened() {
  const std::lock_guard lock(mutex_);
  ++open_connections_;
}

void Metrics::connection_closed() {
  const std::lock_guard lock(mutex_);
  --open_connections_;
}

void Metrics::queued(std::int64_t change) {
  const std::lock_guard lock(mutex_);
  // The change is signed, so one method both raises and lowers the gauge.
  queued_ += change;
}

void Metrics::sessions(std::size_t open) {
  const std::lock_guard lock(mutex_);
  // Sets the gauge instead of adding to it: the caller passes the whole count.
  sessions_ = open;
}

std::string Metrics::text(std::optional<double> checkpoint_age) const {
  const std::lock_guard lock(mutex_);
  std::string out;
  out += "# HELP talvenmar_http_requests_total Requests answered, by route and status.\n";
  out += "# TYPE talvenmar_http_requests_total counter\n";
  // A (route, status) pair appears only once it has been recorded. Before any request, this family
  // is just its HELP and TYPE lines.
  for (const auto& [key, count] : requests_) {
    out += "talvenmar_http_requests_total{route=\"" + key.first + "\",status=\"" +
           std::to_string(key.second) + "\"} " + std::to_string(count) + "\n";
  }
  out += "# HELP talvenmar_ingests_total Documents recorded.\n";
  out += "# TYPE talvenmar_ingests_total counter\n";
  out += "talvenmar_ingests_total " + std::to_string(ingests_) + "\n";
  out += "# HELP talvenmar_commit_batch_size Records appended by one write and one flush.\n";
  out += "# TYPE talvenmar_commit_batch_size histogram\n";
  batch_sizes_.write(out, "talvenmar_commit_batch_size");
  out += "# HELP talvenmar_commit_flush_seconds Time of one commit's write and flush.\n";
  out += "# TYPE talvenmar_commit_flush_seconds histogram\n";
  flush_seconds_.write(out, "talvenmar_commit_flush_seconds");
  // An unknown age leaves out the whole family, HELP and TYPE included, instead of reporting zero.
  if (checkpoint_age) {
    out += "# HELP talvenmar_checkpoint_age_seconds Since the published checkpoint was signed.\n";
    out += "# TYPE talvenmar_checkpoint_age_seconds gauge\n";
    out += "talvenmar_checkpoint_age_seconds " + number(*checkpoint_age) + "\n";
  }
  out += "# HELP talvenmar_open_connections Connections open now.\n";
  out += "# TYPE talvenmar_open_connections gauge\n";
  out += "talvenmar_open_connections " + std::to_string(open_connections_) + "\n";
  out += "# HELP talvenmar_queued_ingests Documents waiting for their commit.\n";
  out += "# TYPE talvenmar_queued_ingests gauge\n";
  out += "talvenmar_queued_ingests " + std::to_string(queued_) + "\n";
  out += "# HELP talvenmar_mcp_sessions Sessions open at /mcp.\n";
  out += "# TYPE talvenmar_mcp_sessions gauge\n";
  out += "talvenmar_mcp_sessions " + std::to_string(sessions_) + "\n";
  return out;
}

}  // namespace talvenmar::server
