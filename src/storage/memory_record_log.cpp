/*
 * Holds a chronicle in memory: encoded records in a vector, one optional document entry per
 * record, a dedup index and a TransparencyLog whose store receives every record appended. The
 * constructor seeds these with the genesis record, so index i of records_ and documents_ is record
 * i. Capacity is an adjustable cap that makes appends fail as if the device were full.
 */
#include "storage/memory_record_log.hpp"

#include <algorithm>

#include "base/clock.hpp"

namespace talvenmar {

MemoryRecordLog::MemoryRecordLog(LogIdentity identity, std::uint64_t capacity)
    : records_{GENESIS_RECORD},
      documents_(1),
      log_(std::make_unique<MemoryTreeStore>(), identity),
      capacity_(capacity) {
  // The tree gets the genesis record as leaf 0, matching records_.
  log_.store().append(records_);
}

std::uint64_t MemoryRecordLog::append(std::span<const DocumentHashes> documents,
                                      std::uint16_t action_code,
                                      std::span<ChronicleRecord> records) {
  const std::uint64_t first = records_.size();
  // Tests first + documents.size() > capacity_ without overflow: the subtraction is done only once
  // it cannot wrap. Capacity 5 with first 4 and 2 documents gives 4 > 3, so the append is refused.
  if (documents.size() > capacity_ || first > capacity_ - documents.size()) {
    throw Error(ErrorKind::Io, "No space left on device (os error 28)");
  }
  std::vector<RecordBytes> encoded(documents.size());
  // Each new record links to the encoded bytes of the one before, starting from the log's last
  // record.
  const std::uint8_t* previous = records_.back().data();
  for (std::size_t i = 0; i < documents.size(); ++i) {
    records[i] = build_record(unix_now(), action_code, documents[i].digest, previous);
    encoded[i] = records[i].encode();
    previous = encoded[i].data();
  }
  // records_ grows only after every record has been built, so an exception while building leaves
  // it unchanged.
  records_.insert(records_.end(), encoded.begin(), encoded.end());
  for (const DocumentHashes& document : documents) {
    documents_.emplace_back(document);
    dedup_.restore(document.digest, document.size, document.homomorphic_hash);
  }
  log_.store().append(encoded);
  return first;
}

void MemoryRecordLog::read(std::uint64_t first, std::span<RecordBytes> records) const {
  const std::uint64_t whole = records_.size();
  if (first + records.size() > whole) throw_beyond_log(std::max(first, whole), whole);
  std::copy_n(records_.begin() + static_cast<std::ptrdiff_t>(first), records.size(),
              records.begin());
}

ChainAudit MemoryRecordLog::scan(const RecordVisitor& visit) const {
  ChainAudit audit;
  for (std::uint64_t i = 0; i < records_.size(); ++i) {
    // After the first broken link no more links are checked. With a visitor every record is still
    // shown, and the audit keeps that first break.
    if (audit.intact && i > 0) {
      const ShortDigest link = chain_link(records_[i - 1].data());
      if (!std::equal(link.begin(), link.end(), records_[i].begin() + PREV_HASH_OFFSET)) {
        audit = {false, i};
        if (!visit) return audit;
      }
    }
    if (visit) visit(i, records_[i].data());
  }
  return audit;
}

void MemoryRecordLog::scan_documents(const DocumentVisitor& visit,
                                     const ShortDigest* payload_hash) const {
  for (std::uint64_t i = 0; i < records_.size(); ++i) {
    if (!carries(records_[i].data(), payload_hash)) continue;
    // The genesis slot of documents_ is empty, so genesis is shown with null.
    visit(i, records_[i].data(), documents_[i] ? &*documents_[i] : nullptr);
  }
}

}  // namespace talvenmar
