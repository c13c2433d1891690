// The bridge's answers when the chronicle's file work fails: an error
// response with code -32000 and the failure's own text, nothing changed by
// the failed request, and the next request served as if nothing had happened.
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "bridge/agent_bridge.hpp"
#include "fault_injection.hpp"
#include "service/archive_service.hpp"
#include "test_support.hpp"

namespace talvenmar::testing {
namespace {

constexpr char INGEST_REQUEST[] =
    R"({"id":7,"method":"archive/ingest","params":{"payload":"second"}})";
constexpr char VERIFY[] = R"({"id":8,"method":"archive/verify"})";

std::string engine_failure(int id, const std::string& message) {
  return R"({"error":{"code":-32000,"message":")" + message + R"("},"id":)" + std::to_string(id) +
         R"(,"jsonrpc":"2.0"})";
}

class BridgeFaults : public ::testing::Test {
 protected:
  void TearDown() override {
    heal();
    EXPECT_TRUE(scratch_.entries().empty());
  }

  ScratchDir scratch_;
};

TEST_F(BridgeFaults, FailedRequestIsAnsweredAndTheBridgeReadsOn) {
  const char* const eio = "Input/output error (os error 5)";
  const struct {
    const char* name;
    const char* request;
    std::vector<Fault> faults;
    std::string message;
    bool log_restored = true;
    // After a failed flush, or a cut back that failed, the process appends
    // nothing more.
    bool appends_refused = false;
  } cases[] = {
      {"ingest: open", INGEST_REQUEST, {{Call::Open, EACCES}}, "Permission denied (os error 13)"},
      {"ingest: length", INGEST_REQUEST, {{Call::Fstat, EIO}}, eio},
      {"ingest: read", INGEST_REQUEST, {{Call::Pread, EIO}}, eio},
      {"ingest: short read", INGEST_REQUEST, {{Call::Pread, 0, 10}}, "failed to fill whole buffer"},
      {"ingest: write",
       INGEST_REQUEST,
       {{Call::Pwrite, ENOSPC}},
       "No space left on device (os error 28)"},
      {"ingest: write stops part-way",
       INGEST_REQUEST,
       {{Call::Pwrite, 0, 10}},
       "failed to write whole buffer"},
      {"ingest: flush", INGEST_REQUEST, {{Call::Fdatasync, EIO}}, eio, true, true},
      // Part of the record stays at the end of the log: the audit finds the
      // chain broken, and the next record links to the log's last 64 bytes.
      {"ingest: write stops part-way, then the cut fails",
       INGEST_REQUEST,
       {{Call::Pwrite, 0, 10}, {Call::Ftruncate, EIO}},
       "failed to write whole buffer",
       false,
       true},
      {"verify: open", VERIFY, {{Call::Open, EACCES}}, "Permission denied (os error 13)"},
      {"verify: length", VERIFY, {{Call::Fstat, EIO}}, eio},
      {"verify: read", VERIFY, {{Call::Pread, EIO}}, eio},
      {"verify: log cut during the walk",
       VERIFY,
       {{Call::Pread, 0, 64}},
       "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = std::make_unique<ArchiveService>(mount_archive(scratch_.path()), NodeKeys{});
    ASSERT_TRUE(
        handle_line(*engine, R"({"id":1,"method":"archive/ingest","params":{"payload":"first"}})"));
    const std::string before = read_file(engine->engine().log_path());

    const int id = c.request == INGEST_REQUEST ? 7 : 8;
    {
      const Injected injected(c.faults);
      EXPECT_EQ(handle_line(*engine, c.request), engine_failure(id, c.message));
    }
    if (c.log_restored) {
      EXPECT_EQ(read_file(engine->engine().log_path()), before);
    }
    EXPECT_EQ(engine->engine().records_appended(), 1u);
    EXPECT_EQ(engine->engine().dedup().dedup_stats().unique_blocks, 1u);
    EXPECT_EQ(engine->engine().dedup().stored_bytes(), 5u);

    // The next requests are served normally.
    EXPECT_EQ(handle_line(*engine, VERIFY),
              std::string(R"({"id":8,"jsonrpc":"2.0","result":{"intact":)") +
                  (c.log_restored ? "true" : "false") + "}}");
    const std::optional<std::string> next = handle_line(*engine, INGEST_REQUEST);
    ASSERT_TRUE(next);
    if (c.appends_refused) {
      EXPECT_NE(next->find("refused until the program is restarted"), std::string::npos) << *next;
    } else {
      EXPECT_NE(next->find(R"("record_id":2})"), std::string::npos) << *next;
    }
  }
}

}  // namespace
}  // namespace talvenmar::testing
