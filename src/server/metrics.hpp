// The service's figures, in the Prometheus text format (version 0.0.4):
//
//   talvenmar_http_requests_total{route,status}  counter
//   talvenmar_ingests_total                      counter: records appended
//   talvenmar_commit_batch_size                  histogram: records per commit
//   talvenmar_commit_flush_seconds               histogram: one commit's write and flush
//   talvenmar_checkpoint_age_seconds             gauge: since `checkpoint` was signed
//   talvenmar_open_connections                   gauge
//   talvenmar_queued_ingests                     gauge: documents waiting for a commit
//   talvenmar_mcp_sessions                       gauge: /mcp sessions open
//
// Safe to use from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvenmar::server {

class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void observe(double value);
  // The series of `name`: buckets (cumulative, "+Inf" last), sum and count.
  void write(std::string& out, std::string_view name) const;

 private:
  std::vector<double> bounds_;
  std::vector<std::uint64_t> counts_;  // one per bound, then +Inf
  double sum_ = 0;
  std::uint64_t count_ = 0;
};

class Metrics {
 public:
  Metrics();
  void request(std::string_view route, unsigned status);
  void committed(std::size_t records, double flush_seconds);
  void connection_opened();
  void connection_closed();
  void queued(std::int64_t change);
  void sessions(std::size_t open);

  // The whole exposition; the checkpoint's age is left out when unknown.
  std::string text(std::optional<double> checkpoint_age) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, unsigned>, std::uint64_t> requests_;
  std::uint64_t ingests_ = 0;
  Histogram batch_sizes_;
  Histogram flush_seconds_;
  std::int64_t open_connections_ = 0;
  std::int64_t queued_ = 0;
  std::size_t sessions_ = 0;
};

}  // namespace talvenmar::server
